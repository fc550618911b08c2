// orvane-cli run as a program against a sample hub made by orvane-hub in a temporary folder:
// every listing kind, the output forms, logon validation and the error paths, with the
// printed rows checked against the hub's own tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command/kuiaff.h"
#include "core/kshstatus.h"
#include "platform/base/programs.h"
#include "platform/sql/hubadmin.h"
#include "tests/support/files.h"

namespace {

const std::string kCli = ORVANE_BINARY_DIR "/orvane-cli";
const std::string kHubTool = ORVANE_BINARY_DIR "/orvane-hub";
const char kTav[] = "HUB_ORVANE";

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

using testsupport::readFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Temporary folder holding a sample hub and a broker file naming it.
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/orvane-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    db_ = dir_ + "/hub.db";
    Result r = runIn({kHubTool, "init", db_}, {}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    std::ofstream broker(dir_ + "/broker.txt");
    broker << "# test hub\n" << kTav << " " << kTav << " hub.db\n";
  }

  static void TearDownTestSuite() {
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }

  // Runs a program in a new session (no terminal to ask a password on), with the test hub's
  // settings plus `env`, and `input` as its standard input.
  static Result runIn(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input) {
    static int serial = 0;
    std::string base = dir_ + "/run" + std::to_string(++serial);
    {
      std::ofstream in(base + ".in");
      in << input;
    }
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      int in = open((base + ".in").c_str(), O_RDONLY);
      int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      setenv("ORVANE_BROKER", (dir_ + "/broker.txt").c_str(), 1);
      setenv("ORVANE_MESSAGES", ORVANE_SOURCE_DIR "/data/messages", 1);
      unsetenv("ORVANE_PASSWORD");
      unsetenv("ORVANE_MODULE");
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(base + ".out");
    r.err = readFile(base + ".err");
    return r;
  }

  static Result cli(std::vector<std::string> args,
                    const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), kCli);
    return runIn(args, env, "");
  }

  static std::vector<std::vector<std::string>> query(const std::string& statement) {
    HubAdmin_Result result;
    std::string error;
    EXPECT_EQ(HubAdmin_Query(db_.c_str(), statement.c_str(), &result, &error), 0) << error;
    for (auto& row : result.rows)
      for (auto& v : row) v = rtrim(v);
    return result.rows;
  }

  // The rows a plain or -t listing must print, "type|name", from the hub's table.
  static std::vector<std::string> expectedSituations(const std::string& statement) {
    std::vector<std::string> expected;
    for (const auto& row : query(statement)) {
      const char* type = getAffinity(row[0].c_str());
      expected.push_back(std::string(type ? type : "") + "|" + row[1]);
    }
    return expected;
  }

  // The server a managed system reports to, following THRUNODE until a server row.
  static std::string serverOf(const std::string& system) {
    std::string node = system;
    for (int i = 0; i < 16; ++i) {
      auto rows = query("SELECT THRUNODE, NODETYPE FROM Z9SRV.INODESTS WHERE NODE='" + node + "'");
      if (rows.empty()) return std::string();
      if (rows[0][1].empty()) return rows[0][0];
      node = rows[0][0];
    }
    return std::string();
  }

  static std::string dir_;
  static std::string db_;
};

std::string CliTest::dir_;
std::string CliTest::db_;

TEST_F(CliTest, PlainListingPrintsEverySituationOfTheHub) {
  Result r = cli({"listsit", "-n", "-d", "|"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected =
      expectedSituations("SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(lines(r.out), expected);
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, AlignedOutputHasTitlesAndColumnsUnderThem) {
  Result r = cli({"listsit"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  std::vector<std::string> expected =
      expectedSituations("SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC");
  ASSERT_EQ(out.size(), expected.size() + 1);
  size_t column = out[0].find("SITUATION NAME");
  ASSERT_NE(column, std::string::npos) << out[0];
  EXPECT_EQ(out[0].rfind("AGENT TYPE", 0), 0u);
  for (size_t i = 0; i < expected.size(); ++i) {
    size_t bar = expected[i].find('|');
    std::string type = expected[i].substr(0, bar), name = expected[i].substr(bar + 1);
    EXPECT_EQ(rtrim(out[i + 1].substr(0, column)), type);
    EXPECT_EQ(out[i + 1].substr(column), name);
  }
}

// Situation names carry every kind of byte the reply has to escape or encode, at the start,
// inside and at the end of a value, in values shorter and longer than eight bytes: every one
// is printed byte for byte.
TEST_F(CliTest, NamesComeThroughByteForByte) {
  const char* const names[] = {
      "&",
      "<Sit>",
      "A&B<C>D\"E'F_long_enough",
      "Plain_name_of_many_bytes&",
      "'quoted'_\"twice\"",
      "Caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC_\xF0\x9F\x98\x80_ok",
      "Ctl\x01inside_a_long_name",
      ("Bad\xFF" "byte_in_a_long_name"),
      "Latin\xE9",
      "Del\x7F",
      "Blanks  between  words",
      "'q' \"t\"",
      "a & < b",
      " ]x & <",
      "end ]]> & <",
      "\t",
      "\t\t ",
      " \t",
      "line\nfeed",
      "\r\n",
      "cr\rreturn",
      "  & ",
  };
  const std::string kAffinity = "00000W0000000000000000000000000000000000000";
  std::string db = dir_ + "/markup.db";
  Result r = runIn({kHubTool, "init", "--empty", db}, {}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string type = getAffinity(kAffinity.c_str());
  std::vector<std::string> expected;
  for (const char* stored : names) {
    std::string name;
    for (const char* p = stored; *p; ++p) name += *p == '\'' ? "''" : std::string(1, *p);
    r = runIn({kHubTool, "sql", db,
               "INSERT INTO Z9SRV.TSITDESC (SITNAME, AFFINITIES) VALUES ('" + name + "', '" +
                   kAffinity + "')"},
              {}, "");
    ASSERT_EQ(r.status, 0) << stored << ": " << r.err;
    // A fixed-width column keeps no trailing blanks: they pad it.
    std::string printed = stored;
    while (!printed.empty() && printed.back() == ' ') printed.pop_back();
    expected.push_back(printed);
  }
  {
    std::ofstream broker(dir_ + "/markup.txt");
    broker << "MARKUP MARKUP markup.db\n";
  }
  // Rows are told apart by the type name that starts each (names hold line feeds).
  auto names_of = [&](const std::string& out, const std::string& gap) {
    std::vector<std::string> found;
    std::string start = type + gap;
    EXPECT_EQ(out.rfind(start, 0), 0u) << out;
    for (size_t at = 0; at < out.size();) {
      size_t next = out.find("\n" + start, at + start.size());
      size_t end = next == std::string::npos ? out.size() - 1 : next;
      found.push_back(out.substr(at + start.size(), end - at - start.size()));
      at = next == std::string::npos ? out.size() : next + 1;
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  std::sort(expected.begin(), expected.end());
  std::map<std::string, std::string> env{{"ORVANE_BROKER", dir_ + "/markup.txt"}};
  r = cli({"listsit", "-n", "-d", "|"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_of(r.out, "|"), expected);

  // Aligned, the names start in one column after the widest type name.
  r = cli({"listsit", "-n"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_of(r.out, "  "), expected);
}

TEST_F(CliTest, DelimiterWithTitles) {
  Result r = cli({"listsit", "--delim", ";"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "AGENT TYPE;SITUATION NAME");
}

TEST_F(CliTest, ListingByType) {
  // The type of the hub's first situation that -t accepts.
  std::string typeName, pattern;
  for (const auto& row : query("SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC")) {
    const char* name = getAffinity(row[0].c_str());
    char* p = name ? getType(name) : nullptr;
    if (p) {
      typeName = name;
      pattern = p;
      free(p);
      break;
    }
  }
  ASSERT_FALSE(typeName.empty());
  Result r = cli({"listsit", "-n", "-d", "|", "-t", typeName});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = expectedSituations(
      "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC WHERE AFFINITIES LIKE'" + pattern + "'");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(lines(r.out), expected);
  for (const std::string& line : lines(r.out)) EXPECT_EQ(line.rfind(typeName + "|", 0), 0u);
}

TEST_F(CliTest, ListingBySystemShowsTheStatusOfItsServer) {
  const std::map<std::string, std::string> kTexts = {
      {"N", "Closed"}, {"Y", "Open"},     {"L", "Acknowledgement expired"},
      {"E", "Reopened"}, {"X", "Problem"}, {"", "No status"}};
  // Reporting straight to a server, through one thrunode, through two.
  for (const std::string system : {"web01.lnx", "web01_access.log", "vmapp01.vrt", "win01.win"}) {
    SCOPED_TRACE(system);
    std::string server = serverOf(system);
    ASSERT_FALSE(server.empty());
    auto affinity = query("SELECT AFFINITIES FROM Z9SRV.INODESTS WHERE NODE='" + system + "'");
    ASSERT_EQ(affinity.size(), 1u);
    const char* type = getAffinity(affinity[0][0].c_str());

    std::map<std::string, std::string> status;  // first row per situation
    for (const auto& row :
         query("SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT ('" + server + "')"))
      status.emplace(row[0], row[1]);
    std::vector<std::string> expected;
    for (const auto& row : query("SELECT OBJNAME FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140' AND "
                                 "NODEL='" + system + "'")) {
      if (row[0].rfind("_Z", 0) == 0) continue;
      std::string letter = status.count(row[0]) ? status[row[0]] : "";
      std::string text = kTexts.count(letter) ? kTexts.at(letter) : letter;
      expected.push_back(std::string(type ? type : "") + "|" + row[0] + "|" + text);
    }
    ASSERT_FALSE(expected.empty());

    Result r = cli({"listsit", "-n", "-d", "|", "-m", system});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), expected);
  }
}

TEST_F(CliTest, MessagesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a line of standard error begins with it
  } cases[] = {
      {{"listsit", "-t", "No Such Agent"}, 9,
       "KUISIT003E: The agent type \"No Such Agent\" is not known"},
      {{"listsit", "-m", "nosuch.xx"}, 9, "KUISIT005E: The managed system \"nosuch.xx\" was not found"},
      {{"listsit", "-m", "web01.log"}, 9, "KUISIT006E: No situations found for \"web01.log\""},
      {{"listsit", "-m", std::string(32, 'a')}, 9,
       "KUISIT005E: \"" + std::string(32, 'a') + "\" is not a valid managed-system name"},
      {{"listsit", "-m", ""}, 9, "KUISIT005E: An empty or blank name is not a valid managed-system name"},
      {{"listsit", "-m", "web01.lnx", "-m", "db02.lnx"}, 1, "KUISIT002E"},
      {{"--hub", "NOSUCHHUB", "listsit"}, 4, "orvane-cli: hub \"NOSUCHHUB\" is not in"},
      {{"list"}, 1, "orvane-cli: unknown command"},
  };
  for (const Case& c : cases) {
    Result r = cli(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    EXPECT_TRUE(r.err.rfind(c.err, 0) == 0 || r.err.find("\n" + c.err) != std::string::npos)
        << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  Result help = cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: orvane-cli"), std::string::npos);
}

// The habits every program of the tree shares on its command line: --version prints the
// tree's and the hub schema's version, --help the help, both on stdout with exit 0; a wrong
// option or a missing value prints one line naming it and where the help is, on stderr, and
// exits 2 (orvane-cli: 1, its refusal; 2 is its "not authorised").
TEST_F(CliTest, EveryProgramAnswersVersionHelpAndUsageErrorsAlike) {
  const std::string kServer = ORVANE_BINARY_DIR "/orvane-server";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;  // stdout begins with it
    std::string err;  // stderr, whole
  };
  auto version = [](const std::string& program) {
    return program + " " + Base_TreeVersion() + "\nhub schema " + Base_HubSchemaVersion() + "\n";
  };
  auto usage = [](const std::string& program, const std::string& message,
                  const std::string& help = "") {
    return program + ": " + message + "\nTry '" + (help.empty() ? program + " --help" : help) +
           "'.\n";
  };
  const Case cases[] = {
      {"orvane-server", {"--version"}, 0, version("orvane-server"), ""},
      {"orvane-server", {"--help"}, 0, "usage: orvane-server", ""},
      {"orvane-server", {"--bogus"}, 2, "", usage("orvane-server", "unknown option '--bogus'")},
      {"orvane-server", {"start"}, 2, "",
       usage("orvane-server", "no arguments are taken ('start' is one)")},
      {"orvane-cli", {"--version"}, 0, version("orvane-cli"), ""},
      {"orvane-cli", {"--help"}, 0, "Usage: orvane-cli", ""},
      {"orvane-cli", {"--bogus", "listsit"}, 1, "",
       usage("orvane-cli", "unknown option '--bogus' (options of listsit follow it)")},
      {"orvane-cli", {"--hub"}, 1, "", usage("orvane-cli", "--hub needs a value")},
      {"orvane-cli", {"--user", "", "listsit"}, 1, "", usage("orvane-cli", "--user needs a value")},
      {"orvane-cli", {}, 1, "", usage("orvane-cli", "no command given; the command is listsit")},
      {"orvane-hub", {"--version"}, 0, version("orvane-hub"), ""},
      {"orvane-hub", {"--help"}, 0, "Usage: orvane-hub", ""},
      {"orvane-hub", {"--bogus"}, 2, "", usage("orvane-hub", "unknown option '--bogus'")},
      {"orvane-hub", {"init"}, 2, "",
       usage("orvane-hub", "init needs the database file to create", "orvane-hub init --help")},
      {"orvane-hub", {}, 2, "", usage("orvane-hub", "no command given (init, sql, user or set)")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {std::string(ORVANE_BINARY_DIR "/") + c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " [" + a + "]";
    Result r = runIn(args, {}, "");
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_EQ(r.out.compare(0, c.out.size(), c.out), 0) << shown << "\n" << r.out;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    }
    EXPECT_EQ(r.err, c.err) << shown;
  }
  // The schema the hub tool creates carries the version the programs print.
  std::string schema = readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql");
  EXPECT_NE(schema.find(std::string("('VERSION', '") + Base_HubSchemaVersion() + "')"),
            std::string::npos);
}

// The command's arguments are the module's: the host hands every one over unchanged, and
// the listing reads them as the command does (arguments that are no option, and a value
// option standing last, are ignored, each with a warning; -d takes the first character of
// its value).
TEST_F(CliTest, EveryArgumentAfterTheCommandGoesToTheModule) {
  Result plain = cli({"listsit"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> rows = lines(plain.out);
  ASSERT_GT(rows.size(), 1u);
  const std::string w = "orvane-cli: warning: listsit ignores ";
  const std::string last = ": needs a value and stands last\n";
  const std::string noOption = ": not an option of listsit\n";
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty: the whole output is the plain listing's
    std::string warnings;   // standard error: one warning per ignored argument
  } cases[] = {
      {{"listsit", "-d"}, "", w + "'-d'" + last},
      {{"listsit", "foo"}, "", w + "'foo'" + noOption},
      {{"listsit", "--bogus", "x", "y"}, "", w + "'--bogus'" + noOption + w + "'x'" + noOption +
                                                w + "'y'" + noOption},
      {{"listsit", "-t"}, "", w + "'-t'" + last},
      {{"listsit", "-m"}, "", w + "'-m'" + last},
      {{"listsit", "--help"}, "", w + "'--help'" + noOption},
      {{"listsit", "-d", ""}, "", w + "'-d': has an empty value: the columns stay aligned\n"},
      {{"listsit", "-d", ";;"}, "AGENT TYPE;SITUATION NAME", ""},
      {{"listsit", "-D", "ab"}, "AGENT TYPEaSITUATION NAME", ""},
      {{"listsit", "-d", "x", "-d", "ab"}, "AGENT TYPEaSITUATION NAME",
       w + "'-d': is overridden by a later -d\n"},
      {{"listsit", "-d", "\xC3\xA9"}, "AGENT TYPE\xC3\xA9SITUATION NAME", ""},
      {{"listsit", "-d", "\xE2\x86\x92x", "foo"}, "AGENT TYPE\xE2\x86\x92SITUATION NAME",
       w + "'foo'" + noOption},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    Result r = cli(c.args);
    EXPECT_EQ(r.status, 0) << shown << r.err;
    EXPECT_EQ(r.err, c.warnings) << shown;
    if (c.firstLine.empty()) {
      EXPECT_EQ(r.out, plain.out) << shown;
    } else {
      std::vector<std::string> out = lines(r.out);
      ASSERT_EQ(out.size(), rows.size()) << shown;
      EXPECT_EQ(out[0], c.firstLine) << shown;
    }
  }
  // Only what stands before the command is the host's.
  Result help = cli({"--help", "listsit", "-n"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: orvane-cli", 0), 0u) << help.out;
}

// A hub of our own with one managed system reporting through a node whose name holds bytes
// that XML writes as references or cannot carry at all.
TEST_F(CliTest, ThrunodeNamesAreFollowedByteForByte) {
  struct Case {
    const char* what;
    std::string gateway;
  } cases[] = {
      {"line feed", "gw\n01"},
      {"carriage return and tab", "gw\r\t01"},
      {"Latin-1 byte", "gw\xE9"},
      {"control byte", "gw\x01"},
      {"blanks and markup", "g & <w>"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string db = dir_ + "/thru" + std::to_string(++serial) + ".db";
    Result r = runIn({kHubTool, "init", db}, {}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string gateway;
    for (char ch : c.gateway) gateway += ch == '\'' ? std::string("''") : std::string(1, ch);
    for (const std::string& statement : {
             "INSERT INTO Z9SRV.INODESTS (NODE, THRUNODE, NODETYPE, AFFINITIES) VALUES "
             "('far01.lnx', '" + gateway + "', 'M', '1000000000000000000000000000000000000000000')",
             "INSERT INTO Z9SRV.INODESTS (NODE, THRUNODE, NODETYPE, AFFINITIES) VALUES ('" +
                 gateway + "', 'RELAY_EAST', 'M', '1000000000000000000000000000000000000000000')",
             std::string("INSERT INTO Z9SRV.TOBJACCL (OBJNAME, OBJCLASS, NODEL) VALUES "
                         "('Linux_CPU_Busy_Crit', '5140', 'far01.lnx')")}) {
      r = runIn({kHubTool, "sql", db, statement}, {}, "");
      ASSERT_EQ(r.status, 0) << statement << ": " << r.err;
    }
    std::string broker = dir_ + "/thru" + std::to_string(serial) + ".txt";
    {
      std::ofstream out(broker);
      out << kTav << " " << kTav << " thru" << serial << ".db\n";
    }
    r = cli({"listsit", "-n", "-d", "|", "-m", "far01.lnx"}, {{"ORVANE_BROKER", broker}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_EQ(out[0].rfind(std::string(getAffinity("1000000000000000000000000000000000000000000")) +
                               "|Linux_CPU_Busy_Crit|", 0),
              0u)
        << out[0];
  }
}

// Display widths of a few texts in a UTF-8 locale, as a terminal shows them.
size_t displayWidth(const std::string& text) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return std::string::npos;
  locale_t saved = uselocale(utf8);
  std::vector<wchar_t> wide(text.size() + 1);
  size_t n = mbstowcs(wide.data(), text.c_str(), wide.size());
  int width = n == static_cast<size_t>(-1) ? -1 : wcswidth(wide.data(), n);
  uselocale(saved);
  freelocale(utf8);
  return width < 0 ? std::string::npos : static_cast<size_t>(width);
}

TEST_F(CliTest, AlignedColumnsCountDisplayWidth) {
  if (displayWidth("x") == std::string::npos) GTEST_SKIP() << "no C.UTF-8 locale";
  const char* names[] = {
      "Plain_name",
      "\xE6\x97\xA5\xE6\x9C\xAC_CPU",             // two wide characters
      "Cafe\xCC\x81_combining",                   // e and a combining accent
      "\xF0\x9F\x98\x80_Emoji",                   // a wide emoji
      "Wide_\xEF\xBC\xA1\xEF\xBC\xA2",            // full-width letters
  };
  std::string db = dir_ + "/wide.db";
  Result r = runIn({kHubTool, "init", db}, {}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : names) {
    r = runIn({kHubTool, "sql", db,
               std::string("INSERT INTO Z9SRV.TOBJACCL (OBJNAME, OBJCLASS, NODEL) VALUES ('") +
                   name + "', '5140', 'db02.lnx')"},
              {}, "");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string broker = dir_ + "/wide.txt";
  {
    std::ofstream out(broker);
    out << kTav << " " << kTav << " wide.db\n";
  }
  r = cli({"listsit", "-m", "db02.lnx"}, {{"ORVANE_BROKER", broker}, {"LC_ALL", "C"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_GT(out.size(), 1u);
  // The status column starts at one display column on every line, titles included.
  size_t title = out[0].find("STATUS");
  ASSERT_NE(title, std::string::npos) << out[0];
  size_t column = displayWidth(out[0].substr(0, title));
  int wideRows = 0;
  for (size_t i = 1; i < out.size(); ++i) {
    size_t status = out[i].rfind("  ");
    ASSERT_NE(status, std::string::npos) << out[i];
    EXPECT_EQ(displayWidth(out[i].substr(0, status + 2)), column) << out[i];
    for (const char* name : names) wideRows += out[i].find(name) != std::string::npos;
  }
  EXPECT_EQ(wideRows, static_cast<int>(sizeof names / sizeof *names));
}

// Memory running short in the host fails the statement: the module reports it and the
// program ends with the command's code, never an abort. The hub holds 300,000 situations
// distributed to one system, whose reply does not fit the limit.
TEST_F(CliTest, ShortMemoryEndsTheListingWithItsCode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not go with the address sanitizer";
#else
  std::string db = dir_ + "/big.db";
  std::string extra =
      readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql") +
      "\nWITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)\n"
      "INSERT INTO \"Z9SRV.TOBJACCL\" (OBJNAME, OBJCLASS, NODEL)\n"
      "SELECT printf('Big_Situation_%06d', i), '5140', 'web01.lnx' FROM n;\n";
  std::string error;
  ASSERT_EQ(HubAdmin_Create(db.c_str(), readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql").c_str(),
                            extra.c_str(), true, &error),
            0)
      << error;
  std::string broker = dir_ + "/big.txt";
  {
    std::ofstream out(broker);
    out << kTav << " " << kTav << " big.db\n";
  }
  std::map<std::string, std::string> env{{"ORVANE_BROKER", broker}};
  // Enough memory: every row.
  Result r = cli({"listsit", "-n", "-d", "|", "-m", "web01.lnx"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(lines(r.out).size(), 300000u);
  // From a limit that lets the listing through to ones that stop it at the hub's rows, the
  // reply or the table: all rows, or the failed-query message and its code.
  int failed = 0;
  for (const char* limit : {"150000", "110000", "80000", "60000", "45000"}) {
    SCOPED_TRACE(std::string("ulimit -v ") + limit);
    r = runIn({"/bin/sh", "-c", std::string("ulimit -v ") + limit +
                                    " && exec \"$0\" listsit -n -d '|' -m web01.lnx",
               kCli},
              env, "");
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    if (r.status == 0) {
      EXPECT_GT(lines(r.out).size(), 300000u);
      continue;
    }
    ++failed;
    EXPECT_TRUE(r.status == LISTSIT_QUERY_FAILED || r.status == LISTSIT_FAULT)
        << r.status << ": " << r.err;
    EXPECT_NE(r.err.find("KUISIT004E"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.size(), 0u);
  }
  EXPECT_GT(failed, 0);
#endif
}

TEST_F(CliTest, RowsThatCannotBeWrittenAreNoSuccess) {
  Result r = runIn({"/bin/sh", "-c", "exec \"$0\" listsit -n >/dev/full", kCli}, {}, "");
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_NE(r.err.find("orvane-cli: writing the rows failed"), std::string::npos) << r.err;
}

TEST_F(CliTest, ValidatingHubAuthorisesOnlyAGoodLogon) {
  // A copy of the hub with validation on and one user.
  std::string db = dir_ + "/secure.db";
  Result r = runIn({kHubTool, "init", db}, {}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  r = runIn({kHubTool, "user", "add", db, "alice"}, {}, "s3cret-pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = runIn({kHubTool, "set", db, "validation", "Y"}, {}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string broker = dir_ + "/secure-broker.txt";
  {
    std::ofstream out(broker);
    out << "SECURE " << kTav << " secure.db\n";
  }
  std::map<std::string, std::string> env = {{"ORVANE_BROKER", broker}};

  env["ORVANE_PASSWORD"] = "s3cret-pw";
  r = cli({"--user", "alice", "listsit", "-n"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());

  env["ORVANE_PASSWORD"] = "Bad-Pw-0815";
  r = cli({"--user", "alice", "listsit", "-n"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // One sentence says it: the command's message, with no trace line of the hub library.
  EXPECT_EQ(r.err.rfind("KUISIT001E: You are not authorised", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find("Bad-Pw-0815"), std::string::npos) << "the password must not be shown";

  r = cli({"--user", "mallory", "listsit", "-n"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("KUISIT001E: You are not authorised", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // No password and no terminal to ask on.
  env.erase("ORVANE_PASSWORD");
  r = cli({"--user", "alice", "listsit", "-n"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ORVANE_PASSWORD"), std::string::npos) << r.err;
}

TEST_F(CliTest, MissingMessageResourcesShowTheCodes) {
  Result r = cli({"listsit", "-t", "No Such Agent"}, {{"ORVANE_MESSAGES", dir_ + "/none"}});
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("kuisitUsg.xml not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("KUISIT003E"), std::string::npos) << r.err;
}

}  // namespace
