// The hub tool as a user runs it: build/orvane-hub started as a program in a temporary
// folder, checked by its exit code, its output and the database it leaves behind (read back
// through the hub's client library).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sql/hubadmin.h"
#include "tests/hosts/hub_test_support.h"

namespace {

// ORVANE_BINARY_DIR has to be defined as a string when this source is compiled. SetUp checks that
// the program is really there before a test runs.
const std::string kTool = std::string(ORVANE_BINARY_DIR) + "/orvane-hub";

// Result of one run, filled by RunTool or RunOnTerminal. A terminal has a single output stream, so
// after RunOnTerminal err is empty and error messages are found in out.
struct Outcome {
  // Stays -1 when no normal exit status could be collected, so it matches none of the codes the
  // tests expect (0, 1 or 2).
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Makes one shell word of any text. Nothing is special to the shell inside single quotes except
// the quote itself, so each one closes the quoting, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty text becomes '', which still counts as an argument.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Returns an empty string for a file that cannot be opened, so callers may pass a path that need
// not exist, such as a database's "-wal" file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  // True for folders as well as files, since only the success of stat counts.
  return stat(path.c_str(), &info) == 0;
}

// Runs the tool in the test folder with `args`, feeding `input` on standard input (a file,
// so the tool sees no terminal). `environment` is prefixed as NAME=VALUE words.
Outcome RunTool(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& environment = "") {
  // The three file names are the same for each run, so a run overwrites the input and output of
  // the one before, and two runs must not overlap in this folder. The outcome is therefore read
  // into memory before returning.
  const std::string folder = hubtest::Folder();
  const std::string in = folder + "/tool.in", out = folder + "/tool.out",
                    err = folder + "/tool.err";
  // The unnamed stream is destroyed at the end of this statement, which writes and closes the file
  // before the shell opens it for reading.
  std::ofstream(in, std::ios::binary) << input;
  // The environment words stand after "&&", directly before the program, so they apply to the tool
  // alone and not to the cd. They go in unquoted because the shell must see them as assignments; a
  // caller has to quote the value part itself.
  std::string command = "cd " + ShellQuoted(folder) + " && " + environment + " " +
                        ShellQuoted(kTool);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  // The redirections belong to the tool's command, not to the cd. The shell empties both output
  // files when it opens them, so nothing of an earlier run is read back.
  command += " <" + ShellQuoted(in) + " >" + ShellQuoted(out) + " 2>" + ShellQuoted(err);
  int status = system(command.c_str());
  Outcome outcome;
  // system returns a wait status, not an exit code: the code has to be taken out with WEXITSTATUS,
  // and that is only defined when WIFEXITED holds.
  if (status != -1 && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  outcome.out = ReadAll(out);
  outcome.err = ReadAll(err);
  return outcome;
}

// Runs the tool on a pseudo terminal, answering each prompt in `answers` when it appears.
// Everything the terminal shows (prompts, echo, messages) is collected in `out`.
Outcome RunOnTerminal(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& answers) {
  Outcome outcome;
  std::vector<char*> argv;
  // Owns the text that argv points into. It must be complete before the pointers are taken and
  // stay unchanged until execv, as a later insertion could move the strings. It is not const
  // because execv wants pointers to non-const characters.
  std::vector<std::string> words = {kTool};
  words.insert(words.end(), args.begin(), args.end());
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const std::string folder = hubtest::Folder();

  int master = -1;
  // The child gets a new session with the pseudo terminal as its controlling terminal and as its
  // standard input, output and error. The parent talks to it through master.
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return outcome;
  if (child == 0) {
    if (chdir(folder.c_str()) == 0) execv(kTool.c_str(), argv.data());
    // Reached only when chdir or execv failed. _exit leaves at once, without flushing the copied
    // stdio buffers or running the exit handlers of the test program, which would otherwise act
    // twice. 127 is the shell's usual code for a command that could not be run.
    _exit(127);
  }
  size_t next = 0;
  // Position in out just after the last prompt answered. Searching from here keeps text that was
  // already answered from matching again.
  size_t answeredUpTo = 0;
  for (;;) {
    struct pollfd ready = {master, POLLIN, 0};
    // The limit is 20 seconds of silence, counted anew for each wait, not a limit on the whole
    // run.
    if (poll(&ready, 1, 20000) <= 0) break;  // a hung tool fails the test, not the run
    char buffer[256];
    ssize_t got = read(master, buffer, sizeof buffer);
    // This is the normal end of the loop. Once the child has closed its side, Linux reports an
    // error (EIO) on the master rather than end of file, so both results are treated alike.
    if (got <= 0) break;
    outcome.out.append(buffer, static_cast<size_t>(got));
    if (next < answers.size()) {
      // The search runs over all collected output and not just this buffer, because a prompt may
      // arrive split over two reads.
      size_t at = outcome.out.find(answers[next].first, answeredUpTo);
      if (at != std::string::npos) {
        // The newline plays the part of the Enter key: a terminal in line mode hands the input
        // over only when the line is complete.
        std::string line = answers[next].second + "\n";
        if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        answeredUpTo = at + answers[next].first.size();
        ++next;
      }
    }
  }
  // Closing comes before waitpid. If the loop gave up on a tool that is still running, losing the
  // master hangs up its terminal, and the hang-up signal ends a process that does not handle it;
  // waiting first could block for good.
  close(master);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test a folder without tool.db, and helpers that work through the tool itself. The
// tests name the database just "tool.db", since RunTool and RunOnTerminal change to the test
// folder first.
class HubTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so an unbuilt tool shows up as
    // this one message instead of a row of odd exit codes.
    ASSERT_TRUE(Exists(kTool)) << kTool << " is not built (build the target orvane-hub)";
    file_ = hubtest::PathOf("tool.db");
    // The side files go together with the database: a write-ahead log left by an earlier test does
    // not belong to the new file.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((file_ + suffix).c_str());
  }

  // Creates tool.db, with any options in extra placed before the file name. It returns void
  // because ASSERT_EQ leaves the function with a plain return.
  void Init(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("tool.db");
    Outcome result = RunTool(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // The user ids that user list shows (each line: the id, then its mode).
  std::vector<std::string> Users() {
    std::vector<std::string> users;
    for (const auto& user : UserModes()) users.push_back(user.first);
    return users;
  }
  // Runs user list and splits each line at white space, keeping the order in which the tool prints
  // the users. It returns a value, so it can only use the EXPECT checks, which record a failure
  // and carry on.
  std::vector<std::pair<std::string, std::string>> UserModes() {
    Outcome result = RunTool({"user", "list", "tool.db"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::pair<std::string, std::string>> users;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string id, mode, extra;
      words >> id >> mode;
      // Reading a third word must fail. A line with only an id passes here, but leaves an empty
      // mode that a comparison of modes will show.
      EXPECT_FALSE(words >> extra) << "unexpected user line: " << line;
      users.emplace_back(id, mode);
    }
    return users;
  }

  // Full path of tool.db, for the checks that look at the file directly instead of through the
  // tool.
  std::string file_;
};

TEST_F(HubTool, InitCreatesTheSampleHubAndSqlPrintsItsSituations) {
  Outcome init = RunTool({"init", "tool.db"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  EXPECT_TRUE(Exists(file_));

  Outcome sql = RunTool({"sql", "tool.db",
                         "SELECT SITNAME, AFFINITIES FROM Z9SRV.TSITDESC WHERE SITNAME = \"VM_Host_Offline\""});
  ASSERT_EQ(sql.exitCode, 0) << sql.err;
  // The whole text is compared, so the layout counts too. The first column is as wide as its
  // longest entry, here the 15 characters of VM_Host_Offline, and two spaces separate the columns.
  EXPECT_EQ(sql.out,
            "SITNAME          AFFINITIES\n"
            "---------------  -------------------------------------------\n"
            "VM_Host_Offline  000000000000000G000000000000000000000000000\n"
            "(1 row)\n");

  Outcome all = RunTool({"sql", "tool.db", "SELECT SITNAME FROM Z9SRV.TSITDESC"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_TRUE(Contains(all.out, "Linux_CPU_Busy_Crit\n"));
  // The number of situations in the sample data. The backup test deletes one of them and expects
  // 17, so a change to the sample affects both tests.
  EXPECT_TRUE(Contains(all.out, "(18 rows)\n"));

  // The hub answers with its own node id.
  hubtest::HubConnection hub(hubtest::kToolTav);
  ASSERT_EQ(hub.status(), 0) << hub.error();
  EXPECT_EQ(hub.Run("SELECT NODE FROM Z9SRV.INODESTS WHERE NODETYPE = \"\"").rows.size(), 3u);
}

TEST_F(HubTool, SqlAlignsColumnsAndReportsChanges) {
  Init();
  Outcome result = RunTool({"sql", "tool.db",
                            "SELECT NODE, Z9ONLINE FROM Z9SRV.INODESTS WHERE PRODUCT = \"EM\""});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Here the widths come from different places: ten characters from the value HUB_ORVANE, eight
  // from the heading Z9ONLINE. The last column is not padded, so the line ends right after Y or N.
  EXPECT_EQ(result.out,
            "NODE        Z9ONLINE\n"
            "----------  --------\n"
            "HUB_ORVANE  Y\n"
            "RELAY_EAST  Y\n"
            "RELAY_WEST  N\n"
            "(3 rows)\n");

  Outcome change = RunTool({"sql", "tool.db",
                            "UPDATE Z9SRV.INODESTS SET Z9ONLINE = \"Y\" WHERE NODE = \"RELAY_WEST\""});
  ASSERT_EQ(change.exitCode, 0) << change.err;
  EXPECT_EQ(change.out, "(1 row changed)\n");
}

TEST_F(HubTool, InitRefusesAnExistingFileUnlessForced) {
  Init();
  // This user serves as a marker: the sample data would look the same after a second init, but an
  // added user would be gone.
  Outcome add = RunTool({"user", "add", "tool.db", "keeper"}, "s3cret-Pass\n");
  ASSERT_EQ(add.exitCode, 0) << add.err;

  Outcome again = RunTool({"init", "tool.db"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(Contains(again.err, "already exists")) << again.err;
  EXPECT_TRUE(Contains(again.err, "--force")) << again.err;
  EXPECT_EQ(Users(), std::vector<std::string>{"keeper"});  // nothing was lost

  Outcome forced = RunTool({"init", "--force", "tool.db"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  // An empty list is meaningful here because Users also checks that the listing itself succeeded.
  EXPECT_TRUE(Users().empty());
}

TEST_F(HubTool, InitEmptyCreatesTablesWithoutSampleRows) {
  Init({"--empty"});
  Outcome result = RunTool({"sql", "tool.db", "SELECT SITNAME FROM Z9SRV.TSITDESC"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Without rows the heading alone sets the column width, so the rule has the seven characters of
  // SITNAME.
  EXPECT_EQ(result.out, "SITNAME\n-------\n(0 rows)\n");
  Outcome nodes = RunTool({"sql", "tool.db", "SELECT NODE FROM Z9SRV.INODESTS"});
  EXPECT_TRUE(Contains(nodes.out, "(0 rows)")) << nodes.out << nodes.err;
}

TEST_F(HubTool, UsersAreAddedListedAndRemovedWithHashedPasswords) {
  Init();
  const std::string password = "Correct-Horse-7";
  Outcome add = RunTool({"user", "add", "tool.db", "operator1"}, password + "\n");
  ASSERT_EQ(add.exitCode, 0) << add.err;
  // The input line ends in CR LF here, which has to be accepted as well as a plain newline.
  ASSERT_EQ(RunTool({"user", "add", "tool.db", "admin"}, "other-pass\r\n").exitCode, 0);
  // The list is not in the order of adding: admin came second but is shown first. The inner
  // parentheses keep the macro from taking the commas between the braces as argument separators.
  EXPECT_EQ(Users(), (std::vector<std::string>{"admin", "operator1"}));

  // Nothing of the password reaches the output, the command line or the file in the clear.
  EXPECT_FALSE(Contains(add.out + add.err, password));
  // The log is searched as well, since a recent write may be there and not yet in the main file.
  // If there is no log, ReadAll gives an empty text and the check passes.
  for (const char* suffix : {"", "-wal"}) {
    EXPECT_FALSE(Contains(ReadAll(file_ + suffix), password)) << "clear password in " << suffix;
  }

  // With validation on, the stored password lets the user log on and a wrong one does not.
  ASSERT_EQ(RunTool({"set", "tool.db", "validation", "Y"}).exitCode, 0);
  // Each pair holds a password and the status that Sql_CreatePath should give for it. The cast
  // makes both pairs the same type, which a braced list in a range loop requires.
  for (const auto& attempt : {std::make_pair(password, 0), std::make_pair(std::string("wrong"),
                                                                          static_cast<int>(SQL_LOGON_REFUSED))}) {
    const char* server = nullptr;
    const char* address = nullptr;
    int count = 1;
    SqlHandle lookup {};
    ASSERT_EQ(Sql_LbLookup(0x40000000, hubtest::kToolTav, nullptr, nullptr, nullptr, nullptr,
                           &server, &address, &count, &lookup), 0);
    ASSERT_EQ(count, 1);
    // The address is copied into the path text before the lookup is destroyed, so the pointer is
    // not used after its lookup has gone.
    std::string serverPath = std::string("NCS:{SOCKET=") + address + "} QX/DS:{SERVER=SRVR01 USER=KSH}";
    Sql_DestroyLbLookup(lookup);
    Sql_Logon logon {};
    snprintf(logon.userId, sizeof logon.userId, "%s", "operator1");
    snprintf(logon.password, sizeof logon.password, "%s", attempt.first.c_str());
    SqlHandle path {};
    EXPECT_EQ(Sql_CreatePath(serverPath.c_str(), &logon, &path), attempt.second) << attempt.first;
    // A refused logon need not leave a path behind, so the handle is checked before it is
    // destroyed.
    if (Sql_HandleValid(path)) Sql_DestroyPath(path);
  }

  Outcome remove = RunTool({"user", "remove", "tool.db", "operator1"});
  ASSERT_EQ(remove.exitCode, 0) << remove.err;
  EXPECT_EQ(Users(), std::vector<std::string>{"admin"});
  // Removing a user who is already gone is an error, not a silent success.
  Outcome removeAgain = RunTool({"user", "remove", "tool.db", "operator1"});
  EXPECT_EQ(removeAgain.exitCode, 1);
  EXPECT_TRUE(Contains(removeAgain.err, "no user 'operator1'")) << removeAgain.err;
}

// Runs `statement` on a path to the tool's hub logged on as user/password; the status of the
// first failing step (path, prepare, create, open), 0 when it ran.
int RunAs(const char* user, const std::string& password, const char* statement) {
  const char* server = nullptr;
  const char* address = nullptr;
  int count = 1;
  SqlHandle lookup {};
  // Returns -1 unless the lookup yields exactly one address, before any path exists that would
  // need releasing.
  if (Sql_LbLookup(0x40000000, hubtest::kToolTav, nullptr, nullptr, nullptr, nullptr, &server,
                   &address, &count, &lookup) != 0 || count != 1)
    return -1;
  std::string serverPath = std::string("NCS:{SOCKET=") + address + "} QX/DS:{SERVER=SRVR01 USER=KSH}";
  Sql_DestroyLbLookup(lookup);
  Sql_Logon logon {};
  snprintf(logon.userId, sizeof logon.userId, "%s", user);
  snprintf(logon.password, sizeof logon.password, "%s", password.c_str());
  // All four start from a known state because the clean-up below tests each handle, including
  // those whose step was never reached.
  SqlHandle path {}, stmt {}, request {}, cursor {};
  int status = Sql_CreatePath(serverPath.c_str(), &logon, &path);
  // Each step runs only while status is 0, so the first failure is kept and returned unchanged.
  if (status == 0) status = Sql_PrepareStatement(path, statement, &stmt);
  if (status == 0) status = Sql_CreateRequest(path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0);
  if (status == 0) status = Sql_OpenRequest(request, nullptr);
  // Only an opened request is closed. The result of closing is not stored, so it cannot replace
  // the status. The rest is released in reverse order of creation: request, statement, path.
  if (status == 0) Sql_CloseRequest(request);
  if (Sql_HandleValid(request)) Sql_DropRequest(request);
  if (Sql_HandleValid(stmt)) Sql_FreeStatement(stmt);
  if (Sql_HandleValid(path)) Sql_DestroyPath(path);
  return status;
}

TEST_F(HubTool, ReadOnlyUsersAreAddedListedAndChanged) {
  Init();
  ASSERT_EQ(RunTool({"set", "tool.db", "validation", "Y"}).exitCode, 0);
  Outcome viewer = RunTool({"user", "add", "--read-only", "tool.db", "viewer"}, "View-Pass-1\n");
  ASSERT_EQ(viewer.exitCode, 0) << viewer.err;
  EXPECT_EQ(viewer.out, "Added user viewer (read-only)\n");
  ASSERT_EQ(RunTool({"user", "add", "tool.db", "writer"}, "Write-Pass-1\n").exitCode, 0);
  typedef std::vector<std::pair<std::string, std::string>> Modes;
  // The expected modes are listed by user id, viewer before writer, as the tool prints them.
  EXPECT_EQ(UserModes(), (Modes{{"viewer", "read-only"}, {"writer", "read-write"}}));

  const char* query = "SELECT NODE FROM Z9SRV.INODESTS";
  const char* change = "UPDATE Z9SRV.INODESTS SET Z9ONLINE = \"Y\" WHERE NODE = \"RELAY_WEST\"";
  // The same logon first reads successfully, so the refusal of the update that follows is due to
  // the mode and not to the password. The writer then runs the same update, which shows that the
  // statement itself is valid.
  EXPECT_EQ(RunAs("viewer", "View-Pass-1", query), 0);
  EXPECT_EQ(RunAs("viewer", "View-Pass-1", change), SQL_LOGON_READ_ONLY);
  EXPECT_EQ(RunAs("writer", "Write-Pass-1", change), 0);

  // A new password alone keeps the mode; the options and user mode change it.
  ASSERT_EQ(RunTool({"user", "add", "tool.db", "viewer"}, "View-Pass-2\n").exitCode, 0);
  EXPECT_EQ(UserModes(), (Modes{{"viewer", "read-only"}, {"writer", "read-write"}}));
  // The status tells two things: the new password was accepted, as otherwise the logon would be
  // refused, and the user is still read-only.
  EXPECT_EQ(RunAs("viewer", "View-Pass-2", change), SQL_LOGON_READ_ONLY);
  Outcome mode = RunTool({"user", "mode", "tool.db", "writer", "read-only"});
  ASSERT_EQ(mode.exitCode, 0) << mode.err;
  EXPECT_EQ(mode.out, "User writer is read-only\n");
  // After this the two users have swapped modes, one through user mode and the other through an
  // option given along with a new password.
  ASSERT_EQ(RunTool({"user", "add", "--read-write", "tool.db", "viewer"}, "View-Pass-3\n").exitCode, 0);
  EXPECT_EQ(UserModes(), (Modes{{"viewer", "read-write"}, {"writer", "read-only"}}));
  // Logons remembered from before the change do not keep the old mode.
  EXPECT_EQ(RunAs("writer", "Write-Pass-1", change), SQL_LOGON_READ_ONLY);
  EXPECT_EQ(RunAs("viewer", "View-Pass-3", change), 0);
  EXPECT_EQ(RunTool({"user", "mode", "tool.db", "writer", "read-write"}).exitCode, 0);
  // Write-Pass-1 still works although the mode has changed twice, so user mode leaves the password
  // alone.
  EXPECT_EQ(RunAs("writer", "Write-Pass-1", change), 0);
}

TEST_F(HubTool, PasswordOnATerminalIsAskedTwiceWithoutEcho) {
  Init();
  const std::string password = "Tty-Secret-42";
  Outcome added = RunOnTerminal({"user", "add", "tool.db", "console"},
                                {{"Password for console:", password}, {"Repeat the password:", password}});
  EXPECT_EQ(added.exitCode, 0) << added.out;
  EXPECT_TRUE(Contains(added.out, "Added user console")) << added.out;
  // out holds everything the terminal showed, echo included, so the typed password would be found
  // here if echo had been on.
  EXPECT_FALSE(Contains(added.out, password)) << "the password was echoed: " << added.out;
  EXPECT_EQ(Users(), std::vector<std::string>{"console"});

  // The second entry has one character more than the first. The run must fail, and the list
  // afterwards must not contain typo.
  Outcome differ = RunOnTerminal({"user", "add", "tool.db", "typo"},
                                 {{"Password for typo:", password}, {"Repeat the password:", password + "x"}});
  EXPECT_EQ(differ.exitCode, 1) << differ.out;
  EXPECT_TRUE(Contains(differ.out, "the two passwords differ")) << differ.out;
  EXPECT_EQ(Users(), std::vector<std::string>{"console"});
}

TEST_F(HubTool, UserAddRefusesAMissingEmptyOrOverlongPassword) {
  Init();
  // Three refusals: no input at all, an empty line, and a password of 17 characters, which is over
  // the limit.
  for (const char* input : {"", "\n", "seventeen-chars-x\n"}) {
    Outcome add = RunTool({"user", "add", "tool.db", "nopass"}, input);
    EXPECT_EQ(add.exitCode, 1) << "input '" << input << "'";
    EXPECT_TRUE(Contains(add.err, "password")) << add.err;
  }
  EXPECT_TRUE(Users().empty());
}

TEST_F(HubTool, SetChangesTheHubProperties) {
  Init();
  struct Case {
    std::vector<std::string> args;
  };
  // Names and values appear in both cases, such as NLS in capitals and a small n for validation,
  // so the tool has to accept either.
  const Case cases[] = {
      {{"validation", "n"}}, {{"NLS", "Y"}}, {{"version", "04.20.03"}},
      {{"build", "202506100830"}}, {{"level", "03"}},
  };
  for (const Case& c : cases) {
    Outcome result = RunTool({"set", "tool.db", c.args[0], c.args[1]});
    EXPECT_EQ(result.exitCode, 0) << c.args[0] << ": " << result.err;
  }
  hubtest::HubConnection hub(hubtest::kToolTav);
  ASSERT_EQ(hub.status(), 0) << hub.error();
  // Validation starts at -1 because the expected answer is 0: a call that left the entry untouched
  // would otherwise pass. The other three expect values other than 0, so they can start at 0.
  Sql_AttributeList<4> attributes {
      4, {{SQL_ATTR_VERSION, 0}, {SQL_ATTR_MAINTENANCE, 0}, {SQL_ATTR_BUILD, 0}, {SQL_ATTR_VALIDATION, -1}}};
  ASSERT_EQ(Sql_GetPathAttributes(hub.path(), &attributes, nullptr, 0), 0);
  EXPECT_EQ(attributes.items[0].value, 420);        // 04.20.03
  EXPECT_EQ(attributes.items[1].value, 3);
  // From 202506100830 the first three digits are dropped, leaving 506100830. The full twelve
  // digits would not fit in 32 bits.
  EXPECT_EQ(attributes.items[2].value, 506100830);  // the build's last nine digits
  EXPECT_EQ(attributes.items[3].value, 0);

  Outcome node = RunTool({"set", "tool.db", "nodeid", "HUB_RENAMED"});
  ASSERT_EQ(node.exitCode, 0) << node.err;
  // The property was given in small letters but is reported in capitals, and Contains
  // distinguishes the two.
  EXPECT_TRUE(Contains(node.out, "NODEID")) << node.out;
}

TEST_F(HubTool, BackupCopiesTheHubIntoOneFile) {
  Init();
  // Makes the hub differ from a fresh sample, so the 17 rows found later prove that the copy holds
  // this hub's data, including its latest change.
  Outcome change = RunTool({"sql", "tool.db", "DELETE FROM Z9SRV.TSITDESC WHERE SITNAME = \"VM_Host_Offline\""});
  ASSERT_EQ(change.exitCode, 0) << change.err;
  const std::string copy = hubtest::PathOf("tool-copy.db");
  // SetUp clears only tool.db, so this test removes its own second database, here and again at the
  // end.
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((copy + suffix).c_str());
  Outcome backup = RunTool({"backup", "tool.db", "tool-copy.db"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  EXPECT_EQ(backup.out, "Copied tool.db to tool-copy.db\n");
  // Checked before the sql command opens the copy, because opening it could create a log file of
  // its own.
  EXPECT_FALSE(Exists(copy + "-wal"));
  Outcome all = RunTool({"sql", "tool-copy.db", "SELECT SITNAME FROM Z9SRV.TSITDESC"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_TRUE(Contains(all.out, "(17 rows)\n")) << all.out;

  Outcome missing = RunTool({"backup", "none.db", "tool-copy.db"});
  EXPECT_EQ(missing.exitCode, 1);
  // Leaving out the target is a usage error with code 2, while the missing source above is a
  // failed operation with code 1.
  Outcome usage = RunTool({"backup", "tool.db"});
  EXPECT_EQ(usage.exitCode, 2);
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((copy + suffix).c_str());
}

TEST_F(HubTool, HelpOnTheProgramAndEachCommand) {
  Outcome top = RunTool({"--help"});
  EXPECT_EQ(top.exitCode, 0);
  for (const char* command : {"init", "sql", "user", "set"}) {
    EXPECT_TRUE(Contains(top.out, std::string("orvane-hub ") + command)) << top.out;
    Outcome help = RunTool({command, "--help"});
    EXPECT_EQ(help.exitCode, 0) << command;
    EXPECT_TRUE(Contains(help.out, std::string("Usage: orvane-hub ") + command)) << help.out;
  }
  EXPECT_TRUE(Contains(RunTool({"init", "--help"}).out, "ORVANE_HUB_DATA"));
}

TEST_F(HubTool, BadArgumentsGiveClearErrors) {
  Init();
  // One bad call: the arguments, the exit code, and a part of the text expected on standard error.
  // Code 2 marks arguments that are wrong in themselves; code 1 marks a well-formed call that
  // could not be carried out, such as one naming a missing database or an unknown user.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"init"}, 2, "needs the database file"},
      {{"init", "--fast", "x.db"}, 2, "unknown option '--fast'"},
      {{"init", "a.db", "b.db"}, 2, "one database file only"},
      {{"sql", "tool.db"}, 2, "one statement"},
      {{"sql", "missing.db", "SELECT SITNAME FROM Z9SRV.TSITDESC"}, 1, "no hub database 'missing.db'"},
      {{"sql", "tool.db", "SELECT FROM WHERE"}, 1, "statement failed"},
      {{"sql", "tool.db", "SELECT SITNAME FROM Z9SRV.NOSUCH"}, 1, "statement failed"},
      {{"user"}, 2, "add, mode, remove or list"},
      {{"user", "rename", "tool.db", "x"}, 2, "unknown user action 'rename'"},
      {{"user", "add", "tool.db"}, 2, "needs the database file and the user id"},
      {{"user", "add", "--readonly", "tool.db", "x"}, 2, "unknown option '--readonly'"},
      {{"user", "add", "--read-only", "--read-write", "tool.db", "x"}, 2, "exclude each other"},
      {{"user", "remove", "--read-only", "tool.db", "x"}, 2, "unknown option '--read-only'"},
      {{"user", "mode", "tool.db", "x"}, 2, "read-only or read-write"},
      {{"user", "mode", "tool.db", "x", "readonly"}, 2, "not 'readonly'"},
      {{"user", "mode", "tool.db", "nobody", "read-only"}, 1, "no user 'nobody'"},
      {{"user", "mode", "missing.db", "x", "read-only"}, 1, "no hub database"},
      {{"user", "list"}, 2, "needs the database file"},
      {{"set", "tool.db", "validation"}, 2, "a property and a value"},
      {{"set", "tool.db", "colour", "blue"}, 2, "unknown property 'colour'"},
      {{"set", "tool.db", "validation", "maybe"}, 2, "takes Y or N"},
      {{"set", "missing.db", "nls", "Y"}, 1, "no hub database"},
      {{"init", "/nonexistent-folder/hub.db"}, 1, "cannot create"},
  };
  for (const Case& c : cases) {
    Outcome result = RunTool(c.args);
    // The arguments are joined for the failure message, since all rows share the same checks and
    // the source position would not tell which one failed.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(result.exitCode, c.exitCode) << shown << result.err;
    EXPECT_TRUE(Contains(result.err, c.message)) << shown << "\n" << result.err;
  }
  EXPECT_FALSE(Exists(hubtest::PathOf("missing.db")));  // a typing error leaves no file
}

TEST_F(HubTool, DataFolderComesFromTheSetting) {
  const std::string copy = hubtest::PathOf("hubdata");
  // The result is not checked because the folder may remain from an earlier run; both files in it
  // are written anew below.
  mkdir(copy.c_str(), 0700);
  std::string schema;
  // The real schema is used together with a sample of a single row, so the tables fit the tool
  // while the content shows which folder was read.
  ASSERT_TRUE(hubtest::ReadSource("data/hub/schema.sql", &schema));
  std::ofstream(copy + "/schema.sql") << schema;
  std::ofstream(copy + "/sample.sql")
      << "INSERT INTO \"Z9SRV.TSITDESC\" (SITNAME, AFFINITIES) VALUES ('Only_One', "
         "'1000000000000000000000000000000000000000000');\n";

  // The folder is quoted here because RunTool inserts the environment text into the command as it
  // stands.
  Outcome made = RunTool({"init", "tool.db"}, "", "ORVANE_HUB_DATA=" + ShellQuoted(copy));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Outcome sql = RunTool({"sql", "tool.db", "SELECT SITNAME FROM Z9SRV.TSITDESC"});
  // One row instead of the usual 18 shows that the sample came from the folder in the setting.
  EXPECT_TRUE(Contains(sql.out, "Only_One\n(1 row)\n")) << sql.out << sql.err;

  // tool.db exists by now, so without --force init would stop at the existing file and never reach
  // the question of the data folder.
  Outcome wrong = RunTool({"init", "--force", "tool.db"}, "",
                          "ORVANE_HUB_DATA=" + ShellQuoted(hubtest::PathOf("nowhere")));
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_TRUE(Contains(wrong.err, "ORVANE_HUB_DATA")) << wrong.err;
}

}  // namespace
