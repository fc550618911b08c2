// Connections of a hub file kept open between paths: a later path sees what changed in the
// file since (rows, new tables, properties), a hub made anew under the same name, and a
// file removed in between, exactly as a path on a fresh connection would, also while other
// paths of the file stay open; paths open at once share the file's connections.
#include <sqlite3.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "platform/sql/hubadmin.h"
#include "tests/platform/sql_fixture.h"

namespace {

// Runs SQL on the file from a connection of its own, as another process would.
void Outside(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

class SqlPoolTest : public SqlHubTest {
 protected:
  // The count of situations through a new path (and with it, a kept connection).
  std::string CountThroughNewPath(int* status) {
    SqlHandle path{};
    *status = Sql_CreatePath(SocketPath().c_str(), nullptr, &path);
    if (*status) return std::string();
    SqlRows rows;
    *status = SqlRun(path, "SELECT SITNAME FROM Z9SRV.TSITDESC", &rows);
    Sql_DestroyPath(path);
    return std::to_string(rows.size());
  }

  // Puts a new hub without situations in the place of the file.
  void ReplaceByAHubWithoutSituations() {
    std::string fresh = dir_ + "/fresh.db";
    std::string error;
    ASSERT_EQ(HubAdmin_Create(fresh.c_str(), kSqlTestSchema, kSqlTestData, false, &error), 0) << error;
    Outside(fresh, "DELETE FROM \"Z9SRV.TSITDESC\"");
    ASSERT_EQ(rename(fresh.c_str(), file_.c_str()), 0);
  }
};

TEST_F(SqlPoolTest, ALaterPathSeesChangesNewTablesAndPropertiesMadeOutside) {
  int status = 0;
  std::string before = CountThroughNewPath(&status);
  ASSERT_EQ(status, 0) << Sql_GetLastError();
  Outside(file_, "DELETE FROM \"Z9SRV.TSITDESC\" WHERE rowid IN (SELECT rowid FROM \"Z9SRV.TSITDESC\" LIMIT 1)");
  EXPECT_EQ(CountThroughNewPath(&status), std::to_string(std::stoi(before) - 1));

  Outside(file_, "CREATE TABLE \"Z9SRV.LATER\" (NAME CHAR(8))");
  SqlHandle path{};
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), 0) << Sql_GetLastError();
  EXPECT_EQ(SqlRun(path, "SELECT NAME FROM Z9SRV.LATER"), 0) << Sql_GetLastError();
  Sql_DestroyPath(path);

  Outside(file_, "DELETE FROM HUB_PROPERTIES WHERE upper(NAME) = 'VALIDATION'; "
                 "INSERT INTO HUB_PROPERTIES (NAME, VALUE) VALUES ('VALIDATION', 'Y')");
  EXPECT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), SQL_LOGON_NO_USERID);
}

TEST_F(SqlPoolTest, PathsOpenAtOnceShareTheFilesConnections) {
  int status = 0;
  CountThroughNewPath(&status);
  ASSERT_EQ(status, 0) << Sql_GetLastError();
  const long before = Sql_OpenConnections();
  std::vector<SqlHandle> paths(40);
  for (SqlHandle& path : paths) {
    ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), 0) << Sql_GetLastError();
    ASSERT_EQ(SqlRun(path, "SELECT SITNAME FROM Z9SRV.TSITDESC"), 0) << Sql_GetLastError();
  }
  // One main connection, its writer and the readers, however many paths are open.
  EXPECT_LE(Sql_OpenConnections(), before + 2);
  for (SqlHandle& path : paths) Sql_DestroyPath(path);
}

TEST_F(SqlPoolTest, APathOpenedBesideAnOpenOneSeesPropertiesAndAHubMadeAnew) {
  SqlHandle held{};
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &held), 0) << Sql_GetLastError();
  int status = 0;
  ASSERT_NE(CountThroughNewPath(&status), "0");
  ReplaceByAHubWithoutSituations();
  EXPECT_EQ(CountThroughNewPath(&status), "0");
  EXPECT_EQ(status, 0) << Sql_GetLastError();

  Outside(file_, "DELETE FROM HUB_PROPERTIES WHERE upper(NAME) = 'VALIDATION'; "
                 "INSERT INTO HUB_PROPERTIES (NAME, VALUE) VALUES ('VALIDATION', 'Y')");
  SqlHandle path{};
  EXPECT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), SQL_LOGON_NO_USERID);
  Sql_DestroyPath(held);
}

// A kept connection reads the properties again only when a row of the file changed since it
// read them last: every change, from another process or from this one, reaches the next path,
// and paths opened with no change in between find the last properties read.
TEST_F(SqlPoolTest, KeptPropertiesAreReadAgainWhenTheFileChanged) {
  const std::string kValidation =
      "DELETE FROM HUB_PROPERTIES WHERE upper(NAME) = 'VALIDATION'; "
      "INSERT INTO HUB_PROPERTIES (NAME, VALUE) VALUES ('VALIDATION', '";
  enum Where { kNowhere, kOutside, kInProcess };
  struct Step {
    Where where;
    std::string sql;  // run outside, or the validation value set from this process
    int expected;  // of the next path's logon
  };
  const Step steps[] = {
      {kNowhere, "", 0},
      {kNowhere, "", 0},
      {kOutside, kValidation + "Y')", SQL_LOGON_NO_USERID},
      {kNowhere, "", SQL_LOGON_NO_USERID},
      {kInProcess, "N", 0},  // the hub tool's way, from this process
      {kNowhere, "", 0},
      // A change of other rows alone reads the properties again and finds them as they were.
      {kOutside, "DELETE FROM \"Z9SRV.TSITDESC\" WHERE rowid IN (SELECT rowid FROM \"Z9SRV.TSITDESC\" LIMIT 1)", 0},
      {kOutside, kValidation + "Y')", SQL_LOGON_NO_USERID},
  };
  SqlHandle held{};  // keeps the file's connection shared between the paths below
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &held), 0) << Sql_GetLastError();
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.where == kOutside) Outside(file_, step.sql);
    if (step.where == kInProcess) {
      std::string error;
      ASSERT_EQ(HubAdmin_SetProperty(file_.c_str(), "validation", step.sql.c_str(), &error), 0)
          << error;
    }
    SqlHandle path{};
    EXPECT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), step.expected)
        << Sql_GetLastError();
    if (step.expected == 0) Sql_DestroyPath(path);
  }
  Sql_DestroyPath(held);
}

TEST_F(SqlPoolTest, AHubMadeAnewOrRemovedUnderTheSameNameIsNotReadFromKeptConnections) {
  int status = 0;
  ASSERT_NE(CountThroughNewPath(&status), "0");
  ASSERT_EQ(status, 0) << Sql_GetLastError();
  // A new hub, without situations, takes the file's name.
  ReplaceByAHubWithoutSituations();
  EXPECT_EQ(CountThroughNewPath(&status), "0");
  EXPECT_EQ(status, 0) << Sql_GetLastError();

  // Gone: a communication failure, as for a path that never had a connection.
  std::string moved = dir_ + "/moved.db";
  ASSERT_EQ(rename(file_.c_str(), moved.c_str()), 0);
  CountThroughNewPath(&status);
  EXPECT_GE(status, SQL_COMM_FIRST);
  EXPECT_LE(status, SQL_COMM_LAST);
  ASSERT_EQ(rename(moved.c_str(), file_.c_str()), 0);
  EXPECT_EQ(CountThroughNewPath(&status), "0");
  EXPECT_EQ(status, 0) << Sql_GetLastError();
}

}  // namespace
