// Statement forms of the hub dialect on a small estate of our own: node lists in AT lists,
// HISTORY() of hub tables and views, history kept by writes, national "N 0", values checked
// against their columns, the take-action target, the refused AND/OR filter operator, the
// bound on one result's memory and queries of one hub that do not wait for each other.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tests/platform/sql_fixture.h"

namespace {

// The estate: hub HUBX and relay REL1 (each its own thrunode); a1 reports to HUBX, a2 and a3
// to REL1. GRP1 lists a1 and a3. ODEM.VMETRIC is a view of ODEM.METRIC's slot -1 rows.
const char kFormsSchema[] = R"SQL(
CREATE TABLE "Z9SRV.INODESTS" (NODE CHAR(32), THRUNODE CHAR(32), NODETYPE CHAR(1),
  Z9ONLINE CHAR(1), ORIGINNODE CHAR(32), PRODUCT CHAR(8));
CREATE TABLE "Z9SRV.TNODELST" (NODELIST CHAR(32), NODE CHAR(32), NODETYPE CHAR(1));
CREATE TABLE "Z9SRV.TSITDESC" (SITNAME CHAR(32), TEXT VARCHAR(16), CODE CHAR(10), LABEL NCHAR(8),
  PRIO SMALLINT, SEV INTEGER);
CREATE TABLE "Z9SRV.TSITSTSC" (SITNAME CHAR(32), ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(32),
  DELTASTAT CHAR(1), RESULTS VARCHAR(256), NODE CHAR(32));
CREATE TABLE "Z9SRV.TSITSTSC.HISTORY" (WRITETIME CHAR(16), SITNAME CHAR(32), ORIGINNODE CHAR(32),
  ATOMIZE NVARCHAR(32), DELTASTAT CHAR(1), RESULTS VARCHAR(256), NODE CHAR(32));
CREATE TABLE "Z9SRV.TSITSTSH" (SITNAME CHAR(32), ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(32),
  DELTASTAT CHAR(1), RESULTS VARCHAR(256), NODE CHAR(32));
CREATE TABLE "Z9SRV.TSITSTSH.HISTORY" (WRITETIME CHAR(16), SITNAME CHAR(32), ORIGINNODE CHAR(32),
  ATOMIZE NVARCHAR(32), DELTASTAT CHAR(1), RESULTS VARCHAR(256), NODE CHAR(32));
CREATE TABLE "Z9SRV.CLACTRMT" (ACTSECURE CHAR(10), CLCMD VARCHAR(512), NODE CHAR(32), RC INTEGER);
CREATE TABLE "ODEM.METRIC" (ORIGINNODE CHAR(32), SLOT INTEGER, READING SMALLINT);
CREATE TABLE "ODEM.METRIC.HISTORY" (WRITETIME CHAR(16), ORIGINNODE CHAR(32), SLOT INTEGER,
  READING SMALLINT);
CREATE VIEW "ODEM.VMETRIC" AS SELECT ORIGINNODE, READING FROM "ODEM.METRIC" WHERE SLOT = -1;
CREATE VIEW "ODEM.VMETRIC.HISTORY" AS
  SELECT WRITETIME, ORIGINNODE, READING FROM "ODEM.METRIC.HISTORY" WHERE SLOT = -1;
CREATE TABLE "ODEM.BULK" (ORIGINNODE CHAR(32), BODY VARCHAR(4096));
)SQL";

const char kFormsData[] = R"SQL(
INSERT INTO HUB_PROPERTIES VALUES ('NODEID', 'HUBX');
INSERT INTO HUB_ROUTING VALUES ('Z9SRV.TSITSTSC', 'SERVER', 'NODE'),
  ('Z9SRV.TSITSTSH', 'SERVER', 'NODE'), ('ODEM.METRIC', 'AGENT', 'ORIGINNODE'),
  ('ODEM.VMETRIC', 'AGENT', 'ORIGINNODE'), ('ODEM.BULK', 'AGENT', 'ORIGINNODE');
INSERT INTO "Z9SRV.INODESTS" VALUES ('HUBX', 'HUBX', '', 'Y', 'HUBX', 'EM'),
  ('REL1', 'REL1', '', 'Y', 'REL1', 'EM'), ('a1', 'HUBX', 'M', 'Y', 'a1', 'ODM'),
  ('a2', 'REL1', 'M', 'Y', 'a2', 'ODM'), ('a3', 'REL1', 'M', 'N', 'a3', 'ODM');
INSERT INTO "Z9SRV.TNODELST" VALUES ('GRP1', 'a1', 'M'), ('GRP1', 'a3', 'M'),
  ('*ALL_TAV', 'REL1', 'M'), ('*HUB', 'HUBX', 'M'), ('a3', 'REL1', 'V');
INSERT INTO "Z9SRV.TSITDESC" VALUES ('Sit_One', 'one', 'C1', 'lab', 1, 5);
INSERT INTO "Z9SRV.TSITSTSC" VALUES ('Sit_One', 'a2', '', 'Y', 'r', 'REL1'),
  ('Sit_One', 'a1', '', 'N', 'r', 'HUBX');
INSERT INTO "Z9SRV.TSITSTSC.HISTORY" VALUES ('1251224000000000', 'Sit_One', 'a2', '', 'Y', 'r', 'REL1');
INSERT INTO "ODEM.METRIC" VALUES ('a1', -1, 10), ('a2', -1, 20), ('a3', -1, 30), ('a3', 0, 31);
INSERT INTO "ODEM.METRIC.HISTORY" VALUES ('1251224000000000', 'a1', -1, 5),
  ('1251224000100000', 'a3', -1, 7), ('1251224000100000', 'a3', 0, 8);
)SQL";

// 300 rows of 4,096 bytes for the bound on one result's memory.
std::string BulkRows() {
  std::string sql = "INSERT INTO \"ODEM.BULK\" VALUES ";
  const std::string body(4096, 'a');
  for (int i = 0; i < 300; i++) sql += std::string(i ? ", " : "") + "('a2', '" + body + "')";
  return sql + ";";
}

typedef std::vector<std::string> Lines;

// One step of a run over the estate: a statement, the status it gives and the rows it reads,
// or (with `check`) the rows a query reads after it.
struct Step {
  const char* statement;
  int status;
  const char* check;
  Lines rows;
};

// The estate on each engine.
class SqlFormsTest : public ::testing::TestWithParam<SqlEngine> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-forms-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    file_ = NewHub("forms.db", &error);
    ASSERT_FALSE(file_.empty()) << error;
    ASSERT_EQ(HubAdmin_Create(file_.c_str(), kFormsSchema, (kFormsData + BulkRows()).c_str(), false, &error), 0)
        << error;
    FILE* f = fopen((dir_ + "/broker").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(("FORMS HUBX " + (GetParam() == SqlEngine::SQLITE ? std::string("forms.db") : file_) + "\n").c_str(), f);
    fclose(f);
    setenv("ORVANE_BROKER", (dir_ + "/broker").c_str(), 1);
    ASSERT_EQ(Sql_CreatePath(Path().c_str(), nullptr, &path_), 0) << Sql_GetLastError();
  }
  // The address of a new hub of this engine (removed at the end of the test).
  std::string NewHub(const char* name, std::string* error) {
    std::string address = SqlTestHubAddress(GetParam(), dir_, name, error);
    if (GetParam() == SqlEngine::POSTGRES && !address.empty()) servers_.push_back(address);
    return address;
  }
  void TearDown() override {
    if (Sql_HandleValid(path_)) Sql_DestroyPath(path_);
    std::string error;
    for (const std::string& hub : servers_)
      if (HubAdmin_Destroy(hub.c_str(), &error) != 0) ADD_FAILURE() << error;
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  std::string Path() const { return "NCS:{SOCKET=" + file_ + "} QX/DS:{SERVER=SRVR01 USER=KSH}"; }

  // Rows of a query as "a|b|c" texts, sorted.
  std::vector<std::string> Joined(const std::string& sql, int* status = nullptr) {
    SqlRows rows;
    int rc = SqlRun(path_, sql, &rows);
    if (status) *status = rc;
    else EXPECT_EQ(rc, 0) << sql << ": " << Sql_GetLastError();
    return Sorted(rows);
  }

  // Runs the steps in order on the one estate.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SqlRows rows;
      int status = SqlRun(path_, s.statement, &rows);
      EXPECT_EQ(status, s.status) << s.statement << "\n  " << Sql_GetLastError();
      if (s.check) {
        EXPECT_EQ(Joined(s.check), s.rows) << s.statement << "\n  then " << s.check;
      } else if (s.status == 0) {
        EXPECT_EQ(Lines(Sorted(rows)), s.rows) << s.statement;
      }
    }
  }
  static Lines Sorted(const SqlRows& rows) {
    Lines out;
    for (const auto& row : rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); i++) line += (i ? "|" : "") + row[i];
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::string file_;
  std::vector<std::string> servers_;  // hubs made on the PostgreSQL server
  SqlHandle path_{};
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Engines, SqlFormsTest, ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES),
                         SqlEngineName);

TEST_P(SqlFormsTest, NodeListsAndManagedSystemsStandForTheirRowsInAtLists) {
  Run({
      {"SELECT ORIGINNODE, READING FROM ODEM.METRIC AT (\"GRP1\") WHERE SLOT = -1", 0, nullptr,
       {"a1|10", "a3|30"}},
      {"SELECT ORIGINNODE FROM ODEM.METRIC AT (\"GRP1\") WHERE SYSTEM.PARMA(\"NODELIST\", \"GRP1\", 4) AND SLOT = -1",
       0, nullptr, {"a1", "a3"}},
      {"SELECT ORIGINNODE FROM ODEM.METRIC WHERE SYSTEM.PARMA(\"NODELIST\", \"GRP1\", 4) AND SLOT = -1", 0,
       nullptr, {"a1", "a3"}},
      {"SELECT ORIGINNODE, READING FROM ODEM.METRIC AT (\"a2\")", 0, nullptr, {"a2|20"}},
      {"SELECT ORIGINNODE FROM ODEM.METRIC AT (\"REL1\") WHERE SLOT = -1", 0, nullptr, {"a2", "a3"}},
      {"SELECT ORIGINNODE FROM ODEM.METRIC AT (\"*HUB\", \"GRP1\") WHERE SLOT = -1", 0, nullptr, {"a1", "a3"}},
      {"SELECT ORIGINNODE FROM ODEM.METRIC AT (\"NOSUCH\")", 0, nullptr, {}},
      // A server table: a list of servers stands for them too.
      {"SELECT ORIGINNODE FROM Z9SRV.TSITSTSC AT (\"*ALL_TAV\")", 0, nullptr, {"a2"}},
  });
}

TEST_P(SqlFormsTest, HistoryOfHubTablesAndViews) {
  Run({
      {"SELECT SITNAME, ORIGINNODE, WRITETIME FROM Z9SRV.TSITSTSC AT (\"REL1\") HISTORY() WHERE SITNAME = \"Sit_One\"",
       0, nullptr, {"Sit_One|a2|1251224000000000"}},
      {"SELECT ORIGINNODE FROM Z9SRV.TSITSTSC AT (\"HUBX\") HISTORY()", 0, nullptr, {}},
      // Views answer like tables: routing, NODELIST, history.
      {"SELECT ORIGINNODE, READING FROM ODEM.VMETRIC AT (\"REL1\")", 0, nullptr, {"a2|20", "a3|30"}},
      {"SELECT ORIGINNODE FROM ODEM.VMETRIC WHERE SYSTEM.PARMA(\"NODELIST\", \"GRP1\", 4)", 0, nullptr,
       {"a1", "a3"}},
      {"SELECT ORIGINNODE, READING, WRITETIME FROM ODEM.VMETRIC AT (\"GRP1\") HISTORY()", 0, nullptr,
       {"a1|5|1251224000000000", "a3|7|1251224000100000"}},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC HISTORY()", SQL_UNKNOWN_TABLE, nullptr, {}},
  });
}

TEST_P(SqlFormsTest, WritesKeepHistoryRows) {
  const char* statusHistory = "SELECT ORIGINNODE, RESULTS FROM Z9SRV.TSITSTSC AT (\"REL1\") HISTORY()";
  Run({
      {"UPDATE Z9SRV.TSITSTSC AT (\"REL1\") SET RESULTS = \"s\" WHERE SITNAME = \"Sit_One\"", 0, statusHistory,
       {"a2|r", "a2|s"}},
      // A status insert writes the current row of a3 (held by REL1) and both history tables.
      {"INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") (SITNAME, ORIGINNODE, ATOMIZE, DELTASTAT, RESULTS) "
       "VALUES (\"Sit_One\", \"a3\", N\"\", \"Y\", \"x\")",
       0, statusHistory, {"a2|r", "a2|s", "a3|x"}},
      {"SELECT ORIGINNODE, DELTASTAT FROM Z9SRV.TSITSTSH HISTORY()", 0, nullptr, {"a3|Y"}},
      {"INSERT INTO ODEM.METRIC AT (\"a1\") (SLOT, READING) VALUES (-1, 3)", 0,
       "SELECT READING FROM ODEM.METRIC AT (\"a1\") HISTORY() WHERE SLOT = -1", {"3", "5"}},
      // A refused change writes no history either.
      {"UPDATE ODEM.METRIC SET READING = 99999 WHERE ORIGINNODE = \"a1\"", SQL_BAD_VALUE,
       "SELECT READING FROM ODEM.METRIC AT (\"a1\") HISTORY()", {"3", "5"}},
      {"DELETE FROM ODEM.METRIC WHERE ORIGINNODE = \"a1\"", 0,
       "SELECT READING FROM ODEM.METRIC AT (\"a1\") HISTORY()", {"3", "5"}},
  });
}

TEST_P(SqlFormsTest, StoredValuesMustFitTheirColumns) {
  const char* row = "SELECT TEXT, CODE, LABEL, PRIO, SEV FROM Z9SRV.TSITDESC";
  Run({
      {"UPDATE Z9SRV.TSITDESC SET PRIO = 70000 WHERE SITNAME = \"Sit_One\"", SQL_BAD_VALUE, row,
       {"one|C1|lab|1|5"}},
      {"UPDATE Z9SRV.TSITDESC SET PRIO = -32769", SQL_BAD_VALUE, nullptr, {}},
      {"UPDATE Z9SRV.TSITDESC SET SEV = 2147483648", SQL_BAD_VALUE, nullptr, {}},
      {"UPDATE Z9SRV.TSITDESC SET SEV = \"abc\"", SQL_BAD_VALUE, nullptr, {}},
      {"UPDATE Z9SRV.TSITDESC SET SEV = 2.5", SQL_BAD_VALUE, nullptr, {}},
      {"UPDATE Z9SRV.TSITDESC SET CODE = \"ABCDEFGHIJKLMNOPQR\"", SQL_BAD_VALUE, nullptr, {}},
      {"UPDATE Z9SRV.TSITDESC SET TEXT = \"seventeen bytes!!\"", SQL_BAD_VALUE, nullptr, {}},
      // Several values: one that does not fit stores none of them.
      {"UPDATE Z9SRV.TSITDESC SET TEXT = \"two\", PRIO = 40000", SQL_BAD_VALUE, row, {"one|C1|lab|1|5"}},
      {"INSERT INTO Z9SRV.TSITDESC (SITNAME, PRIO) VALUES (\"Sit_Two\", 99999)", SQL_BAD_VALUE,
       "SELECT SITNAME FROM Z9SRV.TSITDESC", {"Sit_One"}},
      // What fits is stored in its column's kind: integer text as a number, a number as text,
      // fixed text without its trailing blanks.
      {"UPDATE Z9SRV.TSITDESC SET PRIO = \" 12 \", SEV = 0x10, CODE = 0, TEXT = \"sixteen bytes!!!\", "
       "LABEL = N\"ab      \"",
       0, row, {"sixteen bytes!!!|0|ab|12|16"}},
      {"UPDATE Z9SRV.TSITDESC SET PRIO = -32768, SEV = -2147483648, CODE = \"ABCDEFGHIJ   \"", 0,
       "SELECT CODE, PRIO, SEV FROM Z9SRV.TSITDESC", {"ABCDEFGHIJ|-32768|-2147483648"}},
      // The national text of an unquoted number.
      {"UPDATE Z9SRV.TSITDESC SET LABEL = N 0 WHERE SITNAME = \"Sit_One\"", 0,
       "SELECT LABEL FROM Z9SRV.TSITDESC WHERE LABEL = N 0", {"0"}},
      {"INSERT INTO Z9SRV.TSITDESC AT (\"*HUB\") ( SITNAME, LABEL, PRIO ) VALUES( \"Sit_Two\", N 0 , 0 )", 0,
       "SELECT SITNAME, LABEL, PRIO FROM Z9SRV.TSITDESC WHERE SITNAME = \"Sit_Two\"", {"Sit_Two|0|0"}},
  });
}

TEST_P(SqlFormsTest, TakeActionAndRefusedOperators) {
  Run({
      {"SELECT ACTSECURE, CLCMD, NODE, RC FROM Z9SRV.CLACTRMT WHERE SYSTEM.PARMA(\"NODELIST\", \"a2\", 2) AND "
       "ACTSECURE = \"me\" AND CLCMD = \"restart\"",
       0, nullptr, {"me|restart|a2|0"}},
      {"SELECT NODE FROM Z9SRV.CLACTRMT AT (\"REL1\") WHERE CLCMD = \"x\"", 0, nullptr, {"REL1"}},
      {"SELECT NODE FROM Z9SRV.CLACTRMT WHERE CLCMD = \"x\"", 0, nullptr, {"HUBX"}},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME AND \"x\"", SQL_SYNTAX_ERROR, nullptr, {}},
      {"SELECT SITNAME FROM Z9SRV.TSITDESC WHERE PRIO OR 1", SQL_SYNTAX_ERROR, nullptr, {}},
  });
  HubAdmin_Result log;
  std::string error;
  ASSERT_EQ(HubAdmin_ActionLog(file_.c_str(), &log, &error), 0) << error;
  ASSERT_EQ(log.rows.size(), 3u);
  EXPECT_EQ(log.rows[0][2], "a2");
  EXPECT_EQ(log.rows[1][2], "REL1");
  EXPECT_EQ(log.rows[2][2], "*HUB");
  EXPECT_EQ(SqlRun(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME AND \"x\""), SQL_SYNTAX_ERROR);
  EXPECT_NE(std::string(Sql_GetLastError()).find("operator AND"), std::string::npos) << Sql_GetLastError();
}

// A marker's input entry whose length lies beyond its area stores nothing.
TEST_P(SqlFormsTest, MarkerValuesOutsideTheirAreaAreRefused) {
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "UPDATE Z9SRV.TSITDESC SET TEXT = ? WHERE SITNAME = ?", &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  sqlda* in = nullptr;
  Sql_GetInputSQLDA(request, &in);
  ASSERT_NE(in, nullptr);
  SqlSetText(in, 0, "new");
  SqlSetText(in, 1, "Sit_One");
  Sql_Var(in, 0)->sqllen = 17;  // VARCHAR(16)
  EXPECT_EQ(Sql_OpenRequest(request, in), SQL_BAD_VALUE);
  Sql_Var(in, 0)->sqllen = -1;
  EXPECT_EQ(Sql_OpenRequest(request, in), SQL_BAD_VALUE);
  Sql_Var(in, 0)->sqllen = 3;
  EXPECT_EQ(Sql_OpenRequest(request, in), 0) << Sql_GetLastError();
  Sql_CloseRequest(request);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);
  EXPECT_EQ(Joined("SELECT TEXT FROM Z9SRV.TSITDESC"), Lines{"new"});
}

// Past the bound one result may hold, reading its rows fails clearly (the open reads the first
// batch of a large result, the fetch that passes the bound fails) and the next query works.
TEST_P(SqlFormsTest, OneResultHoldsAtMostTheSetMemory) {
  const char* wide = "SELECT BODY, BODY, BODY FROM ODEM.BULK";  // 300 rows of 12 KB
  setenv("ORVANE_SQL_MAX_RESULT_MB", "1", 1);
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, wide, &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  EXPECT_EQ(Sql_OpenRequest(request, nullptr), 0) << Sql_GetLastError();
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  int fetched = 0, rc = 0;
  while ((rc = Sql_Fetch(cursor, out)) == 0) fetched++;
  EXPECT_EQ(rc, SQL_NO_MEMORY);
  EXPECT_GT(fetched, 0);
  EXPECT_LT(fetched, 300);
  EXPECT_NE(std::string(Sql_GetLastError()).find("ORVANE_SQL_MAX_RESULT_MB"), std::string::npos)
      << Sql_GetLastError();
  EXPECT_EQ(Sql_Fetch(cursor, out), SQL_END_OF_DATA);
  Sql_CloseRequest(request);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);
  EXPECT_EQ(Joined("SELECT SITNAME FROM Z9SRV.TSITDESC"), Lines{"Sit_One"});
  setenv("ORVANE_SQL_MAX_RESULT_MB", "8", 1);
  EXPECT_EQ(Joined(wide).size(), 300u);
  unsetenv("ORVANE_SQL_MAX_RESULT_MB");
}

// Queries of one path evaluate at the same time: eight slow ones take far less than eight
// times one (the bound is generous; the speed-up is measured by bench/hub_concurrency). That
// needs cores to run them on: with fewer than four for this process the test reports itself
// skipped, saying why.
TEST_P(SqlFormsTest, ConcurrentQueriesDoNotWaitForEachOther) {
  std::string error;
  const std::string many = NewHub("many.db", &error);
  ASSERT_FALSE(many.empty()) << error;
  ASSERT_EQ(HubAdmin_Create(many.c_str(),
                            "CREATE TABLE \"ODEM.MANY\" (ORIGINNODE CHAR(32), TAG CHAR(8));",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
                            "INSERT INTO \"ODEM.MANY\" SELECT 'a' || (i % 7), 't' || (1000000 + i) FROM n;",
                            false, &error), 0) << error;
  SqlHandle path{};
  ASSERT_EQ(Sql_CreatePath(("NCS:{SOCKET=" + many + "} QX/DS:{SERVER=SRVR01}").c_str(), nullptr, &path), 0);
  // Every row is read and matched four times; none qualifies.
  const std::string slow =
      "SELECT ORIGINNODE FROM ODEM.MANY WHERE TAG LIKE '%z%' OR TAG LIKE '%y%' OR "
      "ORIGINNODE LIKE '%z%' OR ORIGINNODE LIKE '%y%'";
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Eight at once; the seconds after the start at which each ended.
  auto eightAtOnce = [&] {
    std::vector<double> ends(8);
    std::vector<std::thread> threads;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i] {
        EXPECT_EQ(SqlRun(path, slow), 0) << Sql_GetLastError();
        ends[i] = since(start);
      });
    }
    for (auto& t : threads) t.join();
    return ends;
  };
  // A first round opens the readers the hub keeps, so neither timed round pays for opening
  // connections. Then eight queries one after another against eight at once, measured in the
  // same run, so that a machine loaded by other tests slows both alike.
  eightAtOnce();
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 8; i++) EXPECT_EQ(SqlRun(path, slow), 0) << Sql_GetLastError();
  double serial = since(start);
  std::vector<double> ends = eightAtOnce();
  Sql_DestroyPath(path);
  double eight = *std::max_element(ends.begin(), ends.end());
  // The cores this process may run on (its affinity), not the machine's.
  cpu_set_t cpus;
  int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (cores < 4) {
    GTEST_SKIP() << "eight queries at once cannot be faster than in turn on " << cores
                 << " core(s): the bound needs 4 or more";
  }
  EXPECT_LT(eight, serial * 0.75) << "eight in turn " << serial << " s, eight at once " << eight
                                  << " s";
}
