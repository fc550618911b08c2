// Test fixture of the SQL client library: a small hub database built with HubAdmin_Create (a
// file in a temporary folder, or a schema on the tests' PostgreSQL server), a broker file
// naming it, and helpers that run a statement through the full client path and hand back its
// rows as text, hold one request, or visit its rows. Engine-dependent tests run on both engines (SqlHubEngineTest).
#ifndef ORVANE_TESTS_PLATFORM_SQL_FIXTURE_H
#define ORVANE_TESTS_PLATFORM_SQL_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/sql/hubadmin.h"
#include "platform/sql/sql.h"

// The estate: hub HUB; remote server RELAY (its own thrunode); sysA reports to HUB; sysB to
// RELAY; sysC through mid1 and mid2 to RELAY (a two-level chain). LIST1 holds sysA and sysC.
static const char kSqlTestSchema[] = R"SQL(
CREATE TABLE "Z9SRV.INODESTS" (NODE CHAR(32), THRUNODE CHAR(32), NODETYPE CHAR(1),
  Z9ONLINE CHAR(1), ORIGINNODE CHAR(32), PRODUCT CHAR(3), AFFINITIES CHAR(43) DEFAULT '');
CREATE TABLE "Z9SRV.TNODELST" (NODELIST CHAR(32), NODE CHAR(32), NODETYPE CHAR(1));
CREATE TABLE "Z9SRV.TSITDESC" (SITNAME CHAR(32), AFFINITIES CHAR(43), TEXT VARCHAR(64),
  LABEL NCHAR(8), NOTE NVARCHAR(6), PRIO SMALLINT, SEV INTEGER);
CREATE UNIQUE INDEX "Z9SRV.TSITDESC.BYNAME" ON "Z9SRV.TSITDESC" (SITNAME);
CREATE TABLE "Z9SRV.TSITSTSC" (SITNAME CHAR(32), ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(32),
  DELTASTAT CHAR(1), RESULTS VARCHAR(256), NODE CHAR(32));
CREATE TABLE "Z9SRV.TSITSTSH" (SITNAME CHAR(32), ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(32),
  DELTASTAT CHAR(1), RESULTS VARCHAR(256), NODE CHAR(32));
CREATE TABLE "Z9SRV.ISITSTSH" (SITNAME CHAR(32), ORIGINNODE CHAR(32), ATOMIZE NVARCHAR(32),
  DELTASTAT CHAR(1), RESULTS VARCHAR(256), NODE CHAR(32));
CREATE TABLE "Z9SRV.TOBJACCL" (OBJNAME CHAR(32), OBJCLASS CHAR(4), NODEL CHAR(32),
  OPERATION CHAR(1), QIBCLASSID CHAR(4), LSTDATE CHAR(16), LSTUSRPRF CHAR(10));
CREATE TABLE "Z9SRV.CLACTRMT" (ACTSECURE CHAR(10), CLCMD VARCHAR(512), NODE CHAR(32), RC INTEGER);
CREATE TABLE "Z9SRV.CLACTLCL" (ACTSECURE CHAR(10), CLCMD VARCHAR(512), NODE CHAR(32), RC INTEGER);
CREATE TABLE "Z9SRV.TTMPLSIT" (NAME CHAR(32), TEMPLATE CHAR(32), STATE VARCHAR(38));
CREATE TABLE "SYSTEM.SYSAPPLS" (APPL_NAME CHAR(8), VERSION CHAR(10), LEVEL CHAR(2),
  TIMESTAMP CHAR(16), NODE CHAR(32));
CREATE TABLE "OLNX.CPUUSE" (ORIGINNODE CHAR(32), CPU INTEGER, BUSYPCT SMALLINT);
CREATE TABLE "OLNX.CPUUSE.HISTORY" (WRITETIME CHAR(16), ORIGINNODE CHAR(32), CPU INTEGER,
  BUSYPCT SMALLINT);
)SQL";

static const char kSqlTestData[] = R"SQL(
INSERT INTO HUB_PROPERTIES VALUES ('NODEID', 'HUB'), ('VERSION', '04.20.01'), ('BUILD', '42'),
  ('LEVEL', '3');
INSERT INTO HUB_ROUTING VALUES ('Z9SRV.TSITSTSC', 'SERVER', 'NODE'),
  ('Z9SRV.TSITSTSH', 'SERVER', 'NODE'), ('SYSTEM.SYSAPPLS', 'SERVER', 'NODE'),
  ('OLNX.CPUUSE', 'AGENT', 'ORIGINNODE');
INSERT INTO "Z9SRV.INODESTS" (NODE, THRUNODE, NODETYPE, Z9ONLINE, ORIGINNODE, PRODUCT) VALUES
  ('HUB', 'HUB', '', 'Y', 'HUB', 'EM'), ('RELAY', 'RELAY', '', 'Y', 'RELAY', 'EM'),
  ('sysA', 'HUB', 'M', 'Y', 'sysA', 'LNX'), ('sysB', 'RELAY', 'M', 'Y', 'sysB', 'LNX'),
  ('mid2', 'RELAY', 'M', 'Y', 'mid2', 'LNX'), ('mid1', 'mid2', 'M', 'Y', 'mid1', 'LNX'),
  ('sysC', 'mid1', 'M', 'N', 'sysC', 'LNX');
INSERT INTO "Z9SRV.TNODELST" VALUES ('LIST1', 'sysA', 'M'), ('LIST1', 'sysC', 'M'),
  ('*ALL_TAV', 'RELAY', 'M'), ('*HUB', 'HUB', 'M'), ('sysC', 'RELAY', 'V');
INSERT INTO "Z9SRV.TSITDESC" VALUES
  ('Linux_Busy', '1000000000000000000000000000000000000000000', 'busy', 'lab', 'nt', 1, 5),
  ('Linux_Idle', '1000000000000000000000000000000000000000001', 'idle', '', '', 2, 1),
  ('Disk_Low', '2000000000000000000000000000000000000000000', 'disk', '', '', 3, 3),
  ('Quote_Sit', '4000000000000000000000000000000000000000000', 'it''s "here"', '', '', 0, 0);
INSERT INTO "Z9SRV.TSITSTSC" VALUES ('Linux_Busy', 'sysB', '', 'Y', 'old', 'RELAY'),
  ('Disk_Low', 'sysA', '', 'N', '', 'HUB');
INSERT INTO "Z9SRV.TTMPLSIT" VALUES ('Linux_Busy', 'T1', 'ok');
INSERT INTO "SYSTEM.SYSAPPLS" VALUES ('OLNX', '04.20.01', '00', '1250101000000000', 'HUB'),
  ('OWIN', '04.20.01', '00', '1250101000000000', 'RELAY');
INSERT INTO "OLNX.CPUUSE" VALUES ('sysA', -1, 10), ('sysB', -1, 20), ('sysC', -1, 30),
  ('sysC', 0, 31);
INSERT INTO "OLNX.CPUUSE.HISTORY" VALUES ('1250101000000000', 'sysA', -1, 5),
  ('1250101001500000', 'sysA', -1, 7), ('1250101000000000', 'sysB', -1, 9);
)SQL";

typedef std::vector<std::vector<std::string>> SqlRows;

// The database engines a hub is kept by.
enum class SqlEngine { SQLITE, POSTGRES };

inline std::string SqlEngineName(const ::testing::TestParamInfo<SqlEngine>& info) {
  return info.param == SqlEngine::SQLITE ? "SQLite" : "PostgreSQL";
}

// The tests' PostgreSQL server: ORVANE_TEST_PG_URI (test.sh starts one), else a private server
// that this process starts with scripts/pg-instance in a temporary folder and stops at exit.
// Empty when it cannot be started (the test then fails, naming the cause in *error).
class SqlTestPgServer {
 public:
  static const std::string& Uri(std::string* error) {
    static SqlTestPgServer server;
    *error = server.error_;
    return server.uri_;
  }

 private:
  SqlTestPgServer() {
    const char* given = getenv("ORVANE_TEST_PG_URI");
    if (given && *given) {
      uri_ = given;
      return;
    }
    char pattern[] = "/tmp/orvane-pg-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "no temporary folder for the PostgreSQL server";
      return;
    }
    dir_ = pattern;
    std::string command = std::string(ORVANE_SOURCE_DIR) + "/scripts/pg-instance start '" + dir_ + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    std::string text;
    char buffer[512];
    while (out && fgets(buffer, sizeof buffer, out)) text += buffer;
    int rc = out ? pclose(out) : -1;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (rc == 0 && text.compare(0, 13, "postgresql://") == 0) uri_ = text;
    else error_ = "scripts/pg-instance start failed: " + text;
  }
  ~SqlTestPgServer() {
    if (dir_.empty()) return;
    std::string command = std::string(ORVANE_SOURCE_DIR) + "/scripts/pg-instance stop '" + dir_ +
                          "' >/dev/null 2>&1; rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot stop the PostgreSQL server in %s\n", dir_.c_str());
  }

  std::string dir_;
  std::string uri_;
  std::string error_;
};

// The address of a new hub for a test: a file in `dir`, or a schema of its own on the tests'
// PostgreSQL server. Empty (with *error) when the server is not there.
inline std::string SqlTestHubAddress(SqlEngine engine, const std::string& dir, const std::string& name,
                                     std::string* error) {
  if (engine == SqlEngine::SQLITE) return dir + "/" + name;
  const std::string& base = SqlTestPgServer::Uri(error);
  if (base.empty()) return std::string();
  static std::atomic<int> counter{0};
  std::string schema = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
                       std::to_string(time(nullptr) % 100000);
  // The schema also names the connections (application_name), so a test can find its own.
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema +
         "&application_name=" + schema;
}

// Converts the current row of an output area to text (fixed text without its padding).
inline std::vector<std::string> SqlRowText(sqlda* out) {
  std::vector<std::string> row;
  for (int i = 0; i < out->sqld; i++) {
    const sqlvar* v = Sql_Var(out, i);
    if (v->sqltype == SQL_TYPE_INTEGER) {
      int32_t n;
      memcpy(&n, v->sqldata, 4);
      row.push_back(std::to_string(n));
    } else if (v->sqltype == SQL_TYPE_SMALLINT) {
      int16_t n;
      memcpy(&n, v->sqldata, 2);
      row.push_back(std::to_string(n));
    } else {
      std::string s(v->sqldata, v->sqllen);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      row.push_back(s);
    }
  }
  return row;
}

// Stores a text into an input entry as the wrapper does (varying: length; fixed: over blanks).
inline void SqlSetText(sqlda* in, int i, const std::string& text) {
  sqlvar* v = Sql_Var(in, i);
  size_t n = text.size() < static_cast<size_t>(v->sqlcapacity) ? text.size() : v->sqlcapacity;
  if (v->sqltype == SQL_TYPE_CHAR || v->sqltype == SQL_TYPE_NCHAR) {
    memset(v->sqldata, ' ', v->sqlcapacity);
    memcpy(v->sqldata, text.data(), n);
  } else {
    memcpy(v->sqldata, text.data(), n);
    v->sqllen = static_cast<int16_t>(n);
  }
}

// Runs one statement on a path through prepare, create, open and fetch; marker values are
// texts. Returns the first failing status (0 when every row was read).
inline int SqlRun(SqlHandle path, const std::string& sql, SqlRows* rows = nullptr,
                  const std::vector<std::string>& inputs = {}) {
  if (rows) rows->clear();
  SqlHandle stmt{}, request{}, cursor{};
  int status = Sql_PrepareStatement(path, sql.c_str(), &stmt);
  if (status == 0) status = Sql_CreateRequest(path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0);
  sqlda* in = nullptr;
  sqlda* out = nullptr;
  if (status == 0) {
    Sql_GetInputSQLDA(request, &in);
    Sql_GetOutputSQLDA(cursor, &out);
    for (size_t i = 0; in && i < inputs.size() && i < static_cast<size_t>(in->sqld); i++)
      SqlSetText(in, static_cast<int>(i), inputs[i]);
    status = Sql_OpenRequest(request, in);
  }
  if (status == 0) {
    while ((status = Sql_Fetch(cursor, out)) == 0)
      if (rows) rows->push_back(SqlRowText(out));
    if (status == SQL_END_OF_DATA) status = 0;
    Sql_CloseRequest(request);
  }
  if (Sql_HandleValid(request)) Sql_DropRequest(request);
  if (Sql_HandleValid(stmt)) Sql_FreeStatement(stmt);
  return status;
}

// One request of a test: prepared, created (with a completion record when given) and its
// output area at hand; dropped at the end unless the test dropped it.
struct SqlTestRequest {
  SqlTestRequest(SqlHandle path, const char* sql, const Sql_Exit* exit = nullptr) {
    status = Sql_PrepareStatement(path, sql, &stmt);
    if (status == 0) status = Sql_CreateRequest(path, &request, 0, 0, exit, 0, 1, stmt, &cursor, 0);
    if (status == 0) Sql_GetOutputSQLDA(cursor, &out);
  }
  ~SqlTestRequest() {
    if (Sql_HandleValid(request)) Sql_DropRequest(request);
    if (Sql_HandleValid(stmt)) Sql_FreeStatement(stmt);
  }
  SqlTestRequest(const SqlTestRequest&) = delete;
  SqlTestRequest& operator=(const SqlTestRequest&) = delete;
  int status = 0;
  SqlHandle stmt{}, request{}, cursor{};
  sqlda* out = nullptr;
};

// Sql_VisitRows with a lambda as the visitor.
inline int SqlVisit(SqlHandle cursor, std::function<int(const Sql_Cell*, int)> body) {
  struct Visitor {
    static int Call(void* context, const Sql_Cell* cells, int count) {
      return (*static_cast<std::function<int(const Sql_Cell*, int)>*>(context))(cells, count);
    }
  };
  return Sql_VisitRows(cursor, &Visitor::Call, &body);
}

// A temporary folder with the test hub (the file "hub.db", or a PostgreSQL schema) and a
// broker file naming it as TAV "HUBTAV".
class SqlHubTest : public ::testing::Test {
 protected:
  virtual SqlEngine Engine() const { return SqlEngine::SQLITE; }
  void SetUp() override {
    char pattern[] = "/tmp/orvane-sql-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    file_ = SqlTestHubAddress(Engine(), dir_, "hub.db", &error);
    ASSERT_FALSE(file_.empty()) << error;
    ASSERT_EQ(HubAdmin_Create(file_.c_str(), kSqlTestSchema, kSqlTestData, false, &error), 0) << error;
    WriteBroker("# test broker\nHUBTAV HUB " + (Engine() == SqlEngine::SQLITE ? std::string("hub.db") : file_) + "\n");
    setenv("ORVANE_BROKER", (dir_ + "/broker").c_str(), 1);
    ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path_), 0) << Sql_GetLastError();
  }
  void TearDown() override {
    if (Sql_HandleValid(path_)) Sql_DestroyPath(path_);
    std::string error;
    if (Engine() == SqlEngine::POSTGRES && !file_.empty() && HubAdmin_Destroy(file_.c_str(), &error) != 0)
      ADD_FAILURE() << error;
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  void WriteBroker(const std::string& text) {
    FILE* f = fopen((dir_ + "/broker").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::string SocketPath(const std::string& file = "") const {
    return "NCS:{SOCKET=" + (file.empty() ? file_ : file) +
           "} QX/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";
  }
  // Rows of a query, or a failure naming the status and the library's message.
  SqlRows Rows(const std::string& sql, const std::vector<std::string>& inputs = {}) {
    SqlRows rows;
    int status = SqlRun(path_, sql, &rows, inputs);
    EXPECT_EQ(status, 0) << sql << ": " << Sql_GetLastError();
    return rows;
  }
  std::vector<std::string> Column(const std::string& sql, size_t index = 0) {
    std::vector<std::string> values;
    for (const auto& row : Rows(sql)) values.push_back(row.at(index));
    return values;
  }

  std::string dir_;
  std::string file_;  // the hub's address: a file, or a PostgreSQL URI
  SqlHandle path_{};
};

// SqlHubTest on each engine (TEST_P; instantiated once in sql_dialect_test.cpp).
class SqlHubEngineTest : public SqlHubTest, public ::testing::WithParamInterface<SqlEngine> {
 protected:
  SqlEngine Engine() const override { return GetParam(); }
};

#endif
