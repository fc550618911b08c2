// Every statement form the system sends, run on the sample hub (data/hub, as orvane-hub init
// builds it) in one sequence: the listing command's statements, the cache and node-status
// queries, routed, all-systems and history queries, views, every filter operator, national
// literals, '?' markers, the status, activation, threshold and message methods, changes and
// client SQL. Each step checks the rows it reads (or a query after it).
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/platform/sql_fixture.h"

namespace {

// Each test builds its own hub in a fresh temporary directory, opens one path to it and sends its
// statements through that path in order. Most cases are tables of Step entries handed to Run,
// which compares statuses and sorted rows as text. SqlRun is called directly where only a row
// count is checked or where many conditions share one SELECT. Steps of one test share the hub, so
// a change made by one is visible to those after it, and the order of the writing tests must be
// kept. TearDown then removes the hub, so a test cannot rely on what another one wrote.
typedef std::vector<std::string> Lines;

// The tables fill this with brace lists by position, so a field added anywhere but at the end
// shifts the values of the existing entries.
struct Step {
  const char* statement;
  // The first value goes to the first '?': {"EM", "SM"} makes "PRODUCT = ? OR  PRODUCT = ?" ask
  // for EM or SM. Statements without markers give {}.
  Lines inputs;       // marker values, as text
  // Expected result of SqlRun. When it is not 0 and check is null, Run compares no rows, so the {}
  // of such a step asserts nothing.
  int status;
  // It gets no marker values, so it must spell out its literals. It also runs after a statement
  // that is expected to fail, which is how a refused change is shown to have left the old value.
  const char* check;  // a query run after the statement (null: the statement's own rows)
  // Run sorts the rows it read but not this list, so entries must be written in byte order: '.'
  // comes before '_', and capitals before '_'. An empty last column leaves a trailing bar, as in
  // "web01.web|".
  Lines rows;         // sorted "a|b|c" lines
};

// A file that cannot be opened gives an empty string, not an error; SetUp checks for that before
// it uses the text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample hub on each engine.
class SqlSampleTest : public ::testing::TestWithParam<SqlEngine> {
 protected:
  // Each ASSERT leaves SetUp at the first failure, and googletest still calls TearDown, so the
  // members must be fit for cleanup at every point in here.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvane-sample-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    // The form of the address depends on the engine. From here on it is passed along unchanged, to
    // the HubAdmin calls as it is and to the path inside SOCKET=.
    file_ = SqlTestHubAddress(GetParam(), dir_, "sample.db", &error);
    ASSERT_FALSE(file_.empty()) << error;
    const std::string data = std::string(ORVANE_SOURCE_DIR) + "/data/hub/";
    std::string schema = ReadFile(data + "schema.sql"), sample = ReadFile(data + "sample.sql");
    ASSERT_FALSE(schema.empty());
    ASSERT_FALSE(sample.empty());
    ASSERT_EQ(HubAdmin_Create(file_.c_str(), schema.c_str(), sample.c_str(), false, &error), 0) << error;
    ASSERT_EQ(Sql_CreatePath(("NCS:{SOCKET=" + file_ + "} QX/DS:{SERVER=SRVR01 USER=KSH}").c_str(),
                             nullptr, &path_), 0) << Sql_GetLastError();
  }
  // Runs after a failed SetUp too, hence the tests on path_ and file_. Failures are added without
  // returning, so a hub that cannot be destroyed does not keep the directory from being removed.
  void TearDown() override {
    if (Sql_HandleValid(path_)) Sql_DestroyPath(path_);
    std::string error;
    // Just the PostgreSQL hub is destroyed by a call; for SQLite the removal of dir_ below is the
    // whole cleanup.
    if (GetParam() == SqlEngine::POSTGRES && !file_.empty() && HubAdmin_Destroy(file_.c_str(), &error) != 0)
      ADD_FAILURE() << error;
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  // SQL promises no row order without ORDER BY, so rows are sorted before they are compared.
  // Duplicates stay and count, but the order that an ORDER BY asks for is not tested through this.
  static Lines Sorted(const SqlRows& rows) {
    Lines out;
    for (const auto& row : rows) {
      std::string line;
      // The bar goes before every value but the first: the row RELAY_EAST, V becomes
      // "RELAY_EAST|V".
      for (size_t i = 0; i < row.size(); i++) line += (i ? "|" : "") + row[i];
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Uses EXPECT throughout, so a failed step does not end the sequence. Where steps build on each
  // other, one broken change can make later steps fail as well; look at the first failure first.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SqlRows rows;
      int status = SqlRun(path_, s.statement, &rows, s.inputs);
      EXPECT_EQ(status, s.status) << s.statement << "\n  " << Sql_GetLastError();
      if (s.check) {
        SqlRows after;
        EXPECT_EQ(SqlRun(path_, s.check, &after), 0) << s.check << "\n  " << Sql_GetLastError();
        EXPECT_EQ(Sorted(after), s.rows) << s.statement << "\n  then " << s.check;
      } else if (s.status == 0) {
        // The condition is on the expected status, so a statement that fails unexpectedly reports
        // both its status and its missing rows.
        EXPECT_EQ(Sorted(rows), s.rows) << s.statement;
      }
    }
  }

  std::string dir_;
  // Stays empty until the engine has given an address; TearDown reads that as no hub to destroy.
  std::string file_;
  // Value-initialized so that Sql_HandleValid can turn it down when SetUp stopped before the path
  // was made.
  SqlHandle path_{};
};

}  // namespace

// Runs each test once per engine against the same expected rows, so both engines must give
// identical text for every value.
INSTANTIATE_TEST_SUITE_P(Engines, SqlSampleTest, ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES),
                         SqlEngineName);

// The LIKE pattern has no wildcard and is shorter than the stored AFFINITIES, yet three rows are
// expected: a value that goes on after the pattern still matches.
TEST_P(SqlSampleTest, ListingCommandStatements) {
  // The two INODESTS queries climb one hop each: web01_access.log has the thrunode web01.log, and
  // that one has RELAY_EAST.
  Run({
      {"SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC WHERE AFFINITIES LIKE'00000W0000000000000000000000000000'",
       {}, 0, nullptr,
       {"00000W0000000000000000000000000000000000000|Log_Error_Message",
        "00000W0000000000000000000000000000000000000|Log_File_Stalled",
        "00000W0000000000000000000000000000000000000|_Z_LOG_Agent_Health"}},
      {"SELECT NODE, THRUNODE, NODETYPE, AFFINITIES  FROM Z9SRV.INODESTS WHERE NODE='web01_access.log'", {}, 0,
       nullptr, {"web01_access.log|web01.log|M|00000W0000000000000000000000000000000000000"}},
      {"SELECT NODE, THRUNODE, NODETYPE, AFFINITIES  FROM Z9SRV.INODESTS WHERE NODE='web01.log'", {}, 0, nullptr,
       {"web01.log|RELAY_EAST|M|00000W0000000000000000000000000000000000000"}},
      {"SELECT  OBJNAME FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140' AND NODEL='web01_access.log'", {}, 0, nullptr,
       {"Log_Error_Message", "Log_File_Stalled", "_Z_LOG_Agent_Health"}},
      {"SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC AT ('RELAY_WEST')", {}, 0, nullptr,
       {"Linux_CPU_Busy_Crit|X", "Net_Interface_Down|L", "PG_Connections_High|E", "Unix_CPU_Busy_Crit|N",
        "Unix_Process_Missing|Y"}},
  });
  SqlRows all;
  ASSERT_EQ(SqlRun(path_, "SELECT AFFINITIES,SITNAME FROM Z9SRV.TSITDESC", &all), 0);
  // A lower bound, so definitions can be added to the sample without touching this test.
  EXPECT_GE(all.size(), 18u);
}

TEST_P(SqlSampleTest, CacheAndNodeStatusQueries) {
  // TNODELST is read in both directions: a list name gives its members, while a system's name
  // gives its server, as web01_access.log gives RELAY_EAST with type V. Text in double quotes is a
  // value here, not an identifier.
  Run({
      {"SELECT TEMPLATE, STATE FROM Z9SRV.TTMPLSIT WHERE NAME = \"Linux_CPU_Busy_Crit\"", {}, 0, nullptr,
       {"Linux_Baseline|Critical", "Web_Tier_Health|Critical"}},
      {"SELECT NAME,NODE FROM Z9SRV.TMANOBJS WHERE TEMPLATE = \"Web_Tier_Health\"", {}, 0, nullptr,
       {"Web Front End|web01.lnx,web01.web,web01_access.log", "Web Tier Members|Web_Tier"}},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"*LOG_SOURCES\"", {}, 0, nullptr,
       {"web01.log|M", "web01_access.log|M"}},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"web01_access.log\"", {}, 0, nullptr,
       {"RELAY_EAST|V"}},
      {"SELECT NODE,NODETYPE FROM Z9SRV.TNODELST WHERE NODELIST = \"*ALL_TAV\" OR NODELIST = \"*HUB\"", {}, 0,
       nullptr, {"HUB_ORVANE|M", "RELAY_EAST|M", "RELAY_WEST|M"}},
      {"SELECT Z9ONLINE,ORIGINNODE,PRODUCT FROM Z9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;", {"EM", "SM"},
       0, nullptr, {"N|RELAY_WEST|EM", "Y|HUB_ORVANE|EM", "Y|RELAY_EAST|EM"}},
  });
  SqlRows appls;
  ASSERT_EQ(SqlRun(path_, "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"RELAY_WEST\")",
                   &appls), 0) << Sql_GetLastError();
  EXPECT_FALSE(appls.empty());
  SqlRows everywhere;
  ASSERT_EQ(SqlRun(path_, "SELECT APPL_NAME FROM SYSTEM.SYSAPPLS", &everywhere), 0);
  // Strictly more rows, so an AT clause that was ignored, giving equal counts, would fail.
  EXPECT_GT(everywhere.size(), appls.size());
}

TEST_P(SqlSampleTest, RoutedAllSystemsHistoryAndViewQueries) {
  // CPU = -1 keeps one row per system, or one per WRITETIME in history. AT with web01.log also
  // brings the rows of web01_access.log, which lies behind it. In each SYSTEM.PARMA call the third
  // argument equals the length of the second, as 8 for Web_Tier. A view's own condition holds for
  // history too: of the values 51, 81 and 98 for web01.lnx, VCPUBUSY gives the last two.
  Run({
      // One managed system, the thrunode of a chain, a node list, every server.
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY_EAST\")  WHERE CPU = -1", {}, 0, nullptr,
       {"web01.lnx|-1|98"}},
      {"SELECT ORIGINNODE,SEVERITY FROM OLOG.LOGEVENT AT (\"web01.log\")", {}, 0, nullptr,
       {"web01.log|2", "web01_access.log|3", "web01_access.log|4"}},
      {"SELECT ORIGINNODE,BUSYPCT FROM OLNX.CPUUSE AT (\"*LNX_HOSTS\") WHERE CPU = -1", {}, 0, nullptr,
       {"db02.lnx|45", "orvhub.lnx|17", "web01.lnx|98"}},
      {"SELECT ORIGINNODE,BUSYPCT FROM OLNX.CPUUSE AT (\"*HUB\",\"RELAY_EAST\",\"RELAY_WEST\")   WHERE  "
       "SYSTEM.PARMA(\"NODELIST\", \"*ALL\", 4) AND CPU = -1",
       {}, 0, nullptr, {"db02.lnx|45", "orvhub.lnx|17", "web01.lnx|98"}},
      // A node list in the AT list and in NODELIST at once, and NODELIST alone.
      {"SELECT ORIGINNODE,SEVERITY FROM OLOG.LOGEVENT AT (\"Web_Tier\") WHERE SYSTEM.PARMA(\"NODELIST\", \"Web_Tier\", 8)",
       {}, 0, nullptr, {"web01_access.log|3", "web01_access.log|4"}},
      {"SELECT ORIGINNODE,BUSYPCT FROM OLNX.CPUUSE  WHERE  SYSTEM.PARMA(\"NODELIST\", \"*LNX_HOSTS\", 10) AND "
       "SYSTEM.PARMA(\"TIMEOUT\", \"30\", 2) AND  CPU = -1 AND BUSYPCT > 20",
       {}, 0, nullptr, {"db02.lnx|45", "web01.lnx|98"}},
      // Routed and local history, agent and hub tables.
      {"SELECT ORIGINNODE,WRITETIME,BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY_EAST\") HISTORY()  WHERE CPU = -1", {}, 0,
       nullptr,
       {"web01.lnx|1250610080000000|51", "web01.lnx|1250610081500000|81", "web01.lnx|1250610082500000|98"}},
      {"SELECT SITNAME,ORIGINNODE,DELTASTAT FROM Z9SRV.TSITSTSC AT (\"RELAY_EAST\") HISTORY() WHERE SITNAME = "
       "\"Linux_CPU_Busy_Crit\"",
       {}, 0, nullptr, {"Linux_CPU_Busy_Crit|web01.lnx|N", "Linux_CPU_Busy_Crit|web01.lnx|Y"}},
      {"SELECT SITNAME,DELTASTAT FROM Z9SRV.TSITSTSC HISTORY() WHERE ORIGINNODE = \"orvhub.lnx\"", {}, 0, nullptr,
       {"Linux_Disk_Space_Low|Y"}},
      // Views: routed, by node list, history.
      {"SELECT ORIGINNODE,CPU,BUSYPCT FROM OLNX.VCPUBUSY AT (\"*LNX_HOSTS\")", {}, 0, nullptr,
       {"web01.lnx|-1|98", "web01.lnx|0|99", "web01.lnx|1|97"}},
      {"SELECT ORIGINNODE,BUSYPCT FROM OLNX.VCPUBUSY AT (\"RELAY_EAST\") HISTORY() WHERE CPU = -1", {}, 0, nullptr,
       {"web01.lnx|81", "web01.lnx|98"}},
      {"SELECT ORIGINNODE,SEVERITY FROM OLOG.VERRORS WHERE SYSTEM.PARMA(\"NODELIST\", \"*LOG_SOURCES\", 12)", {}, 0,
       nullptr, {"web01_access.log|4"}},
  });
}

TEST_P(SqlSampleTest, FilterOperatorsNationalLiteralsAndMarkers) {
  // RELAY_WEST holds five rows, with DELTASTAT X, L, E, N and Y, and each condition picks from
  // these. Excluding Y and N therefore leaves three. A longer name sorts after its own prefix, so
  // Net_Interface_Down is not <= "N".
  const char* base = "SELECT SITNAME FROM Z9SRV.TSITSTSC AT (\"RELAY_WEST\") WHERE ";
  struct Filter {
    const char* condition;
    Lines rows;
  } filters[] = {
      {"DELTASTAT = \"Y\"", {"Unix_Process_Missing"}},
      {"DELTASTAT <> \"Y\" AND DELTASTAT <> \"N\"", {"Linux_CPU_Busy_Crit", "Net_Interface_Down", "PG_Connections_High"}},
      {"SITNAME >= \"U\"", {"Unix_CPU_Busy_Crit", "Unix_Process_Missing"}},
      {"SITNAME <= \"N\"", {"Linux_CPU_Busy_Crit"}},
      {"SITNAME < \"P\"", {"Linux_CPU_Busy_Crit", "Net_Interface_Down"}},
      {"SITNAME > \"P\" AND SITNAME < \"V\"", {"PG_Connections_High", "Unix_CPU_Busy_Crit", "Unix_Process_Missing"}},
      {"SITNAME LIKE \"Unix%\"", {"Unix_CPU_Busy_Crit", "Unix_Process_Missing"}},
      {"SITNAME LIKE \"%Busy%\"", {"Linux_CPU_Busy_Crit", "Unix_CPU_Busy_Crit"}},
      {"ATOMIZE =  N\"cron\"", {"Unix_Process_Missing"}},
      {"ATOMIZE = N\"\" AND DELTASTAT = \"N\"", {"Unix_CPU_Busy_Crit"}},
  };
  for (const Filter& f : filters) {
    SqlRows rows;
    std::string sql = std::string(base) + f.condition;
    // A filter that is refused ends the test here, while one that merely gives wrong rows lets the
    // remaining filters run.
    ASSERT_EQ(SqlRun(path_, sql, &rows), 0) << sql << "\n  " << Sql_GetLastError();
    EXPECT_EQ(Sorted(rows), f.rows) << sql;
  }
  Run({
      {"SELECT SITNAME, ORIGINNODE, ATOMIZE, DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = ? AND "
       "DELTASTAT = ?",
       {"Unix_Process_Missing", "Y"}, 0, nullptr, {"Unix_Process_Missing|aix01.unx|cron|Y"}},
      {"SELECT NODE FROM Z9SRV.INODESTS WHERE THRUNODE = ? AND Z9ONLINE = ?", {"RELAY_EAST", "N"}, 0, nullptr,
       {"win01.win"}},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME AND \"x\"", {}, SQL_SYNTAX_ERROR, nullptr, {}},
  });
}

// The two TOBJACCL inserts differ only in OPERATION. After R the web01.lnx row exists; after T it
// is gone and web01.web remains, so an INSERT into this table can take a row away.
TEST_P(SqlSampleTest, StatusActivationThresholdAndMessageMethods) {
  // The ten markers follow the column list. The NODE value sent is HUB_ORVANE, but the current
  // status reads back RELAY_EAST, the server of the system.
  const char* insert =
      "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT,RESULTS,LCLTMSTMP,"
      "GBLTMSTMP,LOCFLAG,NODE) VALUES( ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )";
  // The inserts name TSITSTSH and this reads TSITSTSC, so it shows that a new status also replaces
  // the current one. One row is expected each time.
  const char* current =
      "SELECT DELTASTAT, RESULTS, NODE FROM Z9SRV.TSITSTSC WHERE SITNAME = \"Web_Response_Slow\"";
  // Has markers, so it can be a step's statement but not its check.
  const char* events =
      "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Z9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = ? "
      "AND DELTASTAT = ?";
  // The first four inserts take one event through Y, A, E and N. After the last, the history must
  // hold exactly these four, so leaving out or repeating an insert changes that result.
  Run({
      // Alert, then the event acknowledge looks up; acknowledge, reset, resurface.
      {insert, {"Web_Response_Slow", "web01.web", "www.example.org", "0", "Y", "USR=ORVADMIN;DATA=slow~",
                "1251224100000000", "1251224100000000", "  ", "HUB_ORVANE"},
       0, current, {"Y|USR=ORVADMIN;DATA=slow~|RELAY_EAST"}},
      // The sample's own event, replaced by the one just inserted: the index holds one row per
      // event and status.
      {events, {"Web_Response_Slow", "Y"}, 0, nullptr, {"Web_Response_Slow|web01.web|www.example.org|0|Y"}},
      {insert, {"Web_Response_Slow", "web01.web", "www.example.org", "", "A", "USR=ORVADMIN~", "1251224100100000",
                "1251224100100000", "  ", "HUB_ORVANE"},
       0, current, {"A|USR=ORVADMIN~|RELAY_EAST"}},
      {insert, {"Web_Response_Slow", "web01.web", "www.example.org", "", "E", "USR=ORVADMIN~", "1251224100200000",
                "1251224100200000", "  ", "HUB_ORVANE"},
       0, current, {"E|USR=ORVADMIN~|RELAY_EAST"}},
      {insert, {"Web_Response_Slow", "web01.web", "www.example.org", "", "N", "USR=ORVADMIN~", "1251224100300000",
                "1251224100300000", "  ", "HUB_ORVANE"},
       0, "SELECT DELTASTAT FROM Z9SRV.TSITSTSC AT (\"RELAY_EAST\") HISTORY() WHERE SITNAME = \"Web_Response_Slow\"",
       {"A", "E", "N", "Y"}},
      // A status of a system that had none yet is held by its server.
      {insert, {"Log_File_Stalled", "web01.log", "", "0", "Y", "USR=ORVADMIN~", "1251224100400000",
                "1251224100400000", "  ", "HUB_ORVANE"},
       0, "SELECT ORIGINNODE, NODE FROM Z9SRV.TSITSTSC AT (\"RELAY_EAST\") WHERE SITNAME = \"Log_File_Stalled\"",
       {"web01.log|RELAY_EAST", "web01_access.log|RELAY_EAST"}},
      // Activation and deactivation of a distribution.
      {"INSERT INTO Z9SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,OBJCLASS,NODEL,LSTUSRPRF,OPERATION,QIBCLASSID,LSTDATE) "
       "VALUES( \"Web_Response_Slow\",\"5140\",\"web01.lnx\",\"ORVADMIN\",\"R\",\"5625\",\" \" )",
       {}, 0, "SELECT NODEL, QIBCLASSID FROM Z9SRV.TOBJACCL WHERE OBJNAME = \"Web_Response_Slow\"",
       {"web01.lnx|5625", "web01.web|"}},
      {"INSERT INTO Z9SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,OBJCLASS,NODEL,LSTUSRPRF,OPERATION,QIBCLASSID,LSTDATE) "
       "VALUES( \"Web_Response_Slow\",\"5140\",\"web01.lnx\",\"ORVADMIN\",\"T\",\"5625\",\" \" )",
       {}, 0, "SELECT NODEL FROM Z9SRV.TOBJACCL WHERE OBJNAME = \"Web_Response_Slow\"", {"web01.web"}},
      // Threshold overrides and operator messages are recorded, never run.
      {"SELECT ACTSECURE,CLCMD,NODE,RC FROM Z9SRV.CLACTRMT WHERE ACTSECURE = ? AND CLCMD = ?",
       {"ORVADMIN", "thresh:<?xml version=\"1.0\"?><overrides/>"}, 0, nullptr,
       {"ORVADMIN|thresh:<?xml version=\"1.0\"?><overrides/>|HUB_ORVANE|0"}},
      {"SELECT ACTSECURE,CLCMD,NODE,RC FROM Z9SRV.CLACTLCL WHERE ACTSECURE = \"ORVADMIN\" AND  CLCMD = "
       "\"message:severity=1;Category= ;message=hello\"",
       {}, 0, nullptr, {"ORVADMIN|message:severity=1;Category= ;message=hello|HUB_ORVANE|0"}},
  });
  HubAdmin_Result log;
  std::string error;
  ASSERT_EQ(HubAdmin_ActionLog(file_.c_str(), &log, &error), 0) << error;
  // Both SELECTs, on CLACTRMT and on CLACTLCL, must have left an entry, although they only look
  // like reads. ASSERT is needed because the next line indexes the second row.
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(log.rows[1][3], "message:severity=1;Category= ;message=hello");
}

TEST_P(SqlSampleTest, ChangesAndClientSql) {
  // The first three updates work on the same row: the history then holds both new texts, and the
  // seven-character REEV_TIME is refused with "000100" left in place. In the lower-case query the
  // backslash makes '_' a plain character; as a wildcard it would match any name that is not
  // empty, and the empty result would prove nothing. In the DISTINCT query, '' in the IN list
  // matches an empty NODETYPE, which comes back as an empty line.
  Run({
      {"UPDATE Z9SRV.TSITDESC SET TEXT =  \"new text\", REEV_TIME =  \"000100\"  WHERE SITNAME =  "
       "\"Log_File_Stalled\" AND AUTOSTART = \"Y\" ",
       {}, 0, "SELECT TEXT, REEV_TIME FROM Z9SRV.TSITDESC WHERE SITNAME = \"Log_File_Stalled\"",
       {"new text|000100"}},
      {"UPDATE Z9SRV.TSITDESC SET TEXT = ? WHERE SITNAME = ?", {"by marker", "Log_File_Stalled"}, 0,
       "SELECT TEXT FROM Z9SRV.TSITDESC HISTORY() WHERE SITNAME = \"Log_File_Stalled\"",
       {"by marker", "new text"}},
      {"UPDATE Z9SRV.TSITDESC SET REEV_TIME = \"0001000\" WHERE SITNAME = \"Log_File_Stalled\"", {}, SQL_BAD_VALUE,
       "SELECT REEV_TIME FROM Z9SRV.TSITDESC WHERE SITNAME = \"Log_File_Stalled\"", {"000100"}},
      {"UPDATE Z9SRV.TSITSTSC AT (\"RELAY_WEST\") SET RESULTS =  \"x\" WHERE SITNAME =  \"Unix_Process_Missing\" ", {},
       0, "SELECT NODE, RESULTS FROM Z9SRV.TSITSTSC WHERE RESULTS = \"x\"", {"RELAY_WEST|x"}},
      {"DELETE FROM Z9SRV.TTMPLSIT AT (\"*HUB\") WHERE NAME = \"Log_File_Stalled\" AND  TEMPLATE = \"Log_Monitoring\"",
       {}, 0, "SELECT TEMPLATE FROM Z9SRV.TTMPLSIT WHERE NAME = \"Log_File_Stalled\"", {}},
      {"select sitname from z9srv.tsitdesc where not (sitname >= 'B' or sitname like '\\_%') order by sitname desc;",
       {}, 0, nullptr, {}},
      {"SELECT DISTINCT NODETYPE FROM Z9SRV.INODESTS WHERE NODETYPE IN ('M', '') AND Z9ONLINE <> 'N'", {}, 0,
       nullptr, {"", "M"}},
      {"SELECT TSITDESC.SITNAME FROM Z9SRV.TSITDESC WHERE SITINFO IS NOT NULL AND SITNAME LIKE 'VM%'", {}, 0,
       nullptr, {"VM_Guest_Memory_High", "VM_Host_Offline"}},
  });
}
