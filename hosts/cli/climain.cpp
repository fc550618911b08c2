// orvane-cli: the command-line host of the listsit command. Loads liblistsit.so, calls
// `listsit` step by step, runs each statement it hands out against the hub with the user's
// logon, and prints the rows and messages. Defines the host operations (Cli_*) the module
// calls; the program exports them so that they take the place of the module's defaults.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "command/kuilistsit.h"
#include "core/kshstatus.h"
#include "hosts/cli/cli.h"
#include "hosts/cli/clixml.h"
#include "platform/base/base.h"
#include "platform/base/programs.h"

namespace {

const char kProgram[] = "orvane-cli";

// The program's own refusals (usage, settings) end with 1; everything else with the command's
// return code (LISTSIT_*).
enum : int { EXIT_USAGE = 1 };

// Settings of the program, read once at start.
struct CliSettings {
  std::string broker;          // ORVANE_BROKER: location broker file (default var/broker.txt)
  std::string module;          // ORVANE_MODULE: the module (default beside the program)
  std::string messages;        // ORVANE_MESSAGES: folder of the message resources (unset:
                               // var/messages, then data/messages beside the build)
  bool passwordGiven = false;  // ORVANE_PASSWORD set
  std::string password;        // ORVANE_PASSWORD: the hub logon password
  bool traceConfigured = false;  // ORVANE_TRACE set (the trace unit reads its value)
};

// What the host operations work with during one command.
struct CliHost {
  int argc = 0;                  // the command's arguments, as handed to the module
  char** argv = nullptr;
  std::unique_ptr<HubSession> session;
  std::vector<std::string> messageFolders;
  std::map<std::string, CliMessages> resources;  // by resource file name
  bool outputFailed = false;                     // the rows could not be written
};

CliHost* gHost = nullptr;

// The folder of the running program, or empty when it cannot be told.
std::string programFolder() {
  char path[PATH_MAX];
  return Base_Info(BASE_INFO_PROGRAM_FOLDER, path, sizeof path) == 0 ? path : std::string();
}

CliSettings readSettings() {
  CliSettings s;
  s.broker = Base_GetEnv("ORVANE_BROKER", "var/broker.txt");
  const char* module = Base_GetEnv("ORVANE_MODULE", nullptr);
  s.module = module ? module : programFolder() + "/liblistsit.so";
  const char* messages = Base_GetEnv("ORVANE_MESSAGES", nullptr);
  s.messages = messages ? messages : "";
  const char* password = Base_GetEnv("ORVANE_PASSWORD", nullptr);
  if (password) {
    s.passwordGiven = true;
    s.password = password;
  }
  s.traceConfigured = Base_GetEnv("ORVANE_TRACE", nullptr) != nullptr;
  return s;
}

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [--help] [--version] [--hub TAVNAME] [--user ID] listsit [-n|--noheader]\n"
          "                  [-d|--delim C] [-t|--type TYPE] [-m|--system NAME]\n"
          "Lists the situations of a hub monitoring server: all of them, those of one agent\n"
          "type (-t), or those distributed to one managed system with their status (-m).\n"
          "\n"
          "  --hub TAVNAME     hub to ask (default: the first hub of the broker file)\n"
          "  --user ID         user id of the hub logon (default: your login name)\n"
          "  -n, --noheader    leave out the column titles\n"
          "  -d, --delim C     separate the columns by the character C instead of aligning them\n"
          "  -t, --type TYPE   only the situations of agent type TYPE (letter case matters)\n"
          "  -m, --system NAME only the situations distributed to managed system NAME\n"
          "  --help            show this help\n"
          "  --version         print the version of the tree and of the hub schema\n"
          "\n"
          "Settings: ORVANE_BROKER (location broker file, default var/broker.txt),\n"
          "ORVANE_PASSWORD (logon password; asked for when unset and the hub validates logons),\n"
          "ORVANE_MODULE (path of liblistsit.so), ORVANE_MESSAGES (folder of kuisitUsg.xml).\n"
          "Every argument after listsit goes to the command as it is (arguments that are no\n"
          "option, and a -d or -t that stands last, are ignored, each with a warning on stderr;\n"
          "-d takes the first character).\n"
          "The exit status is the command's return code: 0 rows listed, 1 conflicting options\n"
          "or a bad program argument, 2 not authorised, 4 a query failed, 8 the rows could not\n"
          "be built or written, 9 nothing found.\n",
          kProgram);
}

// The wrong part of the command line in one line, and where the help is. The status is the
// program's refusal, 1 (2 is the command's "not authorised").
int usageError(const std::string& message) {
  return Base_UsageError(kProgram, message.c_str(), EXIT_USAGE);
}

bool isOption(const char* arg, const char* shortName, const char* longName) {
  return strcasecmp(arg, shortName) == 0 || strcasecmp(arg, longName) == 0;
}

// TAV name of the first hub of the broker file; empty when it names none.
std::string firstBrokerHub(const std::string& brokerFile, std::string* error) {
  std::ifstream in(brokerFile);
  if (!in) {
    *error = "cannot read the location broker file " + brokerFile +
             " (set ORVANE_BROKER, or run ./run.sh to prepare var/)";
    return std::string();
  }
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string tav;
    if (words >> tav) return tav;
  }
  *error = "the location broker file " + brokerFile + " names no hub";
  return std::string();
}

std::string loginName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  const char* user = getenv("USER");
  return user ? user : "";
}

CliMessages* messagesFor(const char* resourceFile) {
  if (!gHost || !resourceFile) return nullptr;
  auto found = gHost->resources.find(resourceFile);
  if (found == gHost->resources.end()) {
    found = gHost->resources.emplace(resourceFile, CliMessages()).first;
    std::string error;
    if (found->second.load(gHost->messageFolders, resourceFile, &error) != 0)
      fprintf(stderr, "%s: %s; messages are shown by their codes\n", kProgram, error.c_str());
  }
  return &found->second;
}

// Shows a message of the module on stderr: the prefix, the code and its text (the code and
// the insert alone when memory is too short for the text).
void showMessage(const char* resourceFile, const std::string& code, const std::string& insert) {
  try {
    CliMessages* messages = messagesFor(resourceFile);
    std::string prefix = messages && messages->loaded() ? messages->prefix() : "KUISIT";
    std::string text = messages ? messages->text(code, insert) : code;
    fprintf(stderr, "%s%s: %s\n", prefix.c_str(), code.c_str(), text.c_str());
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "KUISIT%s: %s\n", code.c_str(), insert.c_str());
  }
}

// What goes between columns for the module's delimiter: none (aligned output) for NUL, else
// the delimiter. The module keeps the first byte of the -d value; when that byte begins a
// multi-byte character, the whole character is printed, as the argument gives it, rather than
// a byte that is no character on its own.
std::string separatorFor(char delim) {
  if (delim == '\0') return std::string();
  std::string separator(1, delim);
  if (static_cast<unsigned char>(delim) < 0x80 || !gHost) return separator;
  const char* value = nullptr;  // the value of the last -d, which the module took
  for (int i = 0; i + 1 < gHost->argc; ++i) {
    if (isOption(gHost->argv[i], "-d", "--delim")) value = gHost->argv[i + 1];
  }
  if (value && value[0] == delim) {
    size_t n = cli_xml::characterLength(reinterpret_cast<const unsigned char*>(value),
                                        strlen(value));
    if (n > 0) separator.assign(value, n);
  }
  return separator;
}

typedef int (*ListsitEntry)(int, char**, char**, const char*, int, const int*, char*, char*);

// One argument the command ignores, on stderr (context: the command's argv).
void warnIgnored(int position, const char* reason, void* context) {
  char** args = static_cast<char**>(context);
  fprintf(stderr, "%s: warning: listsit ignores '%s': %s\n", kProgram, args[position], reason);
}

// Runs one listsit command with the module's entry. Returns the command's return code.
int converse(ListsitEntry entry, int argc, char** argv) {
  // Every step hands out a statement or ends; a -m listing takes a few node lookups. The bound
  // only keeps a faulty module from running the host forever.
  const int kMaxSteps = 256;
  char buffer[LISTSIT_SQL_TEXT_SIZE];
  CliReply reply;
  int queryStatus = 0;
  int continuation = 0;
  for (int step = 0; step < kMaxSteps; ++step) {
    buffer[0] = '\0';
    char* sqlText = buffer;
    char doneFlag = 'N';
    char queryFlag = 'N';
    int rc = entry(argc, argv, &sqlText, reply.text(), queryStatus, &continuation, &doneFlag,
                   &queryFlag);
    buffer[sizeof buffer - 1] = '\0';
    if (doneFlag == 'Y') {
      if (sqlText && buffer[0]) {
        std::string code, insert;
        bool parsed = false;
        try {
          parsed = Cli_ParseMessage(buffer, &code, &insert);
        } catch (const std::bad_alloc&) {
        }
        if (parsed)
          showMessage(LISTSIT_RESOURCE_FILE, code, insert);
        else
          fprintf(stderr, "%s: %s\n", kProgram, buffer);
      }
      return rc;
    }
    if (queryFlag != 'Y' || !sqlText || !buffer[0]) {
      fprintf(stderr, "%s: the listsit module handed out neither a statement nor a result\n",
              kProgram);
      return rc != 0 ? rc : EXIT_USAGE;
    }
    queryStatus = gHost->session->run(buffer, &reply);
    continuation = 1;
  }
  fprintf(stderr, "%s: the listsit command did not end after %d steps\n", kProgram, kMaxSteps);
  return EXIT_USAGE;
}

}  // namespace

extern "C" int Cli_GetUserAuthorization(void) {
  if (!gHost || !gHost->session) return 0;
  // An unreachable hub is no refusal: the statements then fail and say why.
  return gHost->session->connect() == HubSession::REFUSED ? 0 : 1;
}

extern "C" char* Cli_DisplayMessage(const char* code, int, const char* resourceFile,
                                    const char* const* inserts, int insertCount, int returnText) {
  if (!code) return nullptr;
  try {
    std::string insert = inserts && insertCount > 0 && inserts[0] ? inserts[0] : "";
    if (!returnText) {
      showMessage(resourceFile, code, insert);
      return nullptr;
    }
    CliMessages* messages = messagesFor(resourceFile);
    std::string text = messages ? messages->text(code, insert) : code;
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;  // no text: the module keeps what it has
  }
}

extern "C" int Cli_OutputResourceData(char*** titles, int columns, int hdr, char delim,
                                      const char* resourceFile, char*** cells, int,
                                      int rowCount) {
  if (columns <= 0 || rowCount < 0) return KSH_BAD_INPUT;
  int status = KSH_OK;
  try {
    CliMessages* messages = messagesFor(resourceFile);
    std::vector<std::string> heads;
    if (hdr && titles && *titles) {
      for (int i = 0; i < columns; ++i) {
        const char* code = (*titles)[i] ? (*titles)[i] : "";
        heads.push_back(messages ? messages->text(code) : code);
      }
    }
    const char* const* table = cells ? *cells : nullptr;
    status = Cli_PrintTable(stdout, heads, table, columns, table ? rowCount : 0,
                            separatorFor(delim));
    if (status == KSH_FAULT)
      fprintf(stderr, "%s: writing the rows failed: %s\n", kProgram, strerror(errno));
  } catch (const std::bad_alloc&) {
    status = KSH_NO_ROOM;
  }
  if (status == KSH_NO_ROOM) fprintf(stderr, "%s: not enough memory to print the rows\n", kProgram);
  if (status != KSH_OK && gHost) gHost->outputFailed = true;
  return status;
}

static int runProgram(int argc, char** argv) {
  // A listing passes its rows through a few buffers of megabytes one after another (the hub's
  // rows, the reply, the parser's copy, the document): keeping them in the heap lets each reuse
  // the memory of the one before instead of mapping, faulting in and unmapping fresh pages. The
  // program ends after one command, so nothing is held for long.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  CliSettings settings = readSettings();

  std::string hub, user;
  bool userGiven = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (Base_IsHelpOption(arg)) {
      usage(stdout);
      return 0;
    }
    if (Base_IsVersionOption(arg)) {
      Base_PrintVersion(kProgram);
      return 0;
    }
    if (strcmp(arg, "--hub") == 0 || strcmp(arg, "--user") == 0) {
      if (i + 1 >= argc || !*argv[i + 1]) return usageError(std::string(arg) + " needs a value");
      (arg[2] == 'h' ? hub : user) = argv[++i];
      if (arg[2] == 'u') userGiven = true;
      continue;
    }
    if (arg[0] == '-') {
      return usageError(std::string("unknown option '") + arg + "' (options of listsit follow it)");
    }
    break;
  }
  if (i >= argc) return usageError("no command given; the command is listsit");
  if (strcmp(argv[i], "listsit") != 0)
    return usageError(std::string("unknown command \"") + argv[i] + "\"");
  // Every argument after the command is the command's: the module parses them.
  int commandArgc = argc - i - 1;
  char** commandArgv = argv + i + 1;
  if (!userGiven) user = loginName();

  // The hub library finds the broker through the same setting; give it the default too.
  setenv("ORVANE_BROKER", settings.broker.c_str(), 1);
  if (hub.empty()) {
    std::string error;
    hub = firstBrokerHub(settings.broker, &error);
    if (hub.empty()) {
      fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return EXIT_USAGE;
    }
  }

  CliHost host;
  host.argc = commandArgc;
  host.argv = commandArgv;
  if (!settings.messages.empty()) {
    host.messageFolders.push_back(settings.messages);
  } else {
    host.messageFolders.push_back("var/messages");
    std::string folder = programFolder();
    if (!folder.empty()) host.messageFolders.push_back(folder + "/../data/messages");
  }
  host.session.reset(new HubSession(hub, user, settings.password, settings.passwordGiven,
                                    settings.traceConfigured));
  if (!settings.password.empty()) memset(&settings.password[0], 0, settings.password.size());
  gHost = &host;

  void* module = dlopen(settings.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s: cannot load the listsit module %s: %s (set ORVANE_MODULE)\n", kProgram,
            settings.module.c_str(), dlerror());
    gHost = nullptr;
    return EXIT_USAGE;
  }
  ListsitEntry entry = reinterpret_cast<ListsitEntry>(dlsym(module, "listsit"));
  if (!entry) {
    fprintf(stderr, "%s: %s has no entry listsit\n", kProgram, settings.module.c_str());
    dlclose(module);
    gHost = nullptr;
    return EXIT_USAGE;
  }
  // The command ignores what it does not take, as it always has; the host says so, so that a
  // script passing an empty -t value learns it got every situation.
  typedef int (*IgnoredEntry)(int, char**, void (*)(int, const char*, void*), void*);
  IgnoredEntry ignored = reinterpret_cast<IgnoredEntry>(dlsym(module, "listsitIgnored"));
  if (ignored != nullptr) ignored(commandArgc, commandArgv, warnIgnored, commandArgv);
  int rc = converse(entry, commandArgc, commandArgv);
  // Rows that could not be written are no success, whatever the module says.
  if (host.outputFailed && rc == 0) rc = LISTSIT_FAULT;
  host.session.reset();
  gHost = nullptr;
  // The module is left loaded: its static objects may still be referenced at exit.
  return rc;
}

int main(int argc, char** argv) {
  // The last guard: memory running short outside a statement (the statements and printing
  // report it themselves) ends the program with a message and a code, never an abort.
  try {
    return runProgram(argc, argv);
  } catch (const std::bad_alloc&) {
    gHost = nullptr;
    fprintf(stderr, "%s: not enough memory\n", kProgram);
    return LISTSIT_FAULT;
  }
}
