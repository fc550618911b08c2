// orvane-cli run as a program against a sample hub made by orvane-hub in a temporary folder:
// every listing kind, the output forms, logon validation and the error paths, with the
// printed rows checked against the hub's own tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command/kuiaff.h"
#include "platform/sql/hubadmin.h"

namespace {

const std::string kCli = ORVANE_BINARY_DIR "/orvane-cli";
const std::string kHubTool = ORVANE_BINARY_DIR "/orvane-hub";
const char kTav[] = "HUB_ORVANE";

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// Situation names carry every kind of byte the reply has to escape or replace, at the start,
// inside and at the end of a value, in values shorter and longer than eight bytes.
TEST_F(CliTest, NamesWithMarkupAndMultiByteTextComeThroughUnchanged) {
  struct Case {
    const char* stored;
    const char* printed;
  } cases[] = {
      {"&", "&"},
      {"<Sit>", "<Sit>"},
      {"A&B<C>D\"E'F_long_enough", "A&B<C>D\"E'F_long_enough"},
      {"Plain_name_of_many_bytes&", "Plain_name_of_many_bytes&"},
      {"'quoted'_\"twice\"", "'quoted'_\"twice\""},
      {"Caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC_\xF0\x9F\x98\x80_ok",
       "Caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC_\xF0\x9F\x98\x80_ok"},
      {"Ctl\x01inside_a_long_name", "Ctl?inside_a_long_name"},
      {"Bad\xFF" "byte_in_a_long_name", "Bad?byte_in_a_long_name"},
      {"Blanks  between  words", "Blanks  between  words"},
      // Blanks between markup characters, and blanks before a ']', keep their place.
      {"'q' \"t\"", "'q' \"t\""},
      {"a & < b", "a & < b"},
      {" ]x & <", " ]x & <"},
      {"end ]]> & <", "end ]]> & <"},
  };
  std::string db = dir_ + "/markup.db";
  Result r = runIn({kHubTool, "init", "--empty", db}, {}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    std::string name;
    for (const char* p = c.stored; *p; ++p) name += *p == '\'' ? "''" : std::string(1, *p);
    r = runIn({kHubTool, "sql", db,
               "INSERT INTO Z9SRV.TSITDESC (SITNAME, AFFINITIES) VALUES ('" + name +
                   "', '00000W0000000000000000000000000000000000000')"},
              {}, "");
    ASSERT_EQ(r.status, 0) << c.stored << ": " << r.err;
    expected.push_back(std::string(getAffinity("00000W0000000000000000000000000000000000000")) +
                       "|" + c.printed);
  }
  {
    std::ofstream broker(dir_ + "/markup.txt");
    broker << "MARKUP MARKUP markup.db\n";
  }
  std::map<std::string, std::string> env{{"ORVANE_BROKER", dir_ + "/markup.txt"}};
  r = cli({"listsit", "-n", "-d", "|"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  std::sort(out.begin(), out.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out, expected);

  // Aligned, the names start in one column after the widest type name.
  r = cli({"listsit", "-n"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  out = lines(r.out);
  ASSERT_EQ(out.size(), expected.size());
  std::string type = getAffinity("00000W0000000000000000000000000000000000000");
  for (const std::string& line : out) EXPECT_EQ(line.rfind(type + "  ", 0), 0u) << line;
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
      {{"listsit", "-m", "nosuch:XX"}, 9, "KUISIT005E: The managed system \"nosuch:XX\""},
      {{"listsit", "-m", "web01.log"}, 9, "KUISIT006E: No situations found for \"web01.log\""},
      {{"listsit", "-m", std::string(32, 'a')}, 9, "KUISIT005E"},
      {{"listsit", "-m", "web01.lnx", "-m", "db02.lnx"}, 1, "KUISIT002E"},
      {{"--hub", "NOSUCHHUB", "listsit"}, 4, "orvane-cli: hub \"NOSUCHHUB\" is not in"},
      {{"listsit", "--bogus"}, 1, "orvane-cli: unknown argument \"--bogus\""},
      {{"listsit", "-t"}, 1, "orvane-cli: option -t needs a value"},
      {{"listsit", "-d", "ab"}, 1, "orvane-cli: the delimiter"},
      {{"list"}, 1, "orvane-cli: unknown command"},
      {{}, 1, "orvane-cli: no command given"},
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
  EXPECT_NE(r.err.find("KUISIT001E: You are not authorised"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Bad-Pw-0815"), std::string::npos) << "the password must not be shown";

  r = cli({"--user", "mallory", "listsit", "-n"}, env);
  EXPECT_EQ(r.status, 2);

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
