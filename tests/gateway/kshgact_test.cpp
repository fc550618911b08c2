// Tests of the GET actions over an in-memory exchange against real embedded hubs: the action
// table, the query actions through the request engine, the hub login, the run-time hub
// additions and removals with the administration-client rule, and hostile query strings.
#include "gateway/kshgact.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/kshcat.h"
#include "engine/kshreq.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "platform/trace/trace.h"
#include "runtime/kshssrv.h"
#include "runtime/kshstrt.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"
#include "tests/support/checked_exchange.h"

namespace {

// Used twice, and the two uses must agree: folder() exports this pair as the gateway's own SQL
// logon, and createHubs() adds the same pair as a user of secure.db.
constexpr const char* kGatewayUser = "gateway";
constexpr const char* kGatewayPassword = "gw-pass-1";
// The two names are keys of the broker file that createHubs() writes: kTav leads to sample.db,
// kSecureTav to secure.db.
constexpr const char* kTav = "ORVGET";
constexpr const char* kSecureTav = "ORVGETSEC";
constexpr const char* kOperator = "OPERATOR1";
constexpr const char* kOperatorPassword = "op-pass-1";

// Content of hubs.htm, the path a GetExchange asks for by default. A login or hub change that
// succeeds answers with the requested file, so tests compare the body with this text.
const char kHubsPage[] = "<HTML><BODY>hub list page</BODY></HTML>\n";
// Initial hub list, with three HUB blocks that delhub numbers from 1. Tests compare the file byte
// for byte, so the blank lines between blocks count: a removal must leave exactly the text that
// DeleteHubRemovesTheNumberedBlocks expects.
const char kTwoHubs[] =
    "<ENTERPRISE>\n"
    "<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Alias>soap</Alias>\n</HUB>\n"
    "\n"
    "<HUB>\n<TAV_Name>RELAY_EAST</TAV_Name>\n<Alias>east</Alias>\n</HUB>\n"
    "\n"
    "<HUB>\n<TAV_Name>RELAY_WEST</TAV_Name>\n<Alias>west</Alias>\n</HUB>\n"
    "</ENTERPRISE>\n";

using testsupport::readFile;

using testsupport::writeFile;

// Lets the cleanup find out whether the folder exists without calling folder(), which would create
// it.
bool folderMade = false;

// The process's folder: hub databases, the broker file and the file directory HTML/. The
// settings are made before the first lookup, logon and catalog load of the process.
const std::string& folder() {
  // The initializer of a function-local static runs once, even when threads call together, so
  // later calls return the same path and leave the environment alone.
  static const std::string dir = [] {
    folderMade = true;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvane-gettest-XXXXXX";
    const char* made = mkdtemp(pattern);
    // When no folder can be made, the tests work directly in /tmp. FolderCleanup compares against
    // this value so that it never removes /tmp itself.
    std::string d = made != nullptr ? made : "/tmp";
    setenv("ORVANE_BROKER", (d + "/broker").c_str(), 1);
    setenv("ORVANE_SQL_USER", kGatewayUser, 1);
    setenv("ORVANE_SQL_PASSWORD", kGatewayPassword, 1);
    setenv("ORVANE_SQL_BUSY_TIMEOUT", "3000", 1);
    setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
    setenv("KSH_DIRECTORY", (d + "/HTML").c_str(), 1);
    setenv("KDH_PORT", "0", 1);
    // Values inherited from the calling shell are dropped; a KSH_ADMIN_CLIENTS set there would
    // change which clients may add and delete hubs.
    unsetenv("KSH_HUB_FILE");
    unsetenv("KSH_ADMIN_CLIENTS");
    mkdir((d + "/HTML").c_str(), 0700);
    return d;
  }();
  return dir;
}

// Runs once after the last test. folderMade is tested first because folder() would otherwise
// create a folder just to delete it, for example in a run filtered down to AdminClient. Googletest
// owns the registered object and deletes it.
class FolderCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // The overload with an error code does not throw, so a leftover that cannot be removed does
    // not end the test program.
    std::error_code ignored;
    if (folderMade && folder() != "/tmp") std::filesystem::remove_all(folder(), ignored);
  }
};
::testing::Environment* const cleanup = ::testing::AddGlobalTestEnvironment(new FolderCleanup);

// The sample hub plus TEST.NOTES, a table the query actions may write; and a copy of it that
// validates logons, with the gateway's user and one operator.
void createHubs() {
  // The databases are built once per process and shared by the tests, which is why SetUp empties
  // TEST.NOTES each time. The flag is set before the work, so a failed creation is not tried again
  // by the next test.
  static bool done = false;
  if (done) return;
  done = true;
  // The width of NOTEKEY matters later: HugeValuesAreAnsweredAndNothingBreaks expects a stored key
  // of at most 24 characters.
  std::string schema = readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql") +
                       "\nCREATE TABLE \"TEST.NOTES\" (NOTEKEY CHAR(24), NOTETEXT VARCHAR(64));\n";
  std::string data = readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql");
  std::string error;
  // Both files start with the same tables and rows. Only the property and the users added to
  // secure.db below tell them apart, so a different result on the two hubs comes from logon
  // validation.
  for (const char* name : {"sample.db", "secure.db"}) {
    std::string file = folder() + "/" + name;
    ASSERT_EQ(HubAdmin_Create(file.c_str(), schema.c_str(), data.c_str(), true, &error), 0) << error;
  }
  std::string secure = folder() + "/secure.db";
  ASSERT_EQ(HubAdmin_SetProperty(secure.c_str(), "VALIDATION", "Y", &error), 0) << error;
  ASSERT_EQ(HubAdmin_AddUser(secure.c_str(), kGatewayUser, kGatewayPassword, &error), 0) << error;
  ASSERT_EQ(HubAdmin_AddUser(secure.c_str(), kOperator, kOperatorPassword, &error), 0) << error;
  // Each line gives a name, the hub and a database file without a folder; the database files lie
  // next to the broker file.
  writeFile(folder() + "/broker", std::string(kTav) + " HUB_ORVANE sample.db\n" + kSecureTav +
                                      " HUB_ORVANE secure.db\n");

  // The catalog's description of TEST.NOTES.
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  ASSERT_NE(catalog, nullptr);
  // AddTable is reached only if the catalog does not yet describe the table, so no second
  // description is added.
  if (catalog->GetTable("TEST.NOTES") == nullptr) {
    WSQL_Table* table = new WSQL_Table("TEST.NOTES", "Test_Notes", "test");
    const char* const cols[][2] = {{"NOTEKEY", "Note_Key"}, {"NOTETEXT", "Note_Text"}};
    for (const auto& c : cols) {
      WSQL_Column* column = new WSQL_Column(c[0], c[1], false);
      column->SetType(452);
      table->AppendColumn(column);
    }
    ASSERT_EQ(catalog->AddTable(table), 0);
  }
}

// Reads or changes a database file directly, past the gateway, so a test can check an action's
// effect without relying on the code under test. It returns a value, so it uses EXPECT: after a
// failed statement the caller goes on with whatever rows are there.
std::vector<std::vector<std::string>> query(const std::string& sql, const char* db = "sample.db") {
  HubAdmin_Result result;
  std::string error;
  std::string file = folder() + "/" + db;
  EXPECT_EQ(HubAdmin_Query(file.c_str(), sql.c_str(), &result, &error), 0) << sql << ": " << error;
  return result.rows;
}

// A GET exchange in memory: what the action writes is kept with its status and media type.
class GetExchange : public testsupport::CheckedExchange {
 public:
  // The defaults suit most tests: a loopback client, which may add and delete hubs, and the path
  // of the page that kHubsPage holds. The base class takes the path before the client, the reverse
  // of the order here.
  explicit GetExchange(std::string query, std::string client = "127.0.0.1:5000",
                       std::string path = "/orvget/hubs.htm")
      : testsupport::CheckedExchange("GET", std::move(query), std::move(path), std::move(client)) {}
  // The start error page, which answers with the status of its cause (never 200).
  bool failedToStart() const {
    // Both parts are needed: the text alone would also accept an error page sent with a success
    // status.
    return status != HTTP_STATUS_NORMAL && has("Unable to start request.");
  }
};

using testsupport::EnvGuard;

// Trace of the whole process into a file while the object lives.
class TraceFile {
 public:
  // Each object gets a file of its own (trace1.log, trace2.log and so on), so lines from an
  // earlier trace cannot satisfy a later check. The file is chosen before the settings are
  // switched on, so the wanted lines go there.
  explicit TraceFile(const char* settings) {
    static int serial = 0;
    path_ = folder() + "/trace" + std::to_string(++serial) + ".log";
    Trace_SetFile(path_.c_str());
    Trace_Configure(settings);
  }
  // Undoes the constructor in reverse order. The level goes back to "error", not to the "none"
  // that SetUp chose, so the rest of that test traces errors again.
  ~TraceFile() {
    Trace_Configure("error");
    Trace_SetFile(nullptr);
  }
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
};

// Fixture around two hub objects, one per database. The folder, databases and catalog entry last
// for the whole process; the hub objects, the engine, the two files in HTML and the rows of
// TEST.NOTES are renewed for each test.
class GetActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: it sets the environment that the following calls work with.
    folder();
    createHubs();
    ASSERT_EQ(WSQL_InitFileDirectory(), 0);
    ASSERT_EQ(WSQL_Request::initialize(), 0);
    hub.reset(new WSQL_Hub(kTav, "orvget", "orvget", nullptr));
    secureHub.reset(new WSQL_Hub(kSecureTav, "orvget", "orvsec", nullptr));
    // Written anew for each test because addhub and delhub rewrite the hub list, and several tests
    // compare it with kTwoHubs.
    writeFile(html("hubs.htm"), kHubsPage);
    writeFile(html("kshxhubs.xml"), kTwoHubs);
    query("DELETE FROM TEST.NOTES");
    query("DELETE FROM TEST.NOTES", "secure.db");
    Trace_Configure("none");  // the refusals provoked here are expected
  }
  void TearDown() override {
    // Hubs added at run time have threads of their own, so they are stopped and joined before the
    // engine is terminated and the fixture's hubs go away.
    stopAddedHubs();
    Trace_Configure("error");
    WSQL_Request::terminate();
    hub.reset();
    secureHub.reset();
  }

  static std::string html(const char* name) { return folder() + "/HTML/" + name; }

  // Runs a GET action as the service routing does.
  std::unique_ptr<GetExchange> run(const std::string& q, const std::string& client = "127.0.0.1:5000",
                                   WSQL_Hub* on = nullptr) {
    // The exchange is returned for refusals too, so a test can look at the error page; the status
    // of the call goes to lastStatus. Without a third argument the action runs on the hub that
    // does not validate logons, so tests of credentials must pass secureHub.
    std::unique_ptr<GetExchange> exchange(new GetExchange(q, client));
    lastStatus = WSQL_ParseRequest(exchange.get(), on != nullptr ? on : hub.get());
    return exchange;
  }

  // Stops, joins and deletes the hubs a test added.
  static void stopAddedHubs() {
    if (WSQL_HubListCount() == 0) return;
    // The stop comes before the joins, which wait for threads that would otherwise keep serving.
    WSQL_KDH_StopServer();
    // The predicate accepts any hub, so each pass takes one that is left and the loop ends when
    // the list is empty. A hub is joined, then taken off the list, then deleted: the list never
    // holds a deleted hub, and no thread outlives its hub.
    while (WSQL_Hub* added = WSQL_HubListFind([](WSQL_Hub*) { return true; })) {
      WSQL_KDH_JoinThread(added);
      WSQL_HubListRemove(added);
      delete added;
    }
    // The stop names no hub and so concerns the whole process; it is reset so that a later test
    // can add hubs again.
    WSQL_KDH_ResetStop();
  }

  std::unique_ptr<WSQL_Hub> hub;
  std::unique_ptr<WSQL_Hub> secureHub;
  // Meaningful only after run(): -1 is also a real result, as DeleteHubWithoutAHubListFileSaysSo
  // shows.
  int lastStatus = -1;
};

// --- The action table ---

TEST_F(GetActionTest, UnknownOrMissingActionsGetTheError400Page) {
  // Name and value must match exactly: "actionx" and "action2" are not the action item, and
  // "START" is not "start".
  for (const char* q : {"action=bogus", "action=", "action", "actionx=start&table=OLNX.CPUUSE",
                        "action=START&table=OLNX.CPUUSE", "action=%3Cscript%3Ealert(1)%3C/script%3E",
                        "table=OLNX.CPUUSE&action2=start"}) {
    SCOPED_TRACE(q);
    auto e = run(q);
    // Status 0 although the page says 400: the request counts as handled once this page is
    // written. A login with a missing item returns 1 instead.
    EXPECT_EQ(lastStatus, 0);
    EXPECT_EQ(e->status, HTTP_STATUS_BAD_REQUEST);
    EXPECT_EQ(e->media, HTTP_MEDIA_HTML);
    // Comparing the whole body also proves that the unknown action, such as the script text above,
    // is not repeated in the page.
    EXPECT_EQ(e->body,
              "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in "
              "query string.</P></BODY></HTML>");
  }
}

TEST_F(GetActionTest, EveryQueryActionReachesTheEngine) {
  // update is accepted here (only the SOAP entry refuses it); without values it builds no
  // statement, which the engine reports.
  for (const char* action : {"start", "insert", "delete", "update", "events"}) {
    SCOPED_TRACE(action);
    auto e = run(std::string("action=") + action + "&table=TEST.NOTES&filter=NOTEKEY;EQ;k1");
    EXPECT_FALSE(e->has("Invalid or missing action")) << e->body;
    // Only update is expected to fail: insert takes its values from the filter items, while update
    // finds none in the same query.
    if (std::string(action) == "update") {
      EXPECT_TRUE(e->failedToStart()) << e->body;
      EXPECT_EQ(e->status, HTTP_STATUS_BAD_REQUEST);  // the request's fault, and it says so
      EXPECT_TRUE(e->has("No values to update")) << e->body;
    } else {
      EXPECT_TRUE(e->has("<REQUEST ")) << e->body;
    }
  }
}

// --- Query actions ---

TEST_F(GetActionTest, StartAnswersTheRowsOfTheTargetWithTheParameters) {
  // The targets item selects the system and each column item adds one column. The checks below
  // need web01.lnx in the answer and orvhub.lnx, another target used in this suite, left out.
  auto e = run("action=start&table=OLNX.CPUUSE&targets=web01.lnx&column=ORIGINNODE&column=CPU"
               "&xsl=rows.xsl");
  ASSERT_EQ(lastStatus, 0) << e->body;
  EXPECT_EQ(e->media, HTTP_MEDIA_XML);
  EXPECT_TRUE(e->has("<?xml-stylesheet")) << e->body;
  EXPECT_TRUE(e->has("rows.xsl")) << e->body;
  EXPECT_TRUE(e->has("<PARMS>\n<action>start</action><table>OLNX.CPUUSE</table>"
                     "<targets>web01.lnx</targets>"))
      << e->body;
  EXPECT_TRUE(e->has("web01.lnx")) << e->body;
  EXPECT_FALSE(e->has("orvhub.lnx")) << e->body;
  EXPECT_TRUE(e->has("</TABLE>\n</REQUEST>\n")) << e->body;
}

TEST_F(GetActionTest, InsertAndDeleteChangeTheHubTable) {
  // For an insert, each filter item supplies one column: NOTEKEY;EQ;k1 stores k1 in NOTEKEY. A
  // number after the key ("filter2") is accepted, and "+" is decoded to a space, so "first+note"
  // is stored as "first note".
  auto ins = run("action=insert&table=TEST.NOTES&filter=NOTEKEY;EQ;k1&filter2=NOTETEXT;EQ;first+note");
  ASSERT_EQ(lastStatus, 0) << ins->body;
  // The split pieces are copies: the echoed item is what the client sent.
  EXPECT_TRUE(ins->has("<filter>NOTEKEY;EQ;k1</filter>")) << ins->body;
  EXPECT_EQ(query("SELECT NOTEKEY, NOTETEXT FROM TEST.NOTES"),
            (std::vector<std::vector<std::string>>{{"k1", "first note"}}));

  auto get = run("action=start&table=TEST.NOTES&filter=NOTEKEY;EQ;k1");
  ASSERT_EQ(lastStatus, 0) << get->body;
  EXPECT_TRUE(get->has("first note")) << get->body;

  // The key is in upper case here: item names match in any case, unlike the value of action.
  auto del = run("action=delete&table=TEST.NOTES&FILTER=NOTEKEY;EQ;k1");
  ASSERT_EQ(lastStatus, 0) << del->body;
  EXPECT_TRUE(query("SELECT NOTEKEY FROM TEST.NOTES").empty());
}

TEST_F(GetActionTest, MalformedQueriesAreRefusedWithTheStartErrorPage) {
  // Items of targets, parma and name share one limit. The first long query has 5 targets, 5 parma
  // and 1 more targets, which makes 11; the second replaces the last one with a name and also
  // reaches 11. A filter needs three parts, name;operator;value, so "CPU;1" is one short.
  struct Case {
    const char* what;
    std::string query;
  } cases[] = {
      {"no table", "action=start&targets=web01.lnx"},
      {"unknown table", "action=start&table=NO.SUCHTABLE"},
      {"parma without ';'", "action=start&table=OLNX.CPUUSE&parma=NODELIST"},
      {"filter with one ';'", "action=start&table=OLNX.CPUUSE&filter=CPU;1"},
      {"filter without ';'", "action=start&table=OLNX.CPUUSE&afilter=CPU"},
      {"11 parma settings",
       "action=start&table=OLNX.CPUUSE&targets=a&targets=b&targets=c&targets=d&targets=e"
       "&parma=P;1&parma=P;2&parma=P;3&parma=P;4&parma=P;5&targets=f"},
      {"11 parma settings with a name",
       "action=start&table=OLNX.CPUUSE&targets=a&targets=b&targets=c&targets=d&targets=e"
       "&parma=P;1&parma=P;2&parma=P;3&parma=P;4&parma=P;5&name=sit"},
      {"unknown filter operator", "action=start&table=OLNX.CPUUSE&filter=CPU;XX;1"},
      {"filter on an unknown column", "action=start&table=OLNX.CPUUSE&filter=NOSUCH%22;EQ;1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = run(c.query);
    EXPECT_NE(lastStatus, 0);
    EXPECT_TRUE(e->failedToStart()) << e->body;
    // The refusal must come before any of the answer is written, or the error page would follow a
    // half-written REQUEST.
    EXPECT_FALSE(e->has("<REQUEST")) << e->body;
  }
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);  // every failed request was ended
}

// The accepted side of the limit: 1 targets, 8 parma and 1 name make 10 settings, one fewer than
// the refused queries above.
TEST_F(GetActionTest, ANameAndTenParmaSettingsStillRun) {
  auto e = run("action=start&table=OLNX.CPUUSE&targets=web01.lnx&parma=P;1&parma=P;2&parma=P;3"
               "&parma=P;4&parma=P;5&parma=P;6&parma=P;7&parma=P;8&name=sit");
  EXPECT_EQ(lastStatus, 0) << e->body;
  EXPECT_TRUE(e->has("<REQUEST ")) << e->body;
}

TEST_F(GetActionTest, ClientSqlRunsAsGiven) {
  query("INSERT INTO TEST.NOTES (NOTEKEY, NOTETEXT) VALUES (\"k1\", \"one\")");
  auto e = run("action=start&table=TEST.NOTES&sql=SELECT+NOTETEXT+FROM+TEST.NOTES");
  ASSERT_EQ(lastStatus, 0) << e->body;
  EXPECT_TRUE(e->has("one")) << e->body;
  EXPECT_TRUE(e->has("<sql></sql>")) << e->body;  // the statement is not echoed
}

// On a hub that validates logons a query action logs on as the client, so it cannot run on the
// gateway's own logon: not for reading, not for changing tables, not for client SQL.
TEST_F(GetActionTest, QueryActionsOnAValidatingHubNeedAHubUser) {
  // The text "guarded" is the marker: it may show up only in the answer to the hub user. The row
  // is also what the two delete attempts below aim at.
  query("INSERT INTO TEST.NOTES (NOTEKEY, NOTETEXT) VALUES (\"k1\", \"guarded\")", "secure.db");
  const std::string good = std::string("&userid=") + kOperator + "&password=" + kOperatorPassword;
  struct Case {
    const char* what;
    std::string query;
    bool runs;
  } cases[] = {
      {"no credentials", "action=start&table=TEST.NOTES", false},
      {"client SQL without credentials",
       "action=start&table=TEST.NOTES&sql=DELETE+FROM+TEST.NOTES", false},
      {"delete without credentials", "action=delete&table=TEST.NOTES&filter=NOTEKEY;EQ;k1", false},
      {"wrong password",
       std::string("action=start&table=TEST.NOTES&userid=") + kOperator + "&password=nope", false},
      {"user id over 16 characters",
       "action=start&table=TEST.NOTES&userid=OPERATOR1XXXXXXXXXXX&password=x", false},
      {"hub user", "action=start&table=TEST.NOTES" + good, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = run(c.query, "127.0.0.1:5000", secureHub.get());
    if (c.runs) {
      EXPECT_EQ(lastStatus, 0) << e->body;
      EXPECT_TRUE(e->has("guarded")) << e->body;
    } else {
      EXPECT_TRUE(e->failedToStart()) << e->body;
      EXPECT_FALSE(e->has("guarded")) << e->body;
    }
    // The echo never carries the password.
    EXPECT_FALSE(e->has(kOperatorPassword)) << e->body;
  }
  // The row is still there, so neither the client's DELETE statement nor the delete action ran
  // without a logon.
  EXPECT_EQ(query("SELECT NOTETEXT FROM TEST.NOTES", "secure.db").size(), 1u);
  auto shown = run("action=start&table=TEST.NOTES" + good, "127.0.0.1:5000", secureHub.get());
  // The mask has seven characters while the password has nine, so the echo does not give away the
  // length either.
  EXPECT_TRUE(shown->has("<password>xxxxxxx</password>")) << shown->body;
}

// --- Hostile query strings ---

TEST_F(GetActionTest, EchoedItemsCannotInjectMarkup) {
  // Covers three places where client text reaches the answer: item values, the stylesheet name and
  // item names. The xsl value decodes to x"?><injected/>, which would end the processing
  // instruction early if written as it is. Names such as <b>, <i> and "a b" cannot be element
  // names.
  auto e = run("action=start&table=OLNX.CPUUSE&targets=web01.lnx"
               "&note=%3Cscript%3Ealert(%22x%22)%3C/script%3E%26%27"
               "&xsl=x%22%3F%3E%3Cinjected%2F%3E"
               "&%3Cb%3E=1&<i>=2&a%20b=3&onload=\"><img>");
  ASSERT_EQ(lastStatus, 0) << e->body;
  EXPECT_TRUE(e->has("<note>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&apos;</note>"))
      << e->body;
  EXPECT_FALSE(e->has("<script>")) << e->body;
  EXPECT_FALSE(e->has("<injected")) << e->body;
  EXPECT_FALSE(e->has("<i>")) << e->body;
  EXPECT_FALSE(e->has("<img>")) << e->body;
  // "onload" is a valid element name, so the item is echoed, with its value escaped.
  EXPECT_TRUE(e->has("<onload>&quot;&gt;&lt;img&gt;</onload>")) << e->body;
}

TEST_F(GetActionTest, QuotesInValuesStayValues) {
  // This row shows a broken filter in two ways: a condition that became true for every row would
  // print "kept" or, in the delete, remove it. The first value decodes to x" OR "1"="1, and the
  // second does the same with single quotes.
  query("INSERT INTO TEST.NOTES (NOTEKEY, NOTETEXT) VALUES (\"k1\", \"kept\")");
  // A filter value that tries to close its literal matches nothing and changes nothing.
  for (const char* q :
       {"action=start&table=TEST.NOTES&filter=NOTEKEY;EQ;x%22+OR+%221%22%3D%221",
        "action=start&table=TEST.NOTES&filter=NOTEKEY;EQ;x%27+OR+%271%27%3D%271",
        "action=delete&table=TEST.NOTES&filter=NOTEKEY;EQ;x%22+OR+%221%22%3D%221"}) {
    SCOPED_TRACE(q);
    auto e = run(q);
    EXPECT_FALSE(e->has("kept")) << e->body;
  }
  EXPECT_EQ(query("SELECT NOTETEXT FROM TEST.NOTES").size(), 1u);
  // A table name with quotes names no table.
  auto t = run("action=start&table=TEST.NOTES%22+WHERE+1%3D1+--");
  // The table name decodes to TEST.NOTES" WHERE 1=1 --; it is looked up as a whole and not found.
  EXPECT_TRUE(t->failedToStart()) << t->body;
}

// No fixed outcome is required for a value. Each request must end either as a start error page or
// as an answer complete to its closing tag, and must leave no request registered. The intv value
// has more digits than 64 bits can hold.
TEST_F(GetActionTest, HugeValuesAreAnsweredAndNothingBreaks) {
  const std::string big(200000, 'A');
  struct Case {
    const char* what;
    std::string query;
  } cases[] = {
      {"table", "action=start&table=" + big},
      {"filter value", "action=start&table=TEST.NOTES&filter=NOTEKEY;EQ;" + big},
      {"insert value", "action=insert&table=TEST.NOTES&filter=NOTEKEY;EQ;" + big},
      {"parma", "action=start&table=OLNX.CPUUSE&parma=" + big + ";" + big},
      {"targets", "action=start&table=OLNX.CPUUSE&targets=" + big},
      {"column", "action=start&table=OLNX.CPUUSE&column=" + big},
      {"echoed item", "action=start&table=OLNX.CPUUSE&targets=web01.lnx&note=" + big},
      {"intv", "action=start&table=OLNX.CPUUSE&targets=web01.lnx&intv=99999999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = run(c.query);
    EXPECT_GE(e->headerCalls, 1);
    // The body may repeat a value of 200000 characters, so a failure message prints only its first
    // 400.
    EXPECT_TRUE(e->failedToStart() || e->has("</REQUEST>")) << e->body.substr(0, 400);
  }
  // The insert may be refused or may store a shortened key. The second test reads the first row
  // only when the first test found the table not empty.
  EXPECT_TRUE(query("SELECT NOTEKEY FROM TEST.NOTES").empty()
              || query("SELECT NOTEKEY FROM TEST.NOTES")[0][0].size() <= 24);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

TEST_F(GetActionTest, BrokenPercentEncodingIsReadAsText) {
  // In order: an escape with no digits, with one digit, with characters that are not hexadecimal,
  // a zero byte, bytes that are not valid UTF-8, a broken escape in the table name, and markup
  // after a zero byte in a target.
  for (const char* q : {"action=start&table=OLNX.CPUUSE&targets=web01.lnx&note=%",
                        "action=start&table=OLNX.CPUUSE&targets=web01.lnx&note=%4",
                        "action=start&table=OLNX.CPUUSE&targets=web01.lnx&note=%zz%G1",
                        "action=start&table=OLNX.CPUUSE&targets=web01.lnx&note=a%00b",
                        "action=start&table=OLNX.CPUUSE&targets=web01.lnx&note=%FF%FE",
                        "action=start&table=OLNX.CPUUSE%&targets=web01.lnx",
                        "action=start&table=OLNX.CPUUSE&targets=web01.lnx%00%3Cx%3E"}) {
    SCOPED_TRACE(q);
    auto e = run(q);
    EXPECT_GE(e->headerCalls, 1);
    EXPECT_TRUE(e->failedToStart() || e->has("</REQUEST>")) << e->body;
    EXPECT_FALSE(e->has("<x>")) << e->body;
  }
}

TEST_F(GetActionTest, RepeatedKeys) {
  // The last table counts; every targets item adds a node list.
  auto e = run("action=start&table=NO.SUCH&table=OLNX.CPUUSE&targets=web01.lnx&targets=orvhub.lnx");
  // NO.SUCH on its own would be refused, so success shows that the later table item replaced it.
  ASSERT_EQ(lastStatus, 0) << e->body;
  EXPECT_TRUE(e->has("web01.lnx")) << e->body;
  // The action of the table is the first "action" item.
  auto twice = run("action=start&action=delhub&table=OLNX.CPUUSE&targets=web01.lnx");
  // Had the second action counted, the answer would come from delhub and hold no REQUEST element.
  EXPECT_TRUE(twice->has("<REQUEST ")) << twice->body;
  // More items than the exchange keeps: the rest are dropped, the request still runs.
  std::string many = "action=start&table=OLNX.CPUUSE&targets=web01.lnx";
  // Together with the three items above this makes 43.
  for (int i = 0; i < 40; i++) many += "&column=CPU";
  auto m = run(many);
  EXPECT_EQ(lastStatus, 0) << m->body;
}

// --- Login ---

TEST_F(GetActionTest, LoginServesTheRequestedFileOrRefuses) {
  // The user id and the password have nine characters each. The twelve added in the two long cases
  // make 21, over the limit of 16, and each is paired with the correct other half, so only the
  // length is wrong.
  struct Case {
    const char* what;
    std::string query;
    bool accepted;
  } cases[] = {
      {"good logon", std::string("action=login&userid=") + kOperator + "&password=" + kOperatorPassword,
       true},
      {"names in any case", std::string("action=login&UserID=") + kOperator + "&PASSWORD=" +
                                kOperatorPassword, true},
      {"wrong password", std::string("action=login&userid=") + kOperator + "&password=wrong", false},
      {"unknown user", "action=login&userid=NOBODY&password=x", false},
      {"empty values", "action=login&userid=&password=", false},
      {"user id over 16 characters",
       std::string("action=login&userid=") + kOperator + "XXXXXXXXXXXX&password=" + kOperatorPassword,
       false},
      {"password over 16 characters",
       std::string("action=login&userid=") + kOperator + "&password=" + kOperatorPassword +
           "XXXXXXXXXXXX", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = run(c.query, "127.0.0.1:5000", secureHub.get());
    // A refused logon also returns 0, because the 401 page is a complete answer.
    EXPECT_EQ(lastStatus, 0);
    if (c.accepted) {
      EXPECT_EQ(e->body, kHubsPage);
    } else {
      EXPECT_EQ(e->status, HTTP_STATUS_UNAUTHORIZED);
      // The page is the same for an unknown user, a wrong password and a value that is too long,
      // so it does not tell which part was wrong. It sends the browser to login.htm after two
      // seconds.
      EXPECT_EQ(e->body,
                "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META>"
                "<TITLE>Error</TITLE></HEAD><BODY><H1>Error 401</H1> <P>Invalid user ID or "
                "password.</P></BODY></HTML>");
    }
  }
}

TEST_F(GetActionTest, LoginOnAHubWithoutValidationAcceptsAnyUser) {
  // Runs on the default hub, whose database has no VALIDATION property set, so the credentials are
  // not compared with any user.
  auto e = run("action=login&userid=ANYONE&password=anything");
  EXPECT_EQ(lastStatus, 0);
  EXPECT_EQ(e->body, kHubsPage);
}

TEST_F(GetActionTest, LoginWithAMissingValueOrAnotherItemIsABadRequest) {
  // A login takes exactly the two items userid and password; a further item is refused wherever it
  // stands. A missing item gives 400, while an item with an empty value counts as present and goes
  // on to the logon, which answers 401 in the test above.
  for (const char* q : {"action=login&userid=OPERATOR1", "action=login&password=x",
                        "action=login&userid=OPERATOR1&password=x&table=OLNX.CPUUSE",
                        "action=login&note=1&userid=OPERATOR1&password=x"}) {
    SCOPED_TRACE(q);
    auto e = run(q, "127.0.0.1:5000", secureHub.get());
    EXPECT_EQ(lastStatus, 1);
    EXPECT_EQ(e->status, HTTP_STATUS_BAD_REQUEST);
    EXPECT_TRUE(e->has("Error 400")) << e->body;
  }
}

TEST_F(GetActionTest, LoginNeverTracesThePassword) {
  const char secret[] = "Zq9-secret-77";
  // Declared outside the block so that the trace is read while the object lives and checked after
  // tracing is back to normal.
  std::string text;
  {
    TraceFile trace("all");
    run(std::string("action=login&userid=") + kOperator + "&password=" + secret, "127.0.0.1:5000",
        secureHub.get());
    text = trace.text();
  }
  // Without this check an empty trace file would pass the next one.
  EXPECT_NE(text.find("WSQL_TAV_Login"), std::string::npos);  // the trace was written
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// --- Hubs at run time ---

TEST(AdminClient, LoopbackAndListedAddressesOnly) {
  struct Case {
    const char* setting;  // KSH_ADMIN_CLIENTS, null: unset
    const char* client;
    bool admin;
  } cases[] = {
      {nullptr, "127.0.0.1:5000", true},
      {nullptr, "127.8.9.10:1", true},
      {nullptr, "[::1]:8620", true},
      {nullptr, "::1", true},
      {nullptr, "127.0.0.1", true},
      {nullptr, "[::ffff:127.0.0.1]:9", true},
      {nullptr, "10.0.0.5:7340", false},
      {nullptr, "[2001:db8::7]:1", false},
      {nullptr, "128.0.0.1:1", false},
      {nullptr, "", false},
      {nullptr, nullptr, false},
      {nullptr, "localhost:80", false},
      {nullptr, "[::1", false},
      {nullptr, "127.0.0.1.evil:1", false},
      {"10.0.0.5, 2001:db8::7", "10.0.0.5:7340", true},
      {"10.0.0.5, 2001:db8::7", "[2001:db8::7]:9", true},
      {"10.0.0.5, 2001:db8::7", "[2001:db8:0:0::7]:9", true},
      {"10.0.0.5, 2001:db8::7", "[::ffff:10.0.0.5]:1", true},
      {"10.0.0.5, 2001:db8::7", "10.0.0.50:1", false},
      {"10.0.0.5, 2001:db8::7", "10.0.0.6:1", false},
      {"10.0.0.5, 2001:db8::7", "127.0.0.1:1", true},
      {"bogus,,10.0.0.5", "10.0.0.5:1", true},
      {"[2001:db8::9]", "[2001:db8::9]:1", true},
      {"*", "10.0.0.5:1", false},
      {"10.0.0.0/8", "10.0.0.5:1", false},
  };
  Trace_Configure("none");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " / " + (c.client ? c.client : "(null)"));
    // A null setting stands for an unset variable. The guard lives for one case, so a list does
    // not carry over to the next.
    EnvGuard env("KSH_ADMIN_CLIENTS", c.setting);
    EXPECT_EQ(WSQL_IsAdminClient(c.client), c.admin);
  }
  // This test does not use the fixture, so it restores the trace level itself.
  Trace_Configure("error");
}

TEST_F(GetActionTest, HubActionsAreRefusedForOtherClients) {
  // A list is set but holds none of the clients below, so the refusal comes from the comparison
  // and not from an empty setting. The empty client address is refused as well.
  EnvGuard env("KSH_ADMIN_CLIENTS", "10.0.0.5");
  for (const char* q : {"action=addhub&tavname=RELAY_NORTH&servicename=North&aliasname=north",
                        "action=delhub&DelHubList=%232"}) {
    for (const char* client : {"10.0.0.9:4000", "[2001:db8::7]:4000", ""}) {
      SCOPED_TRACE(std::string(q) + " from " + client);
      auto e = run(q, client);
      EXPECT_EQ(lastStatus, 1);
      EXPECT_EQ(e->status, HTTP_STATUS_FORBIDDEN);  // no logon changes a refused address
      EXPECT_TRUE(e->has("Error 403")) << e->body;
      EXPECT_TRUE(e->has("KSH_ADMIN_CLIENTS")) << e->body;
    }
  }
  // The check of the client comes before any work: neither the file nor the list of running hubs
  // has changed.
  EXPECT_EQ(readFile(html("kshxhubs.xml")), kTwoHubs);
  EXPECT_EQ(WSQL_HubListCount(), 0u);
}

TEST_F(GetActionTest, AddHubRunsTheHubAndWritesTheList) {
  // The two cases cover the two ways to be allowed, loopback without a setting and a listed
  // address, and item names in different case. A port is added to the name in brackets,
  // RELAY_NORTH[7340]; an empty portno leaves the name bare.
  struct Case {
    const char* client;
    const char* allowed;
    std::string query;
    const char* alias;
    const char* tav;
  } cases[] = {
      {"127.0.0.1:4000", nullptr,
       "action=addhub&tavname=RELAY_NORTH&servicename=North&aliasname=north&portno=7340", "north",
       "RELAY_NORTH[7340]"},
      {"10.0.0.5:4000", "10.0.0.5",
       "action=addhub&TAVNAME=RELAY_SOUTH&ServiceName=South&AliasName=south&portno=", "south",
       "RELAY_SOUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    EnvGuard env("KSH_ADMIN_CLIENTS", c.allowed);
    auto e = run(c.query, c.client);
    EXPECT_EQ(lastStatus, 0);
    EXPECT_EQ(e->body, kHubsPage);
    // Checks the running list; the file is checked separately below. The hub stays listed until
    // stopAddedHubs() joins and deletes it.
    WSQL_Hub* added = searchHubList(c.alias);
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->getTAVName(), c.tav);
    EXPECT_NE(readFile(html("kshxhubs.xml")).find(std::string("<TAV_Name>") + c.tav + "</TAV_Name>"),
              std::string::npos);
  }
  // The file with the tilde holds the list as it was before the last change, so the hub added last
  // is not in it.
  EXPECT_EQ(readFile(html("_kshxhubs.xml~")).find("RELAY_SOUTH"), std::string::npos);
}

TEST_F(GetActionTest, AddHubWithoutItsNamesOrWithBadValuesChangesNothing) {
  // All three names are required and may not be empty. %0A and %0D decode to line breaks, which
  // are refused in a name.
  for (const char* q : {"action=addhub&tavname=RELAY_NORTH&servicename=North",
                        "action=addhub&tavname=RELAY_NORTH&aliasname=north",
                        "action=addhub&servicename=North&aliasname=north",
                        "action=addhub&tavname=RELAY_NORTH&servicename=North&aliasname=",
                        "action=addhub&tavname=RELAY%0ANORTH&servicename=North&aliasname=north",
                        "action=addhub&tavname=RELAY_NORTH&servicename=North&aliasname=no%0Drth"}) {
    SCOPED_TRACE(q);
    auto e = run(q);
    EXPECT_NE(lastStatus, 0);
    EXPECT_EQ(e->status, HTTP_STATUS_BAD_REQUEST);  // the client's values are at fault
    // Either page is accepted, since the refusal may come from reading the items or from adding
    // the hub.
    EXPECT_TRUE(e->has("Unable to start request.") || e->has("Unable to add the hub.")) << e->body;
  }
  EXPECT_EQ(readFile(html("kshxhubs.xml")), kTwoHubs);
  EXPECT_EQ(WSQL_HubListCount(), 0u);
}

TEST_F(GetActionTest, ConcurrentAdditionsAllReachTheHubList) {
  // Starts from an empty list, so the blocks found afterwards come from the threads. If two
  // additions read and rewrote the file at the same time, one block would be lost.
  writeFile(html("kshxhubs.xml"), "<ENTERPRISE>\n</ENTERPRISE>\n");
  constexpr int kAdds = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never moves.
  std::vector<int> results(kAdds, -1);
  for (int i = 0; i < kAdds; i++) {
    threads.emplace_back([i, &results] {
      std::string alias = "relay" + std::to_string(i);
      GetExchange e("action=addhub&tavname=RELAY_" + std::to_string(i) +
                    "&servicename=s&aliasname=" + alias);
      // Calls the parser directly because run() would make all threads write lastStatus. addhub
      // works without a current hub, so null is passed.
      results[i] = WSQL_ParseRequest(&e, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string list = readFile(html("kshxhubs.xml"));
  for (int i = 0; i < kAdds; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], 0);
    EXPECT_NE(list.find("<Alias>relay" + std::to_string(i) + "</Alias>"), std::string::npos) << list;
  }
  EXPECT_EQ(WSQL_HubListCount(), static_cast<uint32_t>(kAdds));
}

TEST_F(GetActionTest, DeleteHubRemovesTheNumberedBlocks) {
  // The list decodes to "#2#3". Both numbers refer to the file as it was before the request:
  // RELAY_EAST and RELAY_WEST go. If the blocks were renumbered after the first removal, there
  // would be no third one left.
  auto e = run("action=delhub&delhublist=%232%233");
  EXPECT_EQ(lastStatus, 0);
  EXPECT_EQ(e->body, kHubsPage);
  EXPECT_EQ(readFile(html("kshxhubs.xml")),
            "<ENTERPRISE>\n<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Alias>soap</Alias>\n</HUB>\n\n"
            "</ENTERPRISE>\n");
  EXPECT_EQ(readFile(html("_kshxhubs.xml~")), kTwoHubs);
}

TEST_F(GetActionTest, DeleteHubNeedsANumberList) {
  // Each number needs its "#" and must be a positive decimal number: "2", "#", "#x" and "#-1" are
  // refused, and so is a list under another item name.
  for (const char* q : {"action=delhub", "action=delhub&DelHubList=", "action=delhub&DelHubList=2",
                        "action=delhub&DelHubList=%23", "action=delhub&DelHubList=%23x",
                        "action=delhub&DelHubList=%23-1", "action=delhub&HubList=%232"}) {
    SCOPED_TRACE(q);
    auto e = run(q);
    EXPECT_EQ(lastStatus, 1);
    EXPECT_TRUE(e->has("Unable to start request.")) << e->body;
  }
  EXPECT_EQ(readFile(html("kshxhubs.xml")), kTwoHubs);
}

TEST_F(GetActionTest, DeleteHubWithoutAHubListFileSaysSo) {
  std::filesystem::remove(html("kshxhubs.xml"));
  auto e = run("action=delhub&DelHubList=%231");
  // The request itself is well formed, so it passes the check of the number list and fails at the
  // file. The result is -1, not the 1 of a malformed request.
  EXPECT_EQ(lastStatus, -1);
  EXPECT_TRUE(e->has("Unable to remove the hubs.")) << e->body;
}

}  // namespace

// The setup action tells the console which of its examples this gateway can run: a hub alias
// of the hub list to anyone, allowed receivers and endpoints to administration clients only.
TEST_F(GetActionTest, SetupSaysWhatTheGatewayIsSetUpFor) {
  // Puts the fixture's own hub on the running list, the list that the setup action consults.
  // "east" stands in kshxhubs.xml but does not run, so the answers below say "no" for it.
  ASSERT_EQ(WSQL_HubListAppend(hub.get()), 0);
  // Takes the hub off the list on every way out of the test, a failed ASSERT included. It has to
  // happen before TearDown: stopAddedHubs() deletes each hub it finds listed, and hub.reset()
  // would then delete the same object again.
  struct Unlisted {
    WSQL_Hub* h;
    ~Unlisted() { WSQL_HubListRemove(h); }
  } unlisted{hub.get()};
  EnvGuard env({{"ORVANE_MAIL_ALLOW", "example.org"},
                {"KSH_ROUTE_ALLOW", "http://127.0.0.1:8620/soap/"}});
  const std::string query =
      "action=setup&hub=orvget&hub=east&receiver=ops%40example.org&receiver=x%40other.org"
      "&endpoint=http%3A%2F%2F127.0.0.1%3A8620%2Fsoap%2F&endpoint=http%3A%2F%2Fevil.example%2F"
      "&other=%3Cx%3E";
  struct Case {
    const char* client;
    std::string answer;
  };
  // Both clients send the same query. The hub lines are equal, while the client that is not an
  // administrator gets "unknown" for receivers and endpoints, even for those that are allowed.
  const Case cases[] = {
      {"127.0.0.1:5000",
       "<SETUP>\n<HUB alias=\"orvget\" listed=\"yes\"/>\n<HUB alias=\"east\" listed=\"no\"/>\n"
       "<RECEIVER address=\"ops@example.org\" allowed=\"yes\"/>\n"
       "<RECEIVER address=\"x@other.org\" allowed=\"no\"/>\n"
       "<ENDPOINT url=\"http://127.0.0.1:8620/soap/\" allowed=\"yes\"/>\n"
       "<ENDPOINT url=\"http://evil.example/\" allowed=\"no\"/>\n</SETUP>\n"},
      {"10.0.0.9:4000",
       "<SETUP>\n<HUB alias=\"orvget\" listed=\"yes\"/>\n<HUB alias=\"east\" listed=\"no\"/>\n"
       "<RECEIVER address=\"ops@example.org\" allowed=\"unknown\"/>\n"
       "<RECEIVER address=\"x@other.org\" allowed=\"unknown\"/>\n"
       "<ENDPOINT url=\"http://127.0.0.1:8620/soap/\" allowed=\"unknown\"/>\n"
       "<ENDPOINT url=\"http://evil.example/\" allowed=\"unknown\"/>\n</SETUP>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    auto e = run(query, c.client);
    EXPECT_EQ(lastStatus, 0);
    EXPECT_EQ(e->status, HTTP_STATUS_NORMAL);
    EXPECT_EQ(e->media, HTTP_MEDIA_XML);
    // Comparing the whole body also shows that the item "other" is ignored and not echoed.
    EXPECT_EQ(e->body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + c.answer);
  }
  // A value is text in the answer, never markup.
  auto e = run("action=setup&hub=%22%2F%3E%3Cx%3E");
  // The alias decodes to "/><x>, which would close the attribute and the element if it were
  // written unescaped.
  EXPECT_NE(e->body.find("<HUB alias=\"&quot;/&gt;&lt;x&gt;\" listed=\"no\"/>"), std::string::npos)
      << e->body;
}
