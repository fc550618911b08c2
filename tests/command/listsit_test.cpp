// The listsit command driven over its whole conversation by a test host: the host operations
// below are defined in this test program (exported), so the module calls them instead of its
// defaults, and they record what the module hands out.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "command/kuiaff.h"
#include "command/kuilistsit.h"
#include "command/kuireply.h"
#include "core/kshstatus.h"
#include "core/kshxmlxp.h"
#include "hosts/cli/clixml.h"

namespace {

// What the test host answers and what it has seen.
struct TestHost {
  int authorised = 1;
  int authorisationCalls = 0;
  std::vector<std::string> displayed;  // codes asked of Cli_DisplayMessage
  struct Output {
    std::vector<std::string> titles;
    int columns = 0;
    int hdr = -1;
    char delim = 'x';
    std::string resourceFile;
    std::vector<std::string> cells;
    int format = 0;
    int rowCount = 0;
  };
  std::vector<Output> outputs;
  // Lean: record nothing that allocates (for runs under a memory limit); only the row count
  // and the cells seen are counted.
  bool lean = false;
  int leanRowCount = -1;
  long leanCells = 0;
};

TestHost host;

}  // namespace

extern "C" int Cli_GetUserAuthorization(void) {
  ++host.authorisationCalls;
  return host.authorised;
}

extern "C" char* Cli_DisplayMessage(const char* code, int, const char* resourceFile,
                                    const char* const*, int, int returnText) {
  if (host.lean) {
    char* copy = new (std::nothrow) char[sizeof "Open"];
    if (copy) memcpy(copy, "Open", sizeof "Open");
    return copy;
  }
  EXPECT_STREQ(resourceFile, "kuisitUsg.xml");
  EXPECT_EQ(returnText, 1);
  host.displayed.push_back(code);
  std::string text = std::string("text of ") + code;
  char* copy = new char[text.size() + 1];
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

extern "C" int Cli_OutputResourceData(char*** titles, int columns, int hdr, char delim,
                                      const char* resourceFile, char*** cells, int format,
                                      int rowCount) {
  if (host.lean) {
    host.leanRowCount = rowCount;
    for (int i = 0; i < columns * rowCount; ++i) host.leanCells += (*cells)[i] != nullptr;
    return 0;
  }
  TestHost::Output out;
  for (int i = 0; i < columns; ++i) out.titles.push_back((*titles)[i]);
  out.columns = columns;
  out.hdr = hdr;
  out.delim = delim;
  out.resourceFile = resourceFile;
  for (int i = 0; i < columns * rowCount; ++i)
    out.cells.push_back((*cells)[i] ? (*cells)[i] : "<null>");
  out.format = format;
  out.rowCount = rowCount;
  host.outputs.push_back(out);
  return 0;
}

namespace {

const char kS1[] = "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC";
const char kS2[] = "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC WHERE AFFINITIES LIKE";
const char kS3[] = "SELECT NODE, THRUNODE, NODETYPE, AFFINITIES  FROM Z9SRV.INODESTS WHERE NODE=";
const char kS4[] = "SELECT  OBJNAME FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140' AND NODEL=";
const char kS5[] = "SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT (";

// A reply of plain values: <DATA><ROW><COL>value</COL>...</ROW>...</DATA>.
std::string reply(const std::vector<std::string>& columns,
                  const std::vector<std::vector<std::string>>& rows) {
  std::string xml = "<DATA>";
  for (const auto& row : rows) {
    xml += "<ROW>";
    for (size_t i = 0; i < columns.size(); ++i) {
      xml += "<" + columns[i] + ">" + (i < row.size() ? row[i] : "") + "</" + columns[i] + ">";
    }
    xml += "</ROW>";
  }
  return xml + "</DATA>";
}

// A reply as orvane-cli writes it, every value through its writer (null when one of them
// holds a NUL byte, which the writer refuses).
bool hostReply(const std::vector<std::string>& columns,
               const std::vector<std::vector<std::string>>& rows, std::string* xml) {
  *xml = "<DATA>";
  for (const auto& row : rows) {
    *xml += "<ROW>";
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string value = i < row.size() ? row[i] : "";
      std::string element(Cli_ElementRoom(columns[i].size(), value.size()), '\0');
      char* end = Cli_WriteElement(&element[0], columns[i].data(), columns[i].size(), value.data(),
                                   value.size());
      if (!end) return false;
      element.resize(static_cast<size_t>(end - element.data()));
      *xml += element;
    }
    *xml += "</ROW>";
  }
  *xml += "</DATA>";
  return true;
}

std::string nodeRow(const std::string& node, const std::string& thru, const std::string& type,
                    const std::string& affinity) {
  return reply({"NODE", "THRUNODE", "NODETYPE", "AFFINITIES"}, {{node, thru, type, affinity}});
}

// A selectable agent type of the tables: its name, its affinity string and its pattern.
struct KnownType {
  std::string name;
  std::string affinity;
};

KnownType knownType() {
  for (const AffinityTextRow* t = mapText; t->resourceId[0]; ++t) {
    if (!t->selectable) continue;
    for (const AffinityMapRow* m = ::map; m->name[0]; ++m) {
      if (m->id == t->id && getAffinity(m->affinity) && getAffinity(m->affinity) == t->typeName)
        return {t->typeName, m->affinity};
    }
  }
  return {};
}

// Affinity string of a second, different type name (for a row of another type).
std::string otherAffinity(const std::string& notThisName) {
  for (const AffinityMapRow* m = ::map; m->name[0]; ++m) {
    const char* name = getAffinity(m->affinity);
    if (name && notThisName != name) return m->affinity;
  }
  return std::string();
}

const char kUnknownAffinity[] = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";

// One command's conversation with the module, as a host holds it.
class Conversation {
 public:
  struct Step {
    int rc = -1;
    std::string text;        // buffer contents when the buffer pointer stays set
    bool bufferNull = false; // the module cleared the buffer pointer (rows output)
    char done = 'N';
    char query = 'N';
  };

  Step start(const std::vector<std::string>& args) {
    args_ = args;
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);
    continuation_ = 0;
    return call("", 0);
  }

  Step next(const std::string& replyText, int status = 0) {
    continuation_ = 1;
    return call(replyText, status);
  }

 private:
  Step call(const std::string& replyText, int status) {
    memset(buffer_, 0, sizeof buffer_);
    char* sqlText = buffer_;
    Step s;
    s.rc = listsit(static_cast<int>(args_.size()), argv_.data(), &sqlText, replyText.c_str(),
                   status, &continuation_, &s.done, &s.query);
    s.bufferNull = sqlText == nullptr;
    if (sqlText) s.text = buffer_;
    return s;
  }

  std::vector<std::string> args_;
  std::vector<char*> argv_;
  char buffer_[LISTSIT_SQL_TEXT_SIZE];
  int continuation_ = 0;
};

class ListsitTest : public ::testing::Test {
 protected:
  void SetUp() override { host = TestHost(); }

  // Runs a -m listing through its node lookups: `chain` lists the rows the hub answers for
  // each S3, in order. Returns the step after the last node reply (S4 expected).
  Conversation::Step lookUp(const std::string& system,
                            const std::vector<std::string>& chainReplies) {
    Conversation::Step s = conv.start({"listsit", "-m", system});
    EXPECT_EQ(s.text, std::string(kS3) + "'" + system + "'");
    for (const std::string& r : chainReplies) s = conv.next(r);
    return s;
  }

  Conversation conv;
};

TEST_F(ListsitTest, PlainListingOutputsTypeAndSituationName) {
  KnownType t = knownType();
  ASSERT_FALSE(t.name.empty());
  Conversation::Step s = conv.start({});
  EXPECT_EQ(s.text, kS1);
  EXPECT_EQ(s.query, 'Y');
  EXPECT_EQ(s.done, 'N');
  EXPECT_EQ(s.rc, 0);

  s = conv.next(reply({"AFFINITIES", "SITNAME"}, {{t.affinity, "Sit_One"},
                                                   {kUnknownAffinity, "Sit_Two"},
                                                   {"", "Sit_Three"}}));
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.done, 'Y');
  EXPECT_TRUE(s.bufferNull);
  ASSERT_EQ(host.outputs.size(), 1u);
  const TestHost::Output& out = host.outputs[0];
  EXPECT_EQ(out.titles, (std::vector<std::string>{"004U", "005U"}));
  EXPECT_EQ(out.columns, 2);
  EXPECT_EQ(out.hdr, 1);
  EXPECT_EQ(out.delim, '\0');
  EXPECT_EQ(out.resourceFile, "kuisitUsg.xml");
  EXPECT_EQ(out.format, 1);
  EXPECT_EQ(out.rowCount, 3);
  EXPECT_EQ(out.cells, (std::vector<std::string>{t.name, "Sit_One", "Generic Configuration",
                                                 "Sit_Two", "Generic Configuration",
                                                 "Sit_Three"}));
  EXPECT_EQ(host.authorisationCalls, 2);  // once at the end of every call
}

TEST_F(ListsitTest, HeaderAndDelimiterOptions) {
  struct Case {
    std::vector<std::string> args;
    int hdr;
    char delim;
  } cases[] = {
      {{}, 1, '\0'},
      {{"-n"}, 0, '\0'},
      {{"-N"}, 0, '\0'},
      {{"--NoHeader"}, 0, '\0'},
      {{"-d", ";"}, 1, ';'},
      {{"--delim", ",", "-d", "|"}, 1, '|'},
      {{"-n", "-d"}, 0, '\0'},  // a value option standing last is ignored
      {{"stray", "-D", ";"}, 1, ';'},
  };
  for (const Case& c : cases) {
    host = TestHost();
    Conversation::Step s = conv.start(c.args);
    EXPECT_EQ(s.text, kS1);
    s = conv.next(reply({"AFFINITIES", "SITNAME"}, {{"", "S"}}));
    ASSERT_EQ(host.outputs.size(), 1u);
    EXPECT_EQ(host.outputs[0].hdr, c.hdr) << c.args.size();
    EXPECT_EQ(host.outputs[0].delim, c.delim) << c.args.size();
  }
}

TEST_F(ListsitTest, ByTypeQueriesThePatternAndReportsEmptyResultWithTheType) {
  KnownType t = knownType();
  Conversation::Step s = conv.start({"listsit", "-t", t.name});
  EXPECT_EQ(s.text, std::string(kS2) + "'" + t.affinity.substr(0, 32) + "'");
  EXPECT_EQ(s.query, 'Y');
  EXPECT_EQ(s.done, 'N');

  s = conv.next(reply({"AFFINITIES", "SITNAME"}, {{t.affinity, "Sit_A"}}));
  ASSERT_EQ(host.outputs.size(), 1u);
  EXPECT_EQ(host.outputs[0].cells, (std::vector<std::string>{t.name, "Sit_A"}));

  conv.start({"--type", t.name});
  s = conv.next("<DATA></DATA>");
  EXPECT_EQ(s.text, "006E@S@1@" + t.name);
  EXPECT_EQ(s.rc, 9);
  EXPECT_EQ(s.done, 'Y');
}

TEST_F(ListsitTest, UnknownTypeIsReported) {
  Conversation::Step s = conv.start({"-t", "No Such Agent"});
  EXPECT_EQ(s.text, "003E@S@1@No Such Agent");
  EXPECT_EQ(s.rc, 9);
  EXPECT_EQ(s.done, 'Y');
  EXPECT_EQ(s.query, 'N');

  // Type names are matched exactly: the right name in other letter case is unknown.
  KnownType t = knownType();
  std::string lower = t.name;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower != t.name) {
    s = conv.start({"-t", lower});
    EXPECT_EQ(s.text, "003E@S@1@" + lower);
  }

  // A known type after an unknown one does not put a statement under a finished command.
  s = conv.start({"-t", "Bogus", "-t", t.name});
  EXPECT_EQ(s.text, "003E@S@1@Bogus");
  EXPECT_EQ(s.done, 'Y');
  EXPECT_EQ(s.query, 'N');
}

TEST_F(ListsitTest, ConflictingOptionsAreRefused) {
  KnownType t = knownType();
  const std::vector<std::string> cases[] = {
      {"-t", t.name, "-m", "SYS1"},
      {"-m", "SYS1", "--system", "SYS2"},
      {"-t", "Bogus", "-m", "SYS1"},
  };
  for (const auto& args : cases) {
    Conversation::Step s = conv.start(args);
    EXPECT_EQ(s.text, "002E@S");
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.done, 'Y');
  }
}

TEST_F(ListsitTest, UnauthorisedUserGetsTheMessageOnEveryCall) {
  host.authorised = 0;
  Conversation::Step s = conv.start({});
  EXPECT_EQ(s.text, "001E@S");
  EXPECT_EQ(s.rc, 2);
  EXPECT_EQ(s.done, 'Y');

  s = conv.start({"-m", "SYS1"});
  EXPECT_EQ(s.text, "001E@S");
  EXPECT_EQ(s.rc, 2);

  // Refused on a later call: that call ends with the message too.
  host.authorised = 1;
  conv.start({});
  host.authorised = 0;
  s = conv.next(reply({"AFFINITIES", "SITNAME"}, {{"", "S"}}));
  EXPECT_EQ(s.rc, 2);
  EXPECT_EQ(s.done, 'Y');
}

TEST_F(ListsitTest, FailedQueryIsReportedWithoutReadingTheReply) {
  conv.start({});
  Conversation::Step s = conv.next(reply({"AFFINITIES", "SITNAME"}, {{"", "S"}}), 1103);
  EXPECT_EQ(s.text, "004E@S");
  EXPECT_EQ(s.rc, 4);
  EXPECT_EQ(s.done, 'Y');
  EXPECT_TRUE(host.outputs.empty());
}

TEST_F(ListsitTest, NoRowsOrUnreadableReplyEndsWithNothingFound) {
  for (const std::string& r : {std::string("<DATA></DATA>"), std::string(""),
                               std::string("<DATA><ROW>"), std::string("not xml")}) {
    conv.start({});
    Conversation::Step s = conv.next(r);
    EXPECT_EQ(s.text, "006E@S@1@ ") << r;
    EXPECT_EQ(s.rc, 9);
    EXPECT_EQ(s.done, 'Y');
  }
  EXPECT_TRUE(host.outputs.empty());
}

TEST_F(ListsitTest, SystemListingFollowsTheThrunodeChain) {
  KnownType t = knownType();
  std::string serverAffinity = otherAffinity(t.name);
  struct Case {
    const char* what;
    std::vector<std::string> chain;  // node replies in order
    std::string server;
  } cases[] = {
      {"the system names a server", {nodeRow("SYS1", "SYS1", "", t.affinity)}, "SYS1"},
      {"reports straight to its server",
       {nodeRow("SYS1", "TEMS1", "M", t.affinity), nodeRow("TEMS1", "TEMS1", "", serverAffinity)},
       "TEMS1"},
      {"through one thrunode",
       {nodeRow("SYS1", "GW1", "M", t.affinity), nodeRow("GW1", "TEMS2", "M", serverAffinity),
        nodeRow("TEMS2", "TEMS2", "", serverAffinity)},
       "TEMS2"},
      {"through two thrunodes",
       {nodeRow("SYS1", "GW1", "M", t.affinity), nodeRow("GW1", "GW2", "M", serverAffinity),
        nodeRow("GW2", "TEMS3", "M", serverAffinity),
        nodeRow("TEMS3", "TEMS3", "", serverAffinity)},
       "TEMS3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = TestHost();
    Conversation::Step s = conv.start({"-m", "SYS1"});
    EXPECT_EQ(s.query, 'Y');
    for (size_t i = 0; i < c.chain.size(); ++i) {
      s = conv.next(c.chain[i]);
      EXPECT_EQ(s.query, 'Y');
      EXPECT_EQ(s.done, 'N');
      if (i + 1 < c.chain.size()) {
        // The next lookup asks for the node's thrunode.
        const std::string& row = c.chain[i];
        size_t from = row.find("<THRUNODE>") + strlen("<THRUNODE>");
        std::string thru = row.substr(from, row.find("</THRUNODE>") - from);
        EXPECT_EQ(s.text, std::string(kS3) + "'" + thru + "'");
      }
    }
    EXPECT_EQ(s.text, std::string(kS4) + "'SYS1'");

    s = conv.next(reply({"OBJNAME"}, {{"Sit_A"}, {"Sit_B"}}));
    EXPECT_EQ(s.text, std::string(kS5) + "'" + c.server + "')");
    EXPECT_EQ(s.query, 'Y');

    s = conv.next(reply({"SITNAME", "DELTASTAT"}, {{"Sit_A", "Y"}, {"Sit_B", "N"}}));
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.done, 'Y');
    EXPECT_TRUE(s.bufferNull);
    ASSERT_EQ(host.outputs.size(), 1u);
    const TestHost::Output& out = host.outputs[0];
    EXPECT_EQ(out.titles, (std::vector<std::string>{"004U", "005U", "006U"}));
    EXPECT_EQ(out.columns, 3);
    EXPECT_EQ(out.rowCount, 2);
    // The type is the one of the system named with -m, not of the nodes after it.
    EXPECT_EQ(out.cells, (std::vector<std::string>{t.name, "Sit_A", "text of 008U", t.name,
                                                   "Sit_B", "text of 007U"}));
  }
}

TEST_F(ListsitTest, SystemListingFailures) {
  // Unknown node.
  Conversation::Step s = lookUp("NOSUCH", {"<DATA></DATA>"});
  EXPECT_EQ(s.text, "005E@S@1@NOSUCH");
  EXPECT_EQ(s.rc, 9);
  EXPECT_EQ(s.done, 'Y');

  // A row without any of the four columns.
  s = lookUp("SYS1", {"<DATA><ROW><OTHER>x</OTHER></ROW></DATA>"});
  EXPECT_EQ(s.text, "005E@S@1@SYS1");
  EXPECT_EQ(s.rc, 9);

  // No situation distributed to the node.
  s = lookUp("SYS1", {nodeRow("SYS1", "TEMS1", "M", ""), nodeRow("TEMS1", "TEMS1", "", "")});
  s = conv.next("<DATA></DATA>");
  EXPECT_EQ(s.text, "006E@S@1@SYS1");
  EXPECT_EQ(s.rc, 9);
  EXPECT_EQ(s.done, 'Y');

  // A node that reports through itself: the chain never ends and is given up.
  s = conv.start({"-m", "LOOP"});
  int lookups = 0;
  while (s.done != 'Y' && lookups < 1000) {
    s = conv.next(nodeRow("LOOP", "LOOP", "M", ""));
    ++lookups;
  }
  EXPECT_EQ(s.text, "005E@S@1@LOOP");
  EXPECT_EQ(s.rc, 9);
  EXPECT_LT(lookups, 1000);
  EXPECT_TRUE(host.outputs.empty());
}

TEST_F(ListsitTest, SituationsBeginningWithZAreSkipped) {
  lookUp("SYS1", {nodeRow("SYS1", "TEMS1", "", "")});
  Conversation::Step s = conv.next(
      reply({"OBJNAME"}, {{"Sit_A"}, {"_Z_Hidden1"}, {"Sit_B"}, {"_ZHidden2"}, {"Sit_C"}}));
  EXPECT_EQ(s.query, 'Y');
  conv.next("<DATA></DATA>");
  ASSERT_EQ(host.outputs.size(), 1u);
  EXPECT_EQ(host.outputs[0].rowCount, 3);
  EXPECT_EQ(host.outputs[0].cells[1], "Sit_A");
  EXPECT_EQ(host.outputs[0].cells[4], "Sit_B");
  EXPECT_EQ(host.outputs[0].cells[7], "Sit_C");
  // With an empty status reply nothing is translated: the placeholder stays.
  EXPECT_EQ(host.outputs[0].cells[2], " ");
  EXPECT_TRUE(host.displayed.empty());

  // Only "_Z" situations: nothing to list.
  lookUp("SYS1", {nodeRow("SYS1", "TEMS1", "", "")});
  s = conv.next(reply({"OBJNAME"}, {{"_Z1"}, {"_Z2"}}));
  EXPECT_EQ(s.text, "006E@S@1@SYS1");
}

TEST_F(ListsitTest, StatusLettersBecomeTextsFirstMatchWins) {
  lookUp("SYS1", {nodeRow("SYS1", "TEMS1", "", kUnknownAffinity)});
  const char* sits[] = {"S_N", "S_Y", "S_L", "S_E", "S_X", "S_A", "S_missing", "S_dup",
                        "S_emptyfirst"};
  std::vector<std::vector<std::string>> objects;
  for (const char* s : sits) objects.push_back({s});
  conv.next(reply({"OBJNAME"}, objects));
  conv.next(reply({"SITNAME", "DELTASTAT"}, {{"S_N", "N"},
                                             {"S_Y", "Y"},
                                             {"S_L", "L"},
                                             {"S_E", "E"},
                                             {"S_X", "X"},
                                             {"S_A", "A"},
                                             {"S_dup", "Y"},
                                             {"S_dup", "N"},
                                             {"S_emptyfirst", ""},
                                             {"S_emptyfirst", "Y"},
                                             {"s_n", "Y"}}));
  ASSERT_EQ(host.outputs.size(), 1u);
  const TestHost::Output& out = host.outputs[0];
  ASSERT_EQ(out.rowCount, 9);
  std::vector<std::string> status;
  for (int r = 0; r < out.rowCount; ++r) {
    status.push_back(out.cells[r * 3 + 2]);
    EXPECT_EQ(out.cells[r * 3], "Generic Configuration");
  }
  EXPECT_EQ(status, (std::vector<std::string>{"text of 007U", "text of 008U", "text of 009U",
                                              "text of 010U", "text of 011U", "A",
                                              "text of 012U", "text of 008U", "text of 012U"}));
}

TEST_F(ListsitTest, SecondListingInTheSameModuleStartsFresh) {
  // A -m listing that completes, with -n and -d.
  Conversation::Step s = conv.start({"-n", "-d", ";", "-m", "SYS1"});
  s = conv.next(nodeRow("SYS1", "TEMS1", "", ""));
  s = conv.next(reply({"OBJNAME"}, {{"Sit_A"}}));
  s = conv.next(reply({"SITNAME", "DELTASTAT"}, {{"Sit_A", "Y"}}));
  ASSERT_EQ(host.outputs.size(), 1u);

  // Then a plain listing: S1, two columns, titles and no delimiter again.
  s = conv.start({});
  EXPECT_EQ(s.text, kS1);
  s = conv.next(reply({"AFFINITIES", "SITNAME"}, {{"", "Sit_P"}}));
  ASSERT_EQ(host.outputs.size(), 2u);
  EXPECT_EQ(host.outputs[1].columns, 2);
  EXPECT_EQ(host.outputs[1].hdr, 1);
  EXPECT_EQ(host.outputs[1].delim, '\0');
  EXPECT_EQ(host.outputs[1].cells, (std::vector<std::string>{"Generic Configuration", "Sit_P"}));

  // A -m listing whose lookup failed, then another -m listing of another system.
  lookUp("NOSUCH", {"<DATA></DATA>"});
  s = lookUp("SYS2", {nodeRow("SYS2", "TEMS2", "", "")});
  EXPECT_EQ(s.text, std::string(kS4) + "'SYS2'");
  s = conv.next(reply({"OBJNAME"}, {{"Sit_B"}}));
  EXPECT_EQ(s.text, std::string(kS5) + "'TEMS2')");
  s = conv.next(reply({"SITNAME", "DELTASTAT"}, {{"Sit_B", "X"}}));
  ASSERT_EQ(host.outputs.size(), 3u);
  EXPECT_EQ(host.outputs[2].cells,
            (std::vector<std::string>{"Generic Configuration", "Sit_B", "text of 011U"}));

  // A -t listing after it reports an empty result with its type, not the earlier system.
  KnownType t = knownType();
  conv.start({"-t", t.name});
  s = conv.next("<DATA></DATA>");
  EXPECT_EQ(s.text, "006E@S@1@" + t.name);
  conv.start({});
  s = conv.next("<DATA></DATA>");
  EXPECT_EQ(s.text, "006E@S@1@ ");
}

TEST_F(ListsitTest, SystemNameLongerThan31CharactersIsRefused) {
  std::string name31(31, 'S');
  Conversation::Step s = conv.start({"-m", name31});
  EXPECT_EQ(s.text, std::string(kS3) + "'" + name31 + "'");
  EXPECT_EQ(s.query, 'Y');

  std::string name32 = name31 + "X";
  s = conv.start({"-m", name32});
  EXPECT_EQ(s.text, "005E@S@1@" + name32);
  EXPECT_EQ(s.rc, 9);
  EXPECT_EQ(s.done, 'Y');
  EXPECT_EQ(s.query, 'N');

  // An empty name names no system: refused at once. Looked up, it would run the -m stages
  // with the table of a listing without -m (two cells a row) and print it as three a row.
  s = conv.start({"-m", ""});
  EXPECT_EQ(s.text, "005E@S@1@");
  EXPECT_EQ(s.rc, 9);
  EXPECT_EQ(s.done, 'Y');
  EXPECT_EQ(s.query, 'N');

  // A name far beyond the buffer: the message is cut, never the buffer overrun.
  std::string huge(5000, 'H');
  s = conv.start({"-m", huge});
  EXPECT_EQ(s.rc, 9);
  EXPECT_EQ(s.text.size(), static_cast<size_t>(LISTSIT_SQL_TEXT_SIZE - 1));
  EXPECT_EQ(s.text.compare(0, 9, "005E@S@1@"), 0);
}

TEST_F(ListsitTest, QuotesInValuesAreDoubled) {
  Conversation::Step s = conv.start({"-m", "O'Brien"});
  EXPECT_EQ(s.text, std::string(kS3) + "'O''Brien'");
  s = conv.next(nodeRow("O'Brien", "T'1", "M", ""));
  EXPECT_EQ(s.text, std::string(kS3) + "'T''1'");
  s = conv.next(nodeRow("T'1", "T'1", "", ""));
  EXPECT_EQ(s.text, std::string(kS4) + "'O''Brien'");
  s = conv.next(reply({"OBJNAME"}, {{"Sit_A"}}));
  EXPECT_EQ(s.text, std::string(kS5) + "'T''1')");

  s = conv.start({"-m", "a' OR 'x'='x"});
  EXPECT_EQ(s.text, std::string(kS3) + "'a'' OR ''x''=''x'");
}

TEST_F(ListsitTest, ReplyParsersReportLookupResults) {
  struct Case {
    const char* reply;
    int expected;
  } cases[] = {
      {"<DATA><ROW><NODE>N</NODE><THRUNODE>T</THRUNODE><NODETYPE>M</NODETYPE>"
       "<AFFINITIES>A</AFFINITIES></ROW></DATA>", 0},
      {"<DATA><ROW><OTHER>x</OTHER></ROW></DATA>", 1},
      {"<DATA></DATA>", 5},
      {"<DATA><ROW>", 5},
      {"", 5},
      {nullptr, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getTAVName(c.reply), c.expected) << (c.reply ? c.reply : "null");
  }
  std::string longServer = nodeRow("N", std::string(64, 'T'), "M", "");
  EXPECT_EQ(getTAVName(longServer.c_str()), 1);
  EXPECT_EQ(processResp(nullptr), 0);
}

TEST_F(ListsitTest, LargeListingsComplete) {
  const int n = 20000;
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < n; ++i) rows.push_back({kUnknownAffinity, "Sit_" + std::to_string(i)});
  conv.start({});
  Conversation::Step s = conv.next(reply({"AFFINITIES", "SITNAME"}, rows));
  EXPECT_TRUE(s.bufferNull);
  ASSERT_EQ(host.outputs.size(), 1u);
  EXPECT_EQ(host.outputs[0].rowCount, n);
  EXPECT_EQ(host.outputs[0].cells[2 * (n - 1) + 1], "Sit_" + std::to_string(n - 1));

  host = TestHost();
  lookUp("SYS1", {nodeRow("SYS1", "TEMS1", "", "")});
  std::vector<std::vector<std::string>> objects, status;
  for (int i = 0; i < n; ++i) {
    objects.push_back({"Sit_" + std::to_string(i)});
    // Status rows in the reverse order, so that each match lies far from its situation.
    status.push_back({"Sit_" + std::to_string(n - 1 - i), i % 2 ? "Y" : "N"});
  }
  conv.next(reply({"OBJNAME"}, objects));
  s = conv.next(reply({"SITNAME", "DELTASTAT"}, status));
  EXPECT_TRUE(s.bufferNull);
  ASSERT_EQ(host.outputs.size(), 1u);
  EXPECT_EQ(host.outputs[0].rowCount, n);
  EXPECT_EQ(host.outputs[0].cells[2], "text of 008U");  // Sit_0 is the last status row
  EXPECT_EQ(host.outputs[0].cells[3 * (n - 1) + 2], "text of 007U");
}

// The value as the statements write it: quoted, every quote doubled.
std::string sqlQuoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Random values made of the bytes replies have to carry: blanks of every kind alone, in runs
// and next to markup, markup, multi-byte characters, bytes that are no UTF-8 or no XML
// character, and NUL; half of them built from such pieces, half of random bytes.
std::string randomValue(std::mt19937& rng, size_t maxLength) {
  static const char* const kPieces[] = {
      " ",  "   ", "\t", "\n", "\r", "\r\n", " \t ", "&", "<", ">", "\"", "'", "]]>", "]",
      "a",  "Z9",  "_",  "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xE9", "\xFF",
      "\x01", "\x1F", "\x7F", "\xC3", "\xED\xA0\x80", "\xEF\xBF\xBE", "&#32;", "%", "@1@"};
  std::string value;
  if (rng() % 2) {
    size_t pieces = rng() % 8;
    for (size_t i = 0; i < pieces; ++i) value += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
    if (rng() % 16 == 0) value.insert(value.begin() + static_cast<long>(rng() % (value.size() + 1)), '\0');
  } else {
    size_t length = rng() % (maxLength + 1);
    for (size_t i = 0; i < length; ++i) value += static_cast<char>(rng() % 256);
  }
  if (value.size() > maxLength) value.resize(maxLength);
  return value;
}

// True when XML can carry the value as text: UTF-8 without control characters other than
// tab, line feed and carriage return (the host then must not fall back to hex).
bool isXmlText(const std::string& value) {
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    size_t n = cli_xml::characterLength(reinterpret_cast<const unsigned char*>(value.data()) + i,
                                        value.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST(ReplyValues, HostWriterAndModuleReaderAgreeOnRandomBytes) {
  std::mt19937 rng(20261224);
  for (int round = 0; round < 4000; ++round) {
    std::string value = randomValue(rng, 40);
    std::string xml;
    bool written = hostReply({"V"}, {{value}}, &xml);
    bool hasNul = value.find('\0') != std::string::npos;
    ASSERT_EQ(written, !hasNul) << testing::PrintToString(value);
    if (!written) continue;
    EXPECT_EQ(xml.find(KUI_ENCODING_ATTRIBUTE "=") == std::string::npos, isXmlText(value))
        << testing::PrintToString(value) << " as " << xml;

    KSH_XML doc;
    ASSERT_EQ(doc.parseMessage(xml.c_str(), static_cast<unsigned int>(xml.size())), 0) << xml;
    unsigned int count = 0;
    ASSERT_EQ(doc.getArray("ROW", &count), 0);
    KuiValueReader values;
    const char* text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(values.read(doc.getCurrentNode()->getFirstChild(), &text, &length)) << xml;
    EXPECT_EQ(std::string(text, length), value) << "written as " << xml;
  }
}

TEST(ReplyValues, MalformedHexValuesAreRefused) {
  struct Case {
    const char* element;
    bool readable;
    std::string value;
  } cases[] = {
      {"<V enc=\"hex\">67770a3031</V>", true, "gw\n01"},
      {"<V enc=\"hex\">C3A9E9</V>", true, "\xC3\xA9\xE9"},
      {"<V enc=\"hex\"></V>", true, ""},
      {"<V other=\"x\">plain</V>", true, "plain"},
      {"<V enc=\"hex\">677</V>", false, ""},
      {"<V enc=\"hex\">6g</V>", false, ""},
      {"<V enc=\"hex\">410041</V>", false, ""},  // a NUL byte
      {"<V enc=\"base64\">QQ==</V>", false, ""},
  };
  for (const Case& c : cases) {
    std::string xml = std::string("<ROW>") + c.element + "</ROW>";
    KSH_XML doc;
    ASSERT_EQ(doc.parseMessage(xml.c_str(), static_cast<unsigned int>(xml.size())), 0);
    KuiValueReader values;
    const char* text = nullptr;
    size_t length = 99;
    EXPECT_EQ(values.read(doc.getRootNode()->getFirstChild(), &text, &length), c.readable)
        << c.element;
    EXPECT_EQ(std::string(text, length), c.value) << c.element;
  }
}

TEST_F(ListsitTest, ValuesReachTheTableAndTheStatementsByteForByte) {
  std::mt19937 rng(4242);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name = randomValue(rng, 40);
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    names.push_back(name);
  }
  std::vector<std::vector<std::string>> rows;
  for (const std::string& name : names) rows.push_back({kUnknownAffinity, name});
  std::string xml;
  ASSERT_TRUE(hostReply({"AFFINITIES", "SITNAME"}, rows, &xml));
  conv.start({});
  conv.next(xml);
  ASSERT_EQ(host.outputs.size(), 1u);
  ASSERT_EQ(host.outputs[0].rowCount, static_cast<int>(names.size()));
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(host.outputs[0].cells[2 * i + 1], names[i]) << testing::PrintToString(names[i]);

  // A thrunode is addressed exactly as the hub names it, through the node lookups to the
  // status query: a line feed, a Latin-1 byte, blanks alone.
  std::vector<std::string> servers = {"gw\n01", "gw\xE9", "  ", "\t", "a & b", "x\r\ny"};
  for (int i = 0; i < 40; ++i) servers.push_back(randomValue(rng, 63));
  for (std::string server : servers) {
    server.erase(std::remove(server.begin(), server.end(), '\0'), server.end());
    if (server.empty()) continue;
    SCOPED_TRACE(testing::PrintToString(server));
    std::string first, second;
    ASSERT_TRUE(hostReply({"NODE", "THRUNODE", "NODETYPE", "AFFINITIES"},
                          {{"SYS1", server, "M", ""}}, &first));
    ASSERT_TRUE(hostReply({"NODE", "THRUNODE", "NODETYPE", "AFFINITIES"},
                          {{server, server, "", ""}}, &second));
    Conversation::Step s = conv.start({"-m", "SYS1"});
    s = conv.next(first);
    EXPECT_EQ(s.text, std::string(kS3) + sqlQuoted(server));
    s = conv.next(second);
    EXPECT_EQ(s.text, std::string(kS4) + "'SYS1'");
    s = conv.next(reply({"OBJNAME"}, {{"Sit_A"}}));
    EXPECT_EQ(s.text, std::string(kS5) + sqlQuoted(server) + ")");
  }
}

TEST_F(ListsitTest, FailedStatementEndsEveryKindOfListing) {
  KnownType t = knownType();
  const std::string node = nodeRow("SYS1", "TEMS1", "", t.affinity);
  const std::string objects = reply({"OBJNAME"}, {{"Sit_A"}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> before;  // replies of the statements that succeed first
  } cases[] = {
      {"plain listing", {}, {}},
      {"listing by type", {"-t", t.name}, {}},
      {"node lookup", {"-m", "SYS1"}, {}},
      {"second node lookup", {"-m", "SYS1"}, {nodeRow("SYS1", "TEMS1", "M", "")}},
      {"distributed situations", {"-m", "SYS1"}, {node}},
      {"status query", {"-m", "SYS1"}, {node, objects}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = TestHost();
    Conversation::Step s = conv.start(c.args);
    for (const std::string& r : c.before) s = conv.next(r);
    ASSERT_EQ(s.query, 'Y');
    // The host could not run the statement (or hold its rows): whatever it hands over.
    s = conv.next(objects, 7);
    EXPECT_EQ(s.text, "004E@S");
    EXPECT_EQ(s.rc, LISTSIT_QUERY_FAILED);
    EXPECT_EQ(s.done, 'Y');
    EXPECT_TRUE(host.outputs.empty());
  }
}

TEST_F(ListsitTest, LongInsertsAreCutAtACharacterBoundary) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
    std::string character;
  } cases[] = {
      {{"-m", ""}, "005E@S@1@", "\xC3\xA9"},
      {{"-m", ""}, "005E@S@1@", "\xE6\x97\xA5"},
      {{"-m", ""}, "005E@S@1@", "\xF0\x9F\x98\x80"},
      {{"-t", ""}, "003E@S@1@", "\xE6\x97\xA5"},
  };
  for (Case& c : cases) {
    std::string insert;
    while (insert.size() < 3 * LISTSIT_SQL_TEXT_SIZE) insert += c.character;
    // Every shift of the insert against the end of the buffer.
    for (size_t shift = 0; shift < 4; ++shift) {
      c.args[1] = std::string(shift, 'x') + insert;
      Conversation::Step s = conv.start(c.args);
      EXPECT_EQ(s.rc, LISTSIT_NOT_FOUND);
      ASSERT_EQ(s.text.compare(0, c.prefix.size(), c.prefix), 0) << s.text.substr(0, 16);
      std::string shown = s.text.substr(c.prefix.size());
      EXPECT_LE(s.text.size(), static_cast<size_t>(LISTSIT_SQL_TEXT_SIZE - 1));
      EXPECT_GT(s.text.size(), static_cast<size_t>(LISTSIT_SQL_TEXT_SIZE - 1 - c.character.size()));
      EXPECT_EQ(c.args[1].compare(0, shown.size(), shown), 0);
      EXPECT_EQ((shown.size() - shift) % c.character.size(), 0u) << "cut inside a character";
    }
  }
}

// An address-space limit does not go with the address sanitizer, which maps its shadow memory
// up front: the runs under a limit are left out of such builds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Runs one listing in a child process whose address space may grow by `extraBytes` at most,
// with replies made before the limit. The child writes what the listing ended with: the
// return code, the buffer text (or "rows") and the rows output.
struct LimitedRun {
  int rc = -1;
  std::string end;
  int rows = -1;
  bool crashed = false;
};

LimitedRun runUnderLimit(const std::vector<std::string>& args,
                         const std::vector<std::string>& replies, size_t extraBytes) {
  int fds[2];
  LimitedRun result;
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    host = TestHost();
    host.lean = true;
    Conversation conv;
    Conversation::Step s = conv.start(args);
    // Large blocks come from fresh mappings, which the limit governs, rather than from heap
    // the replies left free.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    malloc_trim(0);
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(3);
    fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extraBytes;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    for (const std::string& r : replies) {
      if (s.done == 'Y') break;
      s = conv.next(r);
    }
    char line[128];
    int n = snprintf(line, sizeof line, "%d %d %.60s", s.rc, host.leanRowCount,
                     s.bufferNull ? "rows" : s.text.c_str());
    if (write(fds[1], line, static_cast<size_t>(n)) != n) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  char line[128] = {0};
  ssize_t got = read(fds[0], line, sizeof line - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.crashed = !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0;
  char text[100] = {0};
  if (!result.crashed && sscanf(line, "%d %d %99s", &result.rc, &result.rows, text) >= 2)
    result.end = text;
  return result;
}

TEST(ListsitMemory, ShortMemoryEndsEveryListingAlike) {
  const int n = 20000;
  std::vector<std::vector<std::string>> situations, objects, status;
  for (int i = 0; i < n; ++i) {
    std::string name = "Situation_with_a_longer_name_" + std::to_string(i);
    situations.push_back({kUnknownAffinity, name});
    objects.push_back({name});
    status.push_back({name, "Y"});
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> replies;
  } cases[] = {
      {"plain listing", {}, {reply({"AFFINITIES", "SITNAME"}, situations)}},
      {"listing by system",
       {"-m", "SYS1"},
       {nodeRow("SYS1", "TEMS1", "", ""), reply({"OBJNAME"}, objects),
        reply({"SITNAME", "DELTASTAT"}, status)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // From too little memory for anything to enough for everything: each run either lists
    // every row or ends with the failed-query message and the fault code, never another
    // message or an abort.
    int listed = 0, failed = 0;
    for (size_t extra = 0; extra <= 24u << 20; extra += 256u << 10) {
      LimitedRun r = runUnderLimit(c.args, c.replies, extra);
      ASSERT_FALSE(r.crashed) << "with " << extra << " bytes more";
      if (r.rc == LISTSIT_OK) {
        EXPECT_EQ(r.end, "rows");
        EXPECT_EQ(r.rows, n);
        ++listed;
      } else {
        EXPECT_EQ(r.rc, LISTSIT_FAULT) << "with " << extra << " bytes more: " << r.end;
        EXPECT_EQ(r.end, "004E@S") << "with " << extra << " bytes more";
        ++failed;
      }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(listed, 0);
  }
}

#endif  // !__SANITIZE_ADDRESS__

}  // namespace

namespace {

// The arguments the command ignores, as the host warns about them: by position, with the
// reason, under the rules the first call reads its options by.
TEST(ListsitIgnored, NamesEachArgumentTheOptionsLeaveUnused) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ignored;  // "position:reason"
  };
  const Case cases[] = {
      {{}, {}},
      {{"-n", "-d", ";", "-t", "Linux OS"}, {}},
      {{"-N", "--DELIM", ";", "--type", "Linux OS"}, {}},  // options ignore case
      {{"foo"}, {"0:not an option of listsit"}},
      {{"-t"}, {"0:needs a value and stands last"}},
      {{"-n", "-m"}, {"1:needs a value and stands last"}},
      {{"-t", ""}, {}},  // an empty type is the command's to refuse (KUISIT003E)
      {{"-d", ""}, {"0:has an empty value: the columns stay aligned"}},
      {{"-d", "x", "-d", "y"}, {"0:is overridden by a later -d"}},
      {{"-t", "A", "-t", "B"}, {"2:comes after another -t: only the first counts"}},
      {{"-d", "-n"}, {}},  // "-n" is the delimiter's value and an option too
      {{"--bogus", "x", "-m", "web01.lnx", "y"},
       {"0:not an option of listsit", "1:not an option of listsit", "4:not an option of listsit"}},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    std::string shown;
    for (const std::string& a : c.args) {
      argv.push_back(const_cast<char*>(a.c_str()));
      shown += "[" + a + "] ";
    }
    std::vector<std::string> got;
    auto note = [](int position, const char* reason, void* context) {
      static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(position) + ":" +
                                                                 reason);
    };
    int n = listsitIgnored(static_cast<int>(argv.size()), argv.data(), note, &got);
    EXPECT_EQ(got, c.ignored) << shown;
    EXPECT_EQ(n, static_cast<int>(c.ignored.size())) << shown;
    EXPECT_EQ(listsitIgnored(static_cast<int>(argv.size()), argv.data(), nullptr, nullptr), n);
  }
}

}  // namespace
