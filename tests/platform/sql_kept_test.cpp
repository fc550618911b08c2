// Paths kept per hub and logon, and statements kept per path and text, on both engines: every
// change of a user (password, mode, removal), of the hub's properties and routing, and of a
// table's schema reaches the next logon or prepare; a logon that differs from a kept one in any
// byte is checked on its own; kept paths and statements past their bounds still work.
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace.h"
#include "tests/platform/sql_fixture.h"

namespace {

class SqlKeptTest : public SqlHubTest, public ::testing::WithParamInterface<SqlEngine> {
 protected:
  SqlEngine Engine() const override { return GetParam(); }

  void SetUp() override {
    SqlHubTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "alice", "Alice-Pass-1", &error), 0) << error;
    ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "viewer", "View-Pass-1", &error, HUBADMIN_READ_ONLY), 0)
        << error;
    SetProperty("VALIDATION", "Y");
  }

  void SetProperty(const char* name, const char* value) {
    std::string error;
    ASSERT_EQ(HubAdmin_SetProperty(file_.c_str(), name, value, &error), 0) << error;
  }

  // Opens a path logged on as user/password; 0 or the refusal.
  int Open(const char* user, const char* password, SqlHandle* path) {
    Sql_Logon logon;
    memset(&logon, 0, sizeof logon);
    memcpy(logon.userId, user, strnlen(user, 16));
    memcpy(logon.password, password, strnlen(password, 16));
    memcpy(logon.clientHost, "testhost", 8);
    return Sql_CreatePath(SocketPath().c_str(), &logon, path);
  }

  // What a new path of user/password does: the logon's refusal, else the status of a change
  // (SQL_LOGON_READ_ONLY for a read-only user) after a query that must run.
  int Logon(const char* user, const char* password) {
    SqlHandle path{};
    int status = Open(user, password, &path);
    if (status) return status;
    SqlRows rows;
    EXPECT_EQ(SqlRun(path, "SELECT SITNAME FROM Z9SRV.TSITDESC", &rows), 0) << Sql_GetLastError();
    EXPECT_EQ(rows.size(), 4u);
    status = SqlRun(path, "UPDATE Z9SRV.TSITDESC SET TEXT = 'kept' WHERE SITNAME = 'Quote_Sit'");
    Sql_DestroyPath(path);
    return status;
  }

  // Runs SQL of the engine itself on the hub (not hub SQL).
  void Exec(const std::string& sql) {
    if (Engine() == SqlEngine::SQLITE) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 5000);
      char* message = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
          << (message ? message : "");
      sqlite3_free(message);
      sqlite3_close(db);
      return;
    }
    std::string script = dir_ + "/change.sql";
    std::ofstream(script) << sql;
    std::string command = "psql -X -q -v ON_ERROR_STOP=1 -f '" + script + "' '" + file_ + "' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << command;
  }

  // A schema change is seen at once on SQLite; on PostgreSQL within ORVANE_PG_SCHEMA_CHECK_MS
  // (1 second by default).
  void AwaitSchemaCheck() {
    if (Engine() == SqlEngine::POSTGRES) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  // The rows of a statement on a new path of alice, and what the hub tool (a path of its own,
  // nothing kept) gives for it.
  void ExpectAsAFreshPath(const std::string& sql) {
    SqlHandle path{};
    ASSERT_EQ(Open("alice", "Alice-Pass-1", &path), 0) << Sql_GetLastError();
    SqlRows rows;
    EXPECT_EQ(SqlRun(path, sql, &rows), 0) << sql << ": " << Sql_GetLastError();
    Sql_DestroyPath(path);
    HubAdmin_Result fresh;
    std::string error;
    ASSERT_EQ(HubAdmin_Query(file_.c_str(), sql.c_str(), &fresh, &error), 0) << error;
    std::vector<std::string> got, want;
    for (const auto& row : rows) got.push_back(row.at(0));
    for (const auto& row : fresh.rows) {
      std::string v = row.at(0);
      while (!v.empty() && v.back() == ' ') v.pop_back();
      want.push_back(v);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << sql;
  }

  // The capacity of output entry `column` of a statement prepared on a new path of alice.
  int Capacity(const std::string& sql, int column, int* status) {
    SqlHandle path{}, stmt{}, request{}, cursor{};
    int capacity = -1;
    *status = Open("alice", "Alice-Pass-1", &path);
    if (*status == 0) *status = Sql_PrepareStatement(path, sql.c_str(), &stmt);
    if (*status == 0) *status = Sql_CreateRequest(path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0);
    if (*status == 0) {
      sqlda* out = nullptr;
      Sql_GetOutputSQLDA(cursor, &out);
      capacity = Sql_Var(out, column)->sqlcapacity;
      *status = Sql_OpenRequest(request, nullptr);
      while (*status == 0 && Sql_Fetch(cursor, out) == 0) {
      }
      Sql_DropRequest(request);
    }
    if (Sql_HandleValid(stmt)) Sql_FreeStatement(stmt);
    if (Sql_HandleValid(path)) Sql_DestroyPath(path);
    return capacity;
  }
};

// One user through its changes: each step's change, then what logons give (every logon twice,
// so that the second meets the path kept by the first).
TEST_P(SqlKeptTest, EachChangeOfAUserReachesItsNextLogon) {
  std::string error;
  struct Attempt {
    const char* password;
    int expected;  // the logon's refusal, or the status of a change on its path
  };
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::vector<Attempt> logons;
  } steps[] = {
      {"first logons", [] {}, {{"Alice-Pass-1", 0}, {"Alice-Pass-X", SQL_LOGON_REFUSED}, {"Alice-Pass-", SQL_LOGON_REFUSED},
                               {"Alice-Pass-1 ", SQL_LOGON_REFUSED}, {"alice-Pass-1", SQL_LOGON_REFUSED}}},
      {"rows of another table change", [&] { Exec("UPDATE \"Z9SRV.TSITDESC\" SET \"TEXT\" = 'other' WHERE \"SITNAME\" = 'Disk_Low'"); },
       {{"Alice-Pass-1", 0}}},
      {"a new password",
       [&] { ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "alice", "Alice-Pass-2", &error), 0) << error; },
       {{"Alice-Pass-1", SQL_LOGON_REFUSED}, {"Alice-Pass-2", 0}}},
      {"read-only",
       [&] { ASSERT_EQ(HubAdmin_SetUserMode(file_.c_str(), "alice", true, &error), 0) << error; },
       {{"Alice-Pass-2", SQL_LOGON_READ_ONLY}}},
      {"read-write again",
       [&] { ASSERT_EQ(HubAdmin_SetUserMode(file_.c_str(), "alice", false, &error), 0) << error; },
       {{"Alice-Pass-2", 0}}},
      {"removed", [&] { ASSERT_EQ(HubAdmin_RemoveUser(file_.c_str(), "alice", &error), 0) << error; },
       {{"Alice-Pass-2", SQL_LOGON_REFUSED}}},
      {"added again, read-only",
       [&] {
         ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "alice", "Alice-Pass-2", &error, HUBADMIN_READ_ONLY), 0)
             << error;
       },
       {{"Alice-Pass-2", SQL_LOGON_READ_ONLY}}},
      {"validation off", [&] { SetProperty("VALIDATION", "N"); },
       {{"Alice-Pass-2", 0}, {"any password", 0}}},
      {"validation on", [&] { SetProperty("VALIDATION", "Y"); },
       {{"any password", SQL_LOGON_REFUSED}, {"Alice-Pass-2", SQL_LOGON_READ_ONLY}}},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.change);
    s.apply();
    for (const Attempt& l : s.logons) {
      for (int again = 0; again < 2; again++) {
        EXPECT_EQ(Logon("alice", l.password), l.expected) << l.password << (again ? " (again)" : "");
      }
    }
  }
  // Another user's logons were never the kept ones.
  EXPECT_EQ(Logon("viewer", "View-Pass-1"), SQL_LOGON_READ_ONLY);
  EXPECT_EQ(Logon("viewer", "Alice-Pass-2"), SQL_LOGON_REFUSED);
}

// A logon seen before is not opened again, while a change of the hub's rows elsewhere leaves
// its user as it was (the path trace names each path opened).
TEST_P(SqlKeptTest, ALogonSeenBeforeIsNotOpenedAgain) {
  std::string trace = dir_ + "/trace.log";
  Trace_SetFile(trace.c_str());
  Trace_Configure("sqlclient=state");
  EXPECT_EQ(Logon("alice", "Alice-Pass-1"), 0);
  EXPECT_EQ(Logon("alice", "Alice-Pass-1"), 0);
  Exec("UPDATE \"Z9SRV.TSITDESC\" SET \"TEXT\" = 'other' WHERE \"SITNAME\" = 'Disk_Low'");
  EXPECT_EQ(Logon("alice", "Alice-Pass-1"), 0);
  Trace_Configure("error");
  Trace_SetFile(nullptr);
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  size_t opened = 0;
  const std::string line = "opened for user 'alice'";
  for (size_t at = text.str().find(line); at != std::string::npos; at = text.str().find(line, at + 1)) opened++;
  EXPECT_EQ(opened, 1u) << text.str();
}

// The same statement text prepared again after its table's schema changed is translated
// again: the output area follows the new column, and a column or table gone is refused.
TEST_P(SqlKeptTest, AKeptStatementIsTranslatedAgainWhenItsTableChanges) {
  const std::string sql = "SELECT SITNAME, TEXT FROM Z9SRV.TSITDESC";
  int status = 0;
  EXPECT_EQ(Capacity(sql, 1, &status), 64);
  EXPECT_EQ(status, 0) << Sql_GetLastError();
  EXPECT_EQ(Capacity(sql, 1, &status), 64);  // kept
  if (Engine() == SqlEngine::SQLITE) {
    Exec("CREATE TABLE \"Z9SRV.TSITDESC.NEW\" (SITNAME CHAR(32), AFFINITIES CHAR(43), TEXT VARCHAR(128), "
         "LABEL NCHAR(8), NOTE NVARCHAR(6), PRIO SMALLINT, SEV INTEGER);"
         "INSERT INTO \"Z9SRV.TSITDESC.NEW\" SELECT * FROM \"Z9SRV.TSITDESC\";"
         "DROP TABLE \"Z9SRV.TSITDESC\";"
         "ALTER TABLE \"Z9SRV.TSITDESC.NEW\" RENAME TO \"Z9SRV.TSITDESC\";");
  } else {
    Exec("CREATE DOMAIN \"VARCHAR(128)\" AS text;"
         "ALTER TABLE \"Z9SRV.TSITDESC\" ALTER COLUMN \"TEXT\" TYPE \"VARCHAR(128)\";");
  }
  AwaitSchemaCheck();
  EXPECT_EQ(Capacity(sql, 1, &status), 128);
  EXPECT_EQ(status, 0) << Sql_GetLastError();
  Exec(Engine() == SqlEngine::SQLITE ? "ALTER TABLE \"Z9SRV.TSITDESC\" DROP COLUMN TEXT"
                                     : "ALTER TABLE \"Z9SRV.TSITDESC\" DROP COLUMN \"TEXT\"");
  AwaitSchemaCheck();
  Capacity(sql, 1, &status);
  EXPECT_EQ(status, SQL_UNKNOWN_COLUMN) << Sql_GetLastError();
  Exec("DROP TABLE \"Z9SRV.TSITDESC\"");
  AwaitSchemaCheck();
  Capacity(sql, 1, &status);
  EXPECT_EQ(status, SQL_UNKNOWN_TABLE) << Sql_GetLastError();
}

// Statements whose translation reads the hub's properties (the *HUB target names its node id)
// and routing give, after a change of those, what a path that keeps nothing gives.
TEST_P(SqlKeptTest, AKeptStatementFollowsTheHubsPropertiesAndRouting) {
  const std::string atHub = "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"*HUB\")";
  const std::string atRelay = "SELECT ORIGINNODE FROM OLNX.CPUUSE AT (\"RELAY\")";
  for (int again = 0; again < 2; again++) {
    ExpectAsAFreshPath(atHub);
    ExpectAsAFreshPath(atRelay);
  }
  SetProperty("NODEID", "RELAY");
  ExpectAsAFreshPath(atHub);
  Exec("DELETE FROM HUB_ROUTING WHERE TABLENAME = 'OLNX.CPUUSE'");
  ExpectAsAFreshPath(atRelay);
  ExpectAsAFreshPath(atHub);
}

// A statement kept on one user's path serves no other user: a read-only user's change is
// refused though a read-write user prepared the same text before, and the other way round.
TEST_P(SqlKeptTest, AKeptStatementIsCheckedForEachUser) {
  EXPECT_EQ(Logon("alice", "Alice-Pass-1"), 0);
  EXPECT_EQ(Logon("viewer", "View-Pass-1"), SQL_LOGON_READ_ONLY);
  EXPECT_EQ(Logon("alice", "Alice-Pass-1"), 0);
  EXPECT_EQ(Logon("viewer", "View-Pass-1"), SQL_LOGON_READ_ONLY);
}

// More logons and statements than are kept: each still logs on and runs as the first time.
TEST_P(SqlKeptTest, LogonsAndStatementsPastWhatIsKeptStillWork) {
  SetProperty("VALIDATION", "N");  // any password logs on: each is a logon of its own
  const int logons = 80;             // more than the 64 kept by default
  std::vector<SqlHandle> paths;
  for (int i = 0; i < logons; i++) {
    SqlHandle path{};
    std::string password = "pw" + std::to_string(i);
    ASSERT_EQ(Open("alice", password.c_str(), &path), 0) << Sql_GetLastError();
    paths.push_back(path);
  }
  // The earliest paths' kept states went: their handles still work.
  for (SqlHandle path : {paths.front(), paths.back()}) {
    SqlRows rows;
    EXPECT_EQ(SqlRun(path, "SELECT SITNAME FROM Z9SRV.TSITDESC", &rows), 0) << Sql_GetLastError();
    EXPECT_EQ(rows.size(), 4u);
  }
  // More texts than a path keeps, then the first again.
  const int texts = 80;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < texts; i++) {
      SqlRows rows;
      std::string sql = "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SEV < " + std::to_string(i);
      ASSERT_EQ(SqlRun(paths.front(), sql, &rows), 0) << sql << ": " << Sql_GetLastError();
      size_t expected = 0;
      for (int sev : {5, 1, 3, 0}) expected += sev < i ? 1 : 0;  // the rows' SEV values
      EXPECT_EQ(rows.size(), expected) << sql;
    }
  }
  for (SqlHandle path : paths) Sql_DestroyPath(path);
  SqlHandle again{};
  ASSERT_EQ(Open("alice", "pw0", &again), 0);
  Sql_DestroyPath(again);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlKeptTest, ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES),
                         SqlEngineName);

}  // namespace
