// Hubs on PostgreSQL beside SQLite: status inserts from several paths at once lose nothing and
// layout texts mean the same (on both engines), a connection the server drops is a
// communication failure that the next path mends, a URI's password never reaches a message, and
// the hub tool makes, replaces and removes a hub's schema.
#include <stdio.h>

#include <thread>

#include "tests/platform/sql_fixture.h"

namespace {

// The connection name a test hub's URI carries (SqlTestHubAddress).
std::string ApplicationName(const std::string& uri) {
  size_t at = uri.find("application_name=");
  return at == std::string::npos ? std::string() : uri.substr(at + 17, uri.find('&', at + 17) - at - 17);
}

// Ends the server's connections of one test hub, as a server restart or a network failure would.
int DropConnections(const std::string& uri) {
  std::string error;
  std::string base = SqlTestPgServer::Uri(&error);
  std::string command = "psql '" + base + "' -Atqc \"SELECT count(pg_terminate_backend(pid)) FROM "
                        "pg_stat_activity WHERE application_name = '" + ApplicationName(uri) + "'\" 2>&1";
  FILE* out = popen(command.c_str(), "r");
  char buffer[256] = "";
  if (out && !fgets(buffer, sizeof buffer, out)) buffer[0] = '\0';
  if (out) pclose(out);
  return atoi(buffer);
}

}  // namespace

// Eight paths insert status rows for the same five situations at once: every row is in the
// status history, and each situation has exactly one row in the index and one current status.
TEST_P(SqlHubEngineTest, StatusInsertsFromSeveralPathsAtOnceLoseNothing) {
  const int kThreads = 8, kRows = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t, &failures] {
      SqlHandle path{};
      if (Sql_CreatePath(SocketPath().c_str(), nullptr, &path) != 0) {
        failures[t] = kRows;
        return;
      }
      for (int i = 0; i < kRows; i++) {
        std::string sql = "INSERT INTO Z9SRV.TSITSTSH (SITNAME, ORIGINNODE, ATOMIZE, DELTASTAT, RESULTS) VALUES "
                          "('Con_" + std::to_string(i % 5) + "', 'sysA', '', 'Y', 't" + std::to_string(t) + "')";
        if (SqlRun(path, sql) != 0) failures[t]++;
      }
      Sql_DestroyPath(path);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITSTSH WHERE SITNAME LIKE 'Con_%'").size(), kThreads * kRows);
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.ISITSTSH WHERE SITNAME LIKE 'Con_%' ORDER BY SITNAME"),
            (std::vector<std::string>{"Con_0", "Con_1", "Con_2", "Con_3", "Con_4"}));
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITSTSC WHERE SITNAME LIKE 'Con_%' ORDER BY SITNAME"),
            (std::vector<std::string>{"Con_0", "Con_1", "Con_2", "Con_3", "Con_4"}));
}

class SqlPostgresTest : public SqlHubTest {
 protected:
  SqlEngine Engine() const override { return SqlEngine::POSTGRES; }
};

TEST_F(SqlPostgresTest, ADroppedConnectionIsACommunicationFailureAndANewPathReconnects) {
  ASSERT_EQ(SqlRun(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC"), 0) << Sql_GetLastError();
  ASSERT_GT(DropConnections(file_), 0);
  int query = SqlRun(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC");
  EXPECT_GE(query, SQL_COMM_FIRST) << Sql_GetLastError();
  EXPECT_LE(query, SQL_COMM_LAST) << Sql_GetLastError();
  int change = SqlRun(path_, "UPDATE Z9SRV.TSITDESC SET TEXT = 'x' WHERE SITNAME = 'Disk_Low'");
  EXPECT_GE(change, SQL_COMM_FIRST) << Sql_GetLastError();
  EXPECT_LE(change, SQL_COMM_LAST) << Sql_GetLastError();

  // The hub drops such a path; the next one connects anew and finds everything.
  Sql_DestroyPath(path_);
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path_), 0) << Sql_GetLastError();
  EXPECT_EQ(Column("SELECT SITNAME FROM Z9SRV.TSITDESC ORDER BY SITNAME"),
            (std::vector<std::string>{"Disk_Low", "Linux_Busy", "Linux_Idle", "Quote_Sit"}));
}

TEST_F(SqlPostgresTest, AnUnreachableServerIsACommunicationFailureWithoutThePassword) {
  SqlHandle path{};
  for (const char* uri : {"postgresql://orvuser:S3cretPw@/orvane?host=/nonexistent-orvane",
                          "postgresql:///orvane?host=/nonexistent-orvane&user=orvuser&password=S3cretPw"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(Sql_CreatePath(SocketPath(uri).c_str(), nullptr, &path), SQL_COMM_CANNOT_OPEN);
    std::string message = Sql_GetLastError();
    EXPECT_EQ(message.find("S3cretPw"), std::string::npos) << message;
    EXPECT_NE(message.find("xxxxxxxx"), std::string::npos) << message;
    EXPECT_FALSE(Sql_HandleValid(path));
  }
  // A server without the hub's schema is no hub.
  std::string error;
  std::string missing = SqlTestHubAddress(SqlEngine::POSTGRES, dir_, "", &error);
  EXPECT_EQ(Sql_CreatePath(SocketPath(missing).c_str(), nullptr, &path), SQL_COMM_CANNOT_OPEN);
  EXPECT_NE(std::string(Sql_GetLastError()).find("orvane-hub init"), std::string::npos) << Sql_GetLastError();
}

TEST_F(SqlPostgresTest, HubToolCreatesReplacesAndRemovesTheHubSchema) {
  std::string error;
  EXPECT_EQ(HubAdmin_Create(file_.c_str(), kSqlTestSchema, kSqlTestData, false, &error), HUBADMIN_EXISTS);
  ASSERT_EQ(HubAdmin_Create(file_.c_str(), kSqlTestSchema, nullptr, true, &error), 0) << error;
  EXPECT_TRUE(Column("SELECT SITNAME FROM Z9SRV.TSITDESC").empty());
  // A layout text that fails leaves the hub as it was (one transaction).
  EXPECT_EQ(HubAdmin_Create(file_.c_str(), "CREATE TABLE \"A.B\" (X CHAR(2)); CREATE TABLE (", nullptr, true, &error), 6);
  ASSERT_EQ(HubAdmin_Destroy(file_.c_str(), &error), 0) << error;
  SqlHandle path{};
  EXPECT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), SQL_COMM_CANNOT_OPEN);
  ASSERT_EQ(HubAdmin_Create(file_.c_str(), kSqlTestSchema, kSqlTestData, false, &error), 0) << error;
}

// The hub layout's SQL means the same on both engines: names in any case, views over them,
// INSERT OR REPLACE and OR IGNORE, copies with `*`, WITH queries, declared types read back.
TEST_P(SqlHubEngineTest, LayoutTextsMeanTheSameOnBothEngines) {
  const char* schema = R"SQL(
CREATE TABLE "OTST.ITEMS" (Name CHAR(8), qty INTEGER DEFAULT 0, Note VARCHAR(20) DEFAULT '');
CREATE UNIQUE INDEX "OTST.ITEMS.BYNAME" ON "OTST.ITEMS" (NAME);
CREATE TABLE "OTST.COPY" (WRITETIME CHAR(16), NAME CHAR(8), QTY INTEGER, NOTE VARCHAR(20));
CREATE VIEW "OTST.VBIG" AS SELECT name, QTY FROM "OTST.ITEMS" WHERE Qty >= 10;
)SQL";
  const char* data = R"SQL(
INSERT INTO "OTST.ITEMS" (NAME, QTY, NOTE) VALUES ('a', 5, 'it''s'), ('b', 12, '');
INSERT OR IGNORE INTO "OTST.ITEMS" (NAME, QTY) VALUES ('a', 99);
INSERT OR REPLACE INTO "OTST.ITEMS" (NAME, QTY, NOTE) VALUES ('b', 20, 'new');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3)
  INSERT INTO "OTST.ITEMS" (NAME, QTY) SELECT 'c' || i, i * 10 FROM n;
INSERT INTO "OTST.COPY" SELECT '1250101000000000', * FROM "OTST.ITEMS";
)SQL";
  std::string error;
  Sql_DestroyPath(path_);
  ASSERT_EQ(HubAdmin_Create(file_.c_str(), schema, data, true, &error), 0) << error;
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path_), 0) << Sql_GetLastError();
  EXPECT_EQ(Rows("SELECT NAME, QTY, NOTE FROM OTST.ITEMS ORDER BY NAME"),
            (SqlRows{{"a", "5", "it's"}, {"b", "20", "new"}, {"c1", "10", ""}, {"c2", "20", ""}, {"c3", "30", ""}}));
  EXPECT_EQ(Rows("SELECT name, qty FROM OTST.VBIG WHERE NAME LIKE 'c%' ORDER BY QTY DESC"),
            (SqlRows{{"c3", "30"}, {"c2", "20"}, {"c1", "10"}}));
  EXPECT_EQ(Column("SELECT NAME FROM OTST.COPY ORDER BY NAME"),
            (std::vector<std::string>{"a", "b", "c1", "c2", "c3"}));
  // The view's columns keep the declared types: fixed text of 8, an integer.
  SqlHandle stmt{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT NAME, QTY FROM OTST.VBIG", &stmt), 0) << Sql_GetLastError();
  SqlHandle request{}, cursor{};
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Sql_Var(out, 0)->sqltype, SQL_TYPE_CHAR);
  EXPECT_EQ(Sql_Var(out, 0)->sqlcapacity, 8);
  EXPECT_EQ(Sql_Var(out, 1)->sqltype, SQL_TYPE_INTEGER);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);
}
