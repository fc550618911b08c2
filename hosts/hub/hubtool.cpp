// orvane-hub: the hub database tool. Creates a hub database from the schema and sample data
// in data/hub, runs one hub-dialect statement against it, manages its users and sets its
// properties. All database work goes through the hub administration API (hubadmin.h).
// Exit codes: 0 success, 1 the operation failed, 2 the command line is wrong.
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/kshstatus.h"
#include "hosts/hub/hubconsole.h"
#include "platform/base/base.h"
#include "platform/base/programs.h"
#include "platform/sql/hubadmin.h"
#include "platform/sql/sql.h"
#include "platform/trace/trace.h"

namespace {

// Each command function returns one of these, and main passes it on unchanged as the process exit
// status. EXIT_USAGE is for arguments that can be judged wrong from the words alone, EXIT_FAILED
// for work that was tried or refused.
enum : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

const char kProgram[] = "orvane-hub";

// Folder of schema.sql and sample.sql; unset means "look next to the program, then in the
// current folder".
const char kDataSetting[] = "ORVANE_HUB_DATA";

// The message goes through a %s rather than being the format itself, so a percent sign in a file
// name, statement or database error prints as it is.
void fail(const std::string& message) { fprintf(stderr, "%s: %s\n", kProgram, message.c_str()); }

// "status N: text" for a failure message. The administration calls return small statuses of
// their own (hubadmin.h); every other status is the SQL library's.
std::string statusText(int status) {
  const char* text;
  switch (status) {
    case HUBADMIN_EXISTS: text = "the file exists"; break;
    case KSH_NOT_FOUND: text = "not found"; break;
    case KSH_BAD_INPUT: text = "bad input or failing SQL"; break;
    case KSH_NO_ROOM: text = "no memory"; break;
    case KSH_FAULT: text = "the database cannot be read or written"; break;
    default: text = Sql_StatusText(status); break;
  }
  // The number stays in front of the text, so a failure can still be told apart where two statuses
  // read alike.
  return "status " + std::to_string(status) + ": " + text;
}

// Builds the help command to point the user to: with command "init" it is "orvane-hub init
// --help", with nullptr just "orvane-hub --help". Callers return the result directly as their exit
// status.
int usageError(const std::string& message, const char* command) {
  std::string help = std::string(kProgram) + (command != nullptr ? " " : "") +
                     (command != nullptr ? command : "") + " --help";
  return Base_UsageError(kProgram, message.c_str(), EXIT_USAGE, help.c_str());
}

bool isHelp(const char* arg) { return Base_IsHelpOption(arg); }

// True for a regular file only. stat follows symbolic links, so a link to a database counts, while
// a folder or a path that cannot be examined does not.
bool isFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Reads the whole file in binary mode, so the bytes arrive unchanged. On failure *text is left as
// it was.
bool readFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  // Only the input stream is checked. Copying an empty file sets the fail bit of content, not of
  // in, so an empty file is still a success with an empty text.
  if (in.bad()) return false;
  *text = content.str();
  return true;
}

// The folder of the running program, or empty when it cannot be told.
std::string programFolder() {
  char path[PATH_MAX];
  return Base_Info(BASE_INFO_PROGRAM_FOLDER, path, sizeof path) == 0 ? path : std::string();
}

// Finds the folder holding schema.sql: the setting when given (and only it), else
// <program folder>/../data/hub, else ./data/hub.
bool findDataFolder(std::string* folder, std::string* error) {
  const char* setting = Base_GetEnv(kDataSetting, nullptr);
  // A setting that is given but wrong ends the search with an error instead of falling back, so a
  // mistyped folder cannot silently create a hub from some other schema.
  if (setting != nullptr) {
    *folder = setting;
    if (isFile(*folder + "/schema.sql")) return true;
    *error = std::string(kDataSetting) + " names '" + *folder +
             "', which holds no schema.sql; point it at the data/hub folder";
    return false;
  }
  std::vector<std::string> candidates;
  std::string program = programFolder();
  // For a program in /opt/x/build this gives /opt/x/build/../data/hub, that is /opt/x/data/hub. An
  // empty program folder must be left out: the path would become /../data/hub, which starts at the
  // file system root.
  if (!program.empty()) candidates.push_back(program + "/../data/hub");
  candidates.push_back("data/hub");
  for (const std::string& candidate : candidates) {
    // Only schema.sql decides whether a folder is taken, and the first match wins. sample.sql is
    // not looked for here; commandInit finds out when it reads it.
    if (isFile(candidate + "/schema.sql")) {
      *folder = candidate;
      return true;
    }
  }
  *error = "cannot find the hub data folder (schema.sql, sample.sql) next to the program or "
           "in ./data/hub; set " + std::string(kDataSetting) + " to it";
  return false;
}

// Commands other than init work on an existing database: refuse a missing file here, so a
// typing error does not leave a new empty file behind. A database server's URI is checked
// when it is opened (which never creates a hub).
bool requireHub(const char* file) {
  // The server test comes first, so a URI is never looked up as a file name.
  if (HubAdmin_IsServerAddress(file) || isFile(file)) return true;
  fail(std::string("no hub database '") + file + "'; create one with '" + kProgram +
       " init " + file + "'");
  return false;
}

// ---------------------------------------------------------------------------------------
// Commands: each gets the arguments after its name.
// ---------------------------------------------------------------------------------------

int commandInit(int argc, char** argv) {
  bool empty = false;
  bool force = false;
  const char* file = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--empty") == 0) {
      empty = true;
    } else if (strcmp(argv[i], "--force") == 0) {
      // Options may stand before or after the file name, since the loop takes the arguments in
      // whatever order they come.
      force = true;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      // A lone "-" is not an option here; it falls through and is taken as the file name.
      return usageError(std::string("unknown option '") + argv[i] + "'", "init");
    } else if (file != nullptr) {
      return usageError(std::string("one database file only ('") + argv[i] + "' is extra)",
                        "init");
    } else {
      file = argv[i];
    }
  }
  if (file == nullptr) return usageError("init needs the database file to create", "init");

  std::string folder, error;
  if (!findDataFolder(&folder, &error)) {
    fail(error);
    return EXIT_FAILED;
  }
  // Both scripts are read into memory before HubAdmin_Create is called, so an unreadable script
  // ends the command before an existing database can be replaced.
  std::string schema, sample;
  if (!readFile(folder + "/schema.sql", &schema)) {
    fail("cannot read " + folder + "/schema.sql");
    return EXIT_FAILED;
  }
  // With --empty the short circuit skips the read, so a folder without sample.sql is enough in
  // that case.
  if (!empty && !readFile(folder + "/sample.sql", &sample)) {
    fail("cannot read " + folder + "/sample.sql (use --empty for a hub without sample data)");
    return EXIT_FAILED;
  }

  // A null sample pointer, not an empty text, stands for "no sample data". The force flag goes
  // along because this call, not the tool, finds out whether the database exists.
  int status = HubAdmin_Create(file, schema.c_str(), empty ? nullptr : sample.c_str(), force,
                               &error);
  const std::string shown = HubAdmin_ShownAddress(file);
  // Handled apart from the other failures because the user can solve it with --force; the general
  // message below would not say so.
  if (status == HUBADMIN_EXISTS) {
    fail("'" + shown + "' already exists; add --force to replace it");
    return EXIT_FAILED;
  }
  if (status != 0) {
    fail("cannot create '" + shown + "' (" + statusText(status) + "): " + error);
    return EXIT_FAILED;
  }
  printf("Created hub database %s%s\n", shown.c_str(), empty ? " (no sample data)" : " with the sample hub");
  return EXIT_OK;
}

int commandSql(int argc, char** argv) {
  // The statement must arrive as a single argument. Unquoted, SELECT A FROM B becomes four words,
  // argc is 5 and the command is refused.
  if (argc != 2) {
    return usageError("sql needs the database file and one statement (quote it)", "sql");
  }
  if (!requireHub(argv[0])) return EXIT_FAILED;
  // Rows are printed as they are fetched, never held whole.
  std::unique_ptr<HubConsole_TableWriter> table;
  long changed = 0;
  std::string error;
  // The columns callback creates the table writer and the row callback uses it without a check, so
  // this relies on the columns being delivered before the first row. Both lambdas hold table by
  // reference, which is sound only while this call runs.
  int status = HubAdmin_QueryRows(
      argv[0], argv[1],
      [&table](const std::vector<std::string>& columns) { table.reset(new HubConsole_TableWriter(stdout, columns)); },
      [&table](const std::vector<std::string>& row) { table->Row(row); }, &changed, &error);
  if (status != 0) {
    // Rows may already have been printed when a fetch fails. The writer is dropped without Finish,
    // and before the failure message is written.
    table.reset();
    fail("statement failed (" + statusText(status) + "): " + error);
    return EXIT_FAILED;
  }
  // A writer exists only if the columns callback ran, and that is how a result set is told from a
  // changing statement. Without one, the count is printed: 1 gives "(1 row changed)", 0 gives "(0
  // rows changed)".
  if (table) {
    table->Finish();
  } else {
    printf("(%ld %s changed)\n", changed, changed == 1 ? "row" : "rows");
  }
  return EXIT_OK;
}

// "read-only" or "read-write" as a mode; false for any other word.
bool parseMode(const char* word, bool* readOnly) {
  // The match is exact, so "Read-Only" is refused. When false is returned, *readOnly keeps its
  // earlier value.
  if (strcmp(word, "read-only") == 0) {
    *readOnly = true;
  } else if (strcmp(word, "read-write") == 0) {
    *readOnly = false;
  } else {
    return false;
  }
  return true;
}

// The reverse of parseMode, so the words printed are the ones the user mode command accepts.
const char* modeName(bool readOnly) { return readOnly ? "read-only" : "read-write"; }

int commandUser(int argc, char** argv) {
  // This check must come before argv[0] is read, as "user" may be given with nothing after it.
  if (argc < 1) return usageError("user needs add, mode, remove or list", "user");
  const std::string action = argv[0];
  if (action != "add" && action != "mode" && action != "remove" && action != "list") {
    return usageError("unknown user action '" + action + "' (use add, mode, remove or list)", "user");
  }
  // Options of add, then the words.
  HubAdmin_Mode mode = HUBADMIN_MODE_KEEP;
  // Holds pointers into argv, not copies; argv lasts as long as the program does.
  std::vector<const char*> words;
  for (int i = 1; i < argc; ++i) {
    const bool option = argv[i][0] == '-' && argv[i][1] != '\0';
    // The two mode options belong to add alone. With any other action they fall to the next branch
    // and are reported as unknown, since mode takes its mode as a plain word.
    if (option && action == "add" && (strcmp(argv[i], "--read-only") == 0 || strcmp(argv[i], "--read-write") == 0)) {
      HubAdmin_Mode given = strcmp(argv[i], "--read-only") == 0 ? HUBADMIN_READ_ONLY : HUBADMIN_READ_WRITE;
      // Repeating the same option is accepted; only two different ones clash. HUBADMIN_MODE_KEEP
      // marks that none has been seen yet.
      if (mode != HUBADMIN_MODE_KEEP && mode != given)
        return usageError("--read-only and --read-write exclude each other", "user");
      mode = given;
    } else if (option) {
      return usageError("unknown option '" + std::string(argv[i]) + "' for user " + action, "user");
    } else {
      words.push_back(argv[i]);
    }
  }
  // Words expected after the action: the file for list; file, user and mode for mode; file and
  // user for add and remove. The exact count makes the reads of words[0], words[1] and words[2]
  // below valid.
  const size_t wanted = action == "list" ? 1 : action == "mode" ? 3 : 2;
  if (words.size() != wanted) {
    return usageError(action == "list"   ? std::string("user list needs the database file")
                      : action == "mode" ? std::string("user mode needs the database file, the user id and read-only or read-write")
                                         : "user " + action + " needs the database file and the user id",
                      "user");
  }
  bool readOnly = false;
  // Checked before the database is looked for, so a wrong mode word is a usage error even if the
  // file is missing too.
  if (action == "mode" && !parseMode(words[2], &readOnly)) {
    return usageError(std::string("the mode is read-only or read-write, not '") + words[2] + "'", "user");
  }
  const char* file = words[0];
  if (!requireHub(file)) return EXIT_FAILED;
  std::string error;

  if (action == "list") {
    std::vector<HubAdmin_User> users;
    int status = HubAdmin_ListUserModes(file, &users, &error);
    if (status != 0) {
      fail("cannot list the users (" + statusText(status) + "): " + error);
      return EXIT_FAILED;
    }
    // Ids are padded to 16 characters so the modes line up; a longer id is printed whole and
    // pushes its mode to the right.
    for (const HubAdmin_User& user : users) printf("%-16s  %s\n", user.id.c_str(), modeName(user.readOnly));
    return EXIT_OK;
  }

  const char* userId = words[1];
  // An id quoted as "" still counts as a word, so the count check above lets it through and it has
  // to be caught here.
  if (userId[0] == '\0') return usageError("the user id is empty", "user");
  if (action == "remove" || action == "mode") {
    // The two actions share their failure handling. For remove, readOnly still holds its initial
    // false and is not passed on.
    int status = action == "remove" ? HubAdmin_RemoveUser(file, userId, &error)
                                    : HubAdmin_SetUserMode(file, userId, readOnly, &error);
    if (status == KSH_NOT_FOUND) {
      fail(std::string("no user '") + userId + "' in " + HubAdmin_ShownAddress(file));
      return EXIT_FAILED;
    }
    if (status != 0) {
      fail("cannot " + std::string(action == "remove" ? "remove" : "change the mode of") + " user '" + userId +
           "' (" + statusText(status) + "): " + error);
      return EXIT_FAILED;
    }
    if (action == "remove") {
      printf("Removed user %s\n", userId);
    } else {
      printf("User %s is %s\n", userId, modeName(readOnly));
    }
    return EXIT_OK;
  }

  // What remains is add. The password is asked for only now, after the arguments and the database
  // have been checked, so nobody types one for a command that would be refused anyway.
  std::string password;
  int status = HubConsole_ReadPassword(userId, &password, &error);
  if (status != 0) {
    fail("no password set for '" + std::string(userId) + "': " + error);
    return EXIT_FAILED;
  }
  // With neither option given, mode is still HUBADMIN_MODE_KEEP, which leaves the choice of mode
  // to the administration call.
  status = HubAdmin_AddUser(file, userId, password.c_str(), &error, mode);
  // Wiped before the status is looked at, so the password is cleared on both the success and the
  // failure path.
  HubConsole_Wipe(&password);
  if (status != 0) {
    fail(std::string("cannot add user '") + userId + "' (" + statusText(status) + "): " + error);
    return EXIT_FAILED;
  }
  // Without a mode option the tool does not know which mode the user ended up with, so the message
  // names none.
  if (mode == HUBADMIN_MODE_KEEP) {
    printf("Added user %s\n", userId);
  } else {
    printf("Added user %s (%s)\n", userId, modeName(mode == HUBADMIN_READ_ONLY));
  }
  return EXIT_OK;
}

int commandBackup(int argc, char** argv) {
  if (argc != 2) return usageError("backup needs the database file and the copy's name", "backup");
  if (!requireHub(argv[0])) return EXIT_FAILED;
  std::string error;
  // Only the source was checked above; the destination goes to the administration call as typed.
  int status = HubAdmin_Backup(argv[0], argv[1], &error);
  if (status != 0) {
    fail("cannot back up '" + HubAdmin_ShownAddress(argv[0]) + "' (" + statusText(status) + "): " + error);
    return EXIT_FAILED;
  }
  printf("Copied %s to %s\n", argv[0], argv[1]);
  return EXIT_OK;
}

// Property names as the tool takes them (any letter case) and as the hub keeps them.
struct PropertyName {
  const char* name;
  const char* stored;
};
// Two spellings may share one stored name, as nodeid and node-id do. The null row ends the search
// in commandSet and must stay last.
const PropertyName kProperties[] = {
    {"validation", "VALIDATION"}, {"nls", "NLS"},     {"version", "VERSION"},
    {"build", "BUILD"},           {"level", "LEVEL"}, {"nodeid", "NODEID"},
    {"node-id", "NODEID"},        {nullptr, nullptr},
};

int commandSet(int argc, char** argv) {
  if (argc != 3) return usageError("set needs the database file, a property and a value", "set");
  const char* file = argv[0];
  const PropertyName* property = kProperties;
  while (property->name != nullptr && strcasecmp(property->name, argv[1]) != 0) ++property;
  // Stopping at the null row means nothing matched. "Node-ID", for example, stops at the node-id
  // row instead and is stored as NODEID.
  if (property->name == nullptr) {
    return usageError(std::string("unknown property '") + argv[1] +
                      "' (use validation, nls, version, build, level or nodeid)", "set");
  }
  // A copy, so that the letter case can be changed without touching argv.
  std::string value = argv[2];
  // The two switches are kept as Y or N; take the lower-case letters as well.
  bool isSwitch = strcmp(property->stored, "VALIDATION") == 0 || strcmp(property->stored, "NLS") == 0;
  // Turns the lower-case letter into its capital: 'y' - 'a' is 24, and 'A' + 24 is 'Y'. Only
  // one-letter values get here.
  if (isSwitch && (value == "y" || value == "n")) value[0] = static_cast<char>(value[0] - 'a' + 'A');
  // Refuses everything but the two letters, "yes" and an empty value included. Properties that are
  // not switches take their text as given.
  if (isSwitch && value != "Y" && value != "N") {
    return usageError(std::string(property->name) + " takes Y or N, not '" + value + "'", "set");
  }
  if (!requireHub(file)) return EXIT_FAILED;
  std::string error;
  int status = HubAdmin_SetProperty(file, property->stored, value.c_str(), &error);
  if (status != 0) {
    fail(std::string("cannot set ") + property->stored + " (" + statusText(status) + "): " +
         error);
    return EXIT_FAILED;
  }
  // Shows what was stored rather than what was typed: "set hub.db NLS y" prints "Set NLS to Y".
  printf("Set %s to %s\n", property->stored, value.c_str());
  return EXIT_OK;
}

// ---------------------------------------------------------------------------------------
// Command table and help
// ---------------------------------------------------------------------------------------

struct Command {
  const char* name;
  // Receives the arguments without the program and command names, and returns the exit status.
  int (*run)(int argc, char** argv);
  const char* usage;  // argument synopsis
  const char* help;   // what the command does
};

// Both the dispatch in main and the usage listing walk this table, so a new command needs only a
// row here. The row of null pointers ends both loops and must stay last.
const Command kCommands[] = {
    {"init", commandInit, "init [--empty] [--force] FILE",
     "Creates the hub database FILE with the hub tables and the sample hub's data. FILE may\n"
     "also be a PostgreSQL URI (postgresql://...): the hub is then the first schema of the\n"
     "connection's search_path, made when missing; so it may be for every command below.\n"
     "  --empty   create the tables and the hub's properties only, no sample data\n"
     "  --force   replace FILE when it exists (otherwise an existing file is refused)\n"
     "The schema and sample data are read from the folder named by ORVANE_HUB_DATA, else\n"
     "from data/hub next to the program's folder (build/../data/hub), else ./data/hub.\n"},
    {"sql", commandSql, "sql FILE STATEMENT",
     "Runs one statement of the hub's SQL dialect against FILE, as the hub would (routing\n"
     "with AT, HISTORY(), SYSTEM.PARMA), and prints the rows as a table. Quote the\n"
     "statement as one argument, for example:\n"
     "  orvane-hub sql hub.db 'SELECT SITNAME, AFFINITIES FROM Z9SRV.TSITDESC'\n"},
    {"user", commandUser, "user add|mode|remove|list ...",
     "Manages the users checked at logon when validation is on.\n"
     "  add [--read-only|--read-write] FILE USER\n"
     "                     add USER or replace its password; the password is asked twice on\n"
     "                     the terminal without echo, or read as one line from standard\n"
     "                     input when that is not a terminal; it is stored only as a hash.\n"
     "                     A new user is read-write unless --read-only is given; an existing\n"
     "                     user keeps its mode unless one of the two options is given\n"
     "  mode FILE USER read-only|read-write\n"
     "                     change the mode of USER, keeping its password\n"
     "  remove FILE USER   remove USER\n"
     "  list FILE          list the user ids with their modes\n"
     "A read-only user's logons may read but not change: INSERT, UPDATE, DELETE, status\n"
     "inserts, distribution changes and take-action queries are refused (status 1010). The\n"
     "mode counts only while validation is on (set FILE validation Y).\n"},
    {"set", commandSet, "set FILE PROPERTY VALUE",
     "Sets a property of the hub FILE:\n"
     "  validation Y|N   check logons against the hub's users\n"
     "  nls Y|N          the hub is national-language capable\n"
     "  version TEXT     hub version, for example 04.20.01\n"
     "  build TEXT       hub build\n"
     "  level TEXT       hub maintenance level\n"
     "  nodeid NAME      the hub's own node id\n"},
    {"backup", commandBackup, "backup FILE DEST",
     "Copies the hub database FILE to DEST, also while the gateway runs and writes it: the\n"
     "copy holds one consistent state with every change committed before it began, in one\n"
     "file (no -wal beside it). DEST is replaced only once the copy is complete. A hub on\n"
     "PostgreSQL is backed up with the server's tools (pg_dump) instead.\n"},
    {nullptr, nullptr, nullptr, nullptr},
};

void printUsage(FILE* out) {
  fprintf(out, "Usage: %s COMMAND ARGUMENTS...\n\nThe hub database tool.\n\nCommands:\n",
          kProgram);
  for (const Command* command = kCommands; command->name != nullptr; ++command) {
    fprintf(out, "  %s %s\n", kProgram, command->usage);
  }
  fprintf(out, "\n'%s COMMAND --help' describes a command; '%s --version' prints the version\n"
               "of the tree and of the hub schema.\n", kProgram, kProgram);
}

void printCommandHelp(const Command* command) {
  // The help text is an argument, not part of the format, and brings its own final line break.
  printf("Usage: %s %s\n\n%s", kProgram, command->usage, command->help);
}

}  // namespace

int main(int argc, char** argv) {
  // The tool reports every failure itself; the engine's error trace would only repeat it on
  // stderr. Setting ORVANE_TRACE still turns tracing on.
  if (Base_GetEnv("ORVANE_TRACE", nullptr) == nullptr) Trace_Configure("0x00");
  // Must come first, since everything below reads argv[1].
  if (argc < 2) return usageError("no command given (init, sql, user or set)", nullptr);
  if (isHelp(argv[1]) || strcmp(argv[1], "help") == 0) {
    printUsage(stdout);
    return EXIT_OK;
  }
  if (Base_IsVersionOption(argv[1])) {
    Base_PrintVersion(kProgram);
    return EXIT_OK;
  }
  const Command* command = kCommands;
  while (command->name != nullptr && strcmp(command->name, argv[1]) != 0) ++command;
  // Command names are matched exactly, so "Init" ends here. The leading dash only selects the
  // wording of the message.
  if (command->name == nullptr) {
    return usageError(std::string(argv[1][0] == '-' ? "unknown option '" : "unknown command '") +
                          argv[1] + "'",
                      nullptr);
  }
  // A statement or value is never "--help", so --help anywhere asks for the command's help.
  for (int i = 2; i < argc; ++i) {
    // Runs before the command sees its arguments, so "user --help" shows the help instead of
    // complaining about a missing action.
    if (isHelp(argv[i])) {
      printCommandHelp(command);
      return EXIT_OK;
    }
  }
  // Drops the program and command names: for "orvane-hub set hub.db nls y" argc is 5, and
  // commandSet gets 3 arguments starting with hub.db.
  return command->run(argc - 2, argv + 2);
}
