// Read-only hub users on both engines: which statements a path logged on as a read-only user,
// a read-write user or on a hub without validation runs or refuses (and that a refused one
// stores nothing), mode changes and remembered logons, and an older hub whose HUB_USERS has no
// mode column.
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/platform/sql_fixture.h"

namespace {

class SqlReadOnlyTest : public SqlHubTest, public ::testing::WithParamInterface<SqlEngine> {
 protected:
  SqlEngine Engine() const override { return GetParam(); }

  void SetUp() override {
    SqlHubTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "viewer", "View-Pass-1", &error, HUBADMIN_READ_ONLY), 0) << error;
    ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "writer", "Write-Pass-1", &error), 0) << error;
    SetValidation(true);
  }

  void SetValidation(bool on) {
    std::string error;
    ASSERT_EQ(HubAdmin_SetProperty(file_.c_str(), "VALIDATION", on ? "Y" : "N", &error), 0) << error;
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

  // Rows of a read-back query, through the hub tool's path (no logon).
  size_t Count(const std::string& query) {
    HubAdmin_Result result;
    std::string error;
    EXPECT_EQ(HubAdmin_Query(file_.c_str(), query.c_str(), &result, &error), 0) << query << ": " << error;
    return result.rows.size();
  }

  // Entries of the take-action log with this command.
  size_t Actions(const std::string& command) {
    HubAdmin_Result log;
    std::string error;
    EXPECT_EQ(HubAdmin_ActionLog(file_.c_str(), &log, &error), 0) << error;
    size_t n = 0;
    for (const auto& row : log.rows) n += row.at(3) == command ? 1 : 0;
    return n;
  }

  // What a path may do: SQL_LOGON_READ_ONLY on a change, else 0.
  static int ChangeStatus(SqlHandle path) {
    return SqlRun(path, "UPDATE Z9SRV.TSITDESC SET TEXT = 'x' WHERE SITNAME = 'Quote_Sit'");
  }

  // Drops the users' mode column, as a hub made before users had modes.
  void MakeOlderHub() {
    const std::string drop = "ALTER TABLE HUB_USERS DROP COLUMN READONLY";
    if (Engine() == SqlEngine::SQLITE) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
      char* message = nullptr;
      int rc = sqlite3_exec(db, drop.c_str(), nullptr, nullptr, &message);
      std::string text = message ? message : "";
      sqlite3_free(message);
      sqlite3_close(db);
      ASSERT_EQ(rc, SQLITE_OK) << text;
    } else {
      std::string command = "psql -q -v ON_ERROR_STOP=1 '" + file_ + "' -c '" + drop + "' 2>&1";
      FILE* out = popen(command.c_str(), "r");
      ASSERT_NE(out, nullptr);
      std::string text;
      char buffer[256];
      while (fgets(buffer, sizeof buffer, out)) text += buffer;
      ASSERT_EQ(pclose(out), 0) << text;
    }
  }
};

// The statement kinds; %s stands for a tag of the user kind, so each kind's changes are its own.
struct StatementCase {
  const char* name;
  const char* setup;     // hub SQL run by the tool before (may be null)
  const char* sql;       // the statement run on the user's path
  const char* readBack;  // rows that the statement adds or removes (null: the action log)
  const char* kind;      // what the refusal names; null for a query
};

const StatementCase kStatements[] = {
    {"query", nullptr, "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME <> '%s'", nullptr, nullptr},
    {"insert", nullptr, "INSERT INTO Z9SRV.TTMPLSIT (NAME, TEMPLATE, STATE) VALUES ('I_%s', 'T2', 'ok')",
     "SELECT NAME FROM Z9SRV.TTMPLSIT WHERE NAME = 'I_%s'", "an INSERT"},
    {"update", nullptr, "UPDATE Z9SRV.TSITDESC SET TEXT = 'U_%s' WHERE SITNAME = 'Linux_Idle'",
     "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE TEXT = 'U_%s'", "an UPDATE"},
    {"delete", "INSERT INTO Z9SRV.TTMPLSIT (NAME, TEMPLATE, STATE) VALUES ('D_%s', 'T3', 'ok')",
     "DELETE FROM Z9SRV.TTMPLSIT WHERE NAME = 'D_%s'", "SELECT NAME FROM Z9SRV.TTMPLSIT WHERE NAME = 'D_%s'",
     "a DELETE"},
    {"status insert", nullptr,
     "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") (SITNAME, ORIGINNODE, ATOMIZE, DELTASTAT, RESULTS, NODE) "
     "VALUES ('Linux_Idle', 'S_%s', '', 'Y', '', 'HUB')",
     "SELECT ORIGINNODE FROM Z9SRV.TSITSTSC WHERE ORIGINNODE = 'S_%s'", "a status insert"},
    {"distribution", nullptr,
     "INSERT INTO Z9SRV.TOBJACCL AT (\"*HUB\") (OBJNAME, OBJCLASS, NODEL, LSTUSRPRF, OPERATION) "
     "VALUES ('Disk_Low', '5140', 'N_%s', 'op', 'R')",
     "SELECT NODEL FROM Z9SRV.TOBJACCL WHERE NODEL = 'N_%s'", "a distribution change"},
    {"take action", nullptr, "SELECT ACTSECURE, CLCMD, NODE, RC FROM Z9SRV.CLACTLCL WHERE CLCMD = 'A_%s'",
     nullptr, "a take-action query"},
};

std::string Tagged(const char* text, const char* tag) {
  std::string out(text);
  for (size_t at; (at = out.find("%s")) != std::string::npos;) out.replace(at, 2, tag);
  return out;
}

TEST_P(SqlReadOnlyTest, StatementsRunOrAreRefusedByUserKind) {
  struct UserKind {
    const char* tag;
    bool validation;
    const char* user;
    const char* password;
    bool readOnly;  // changes refused
  };
  const UserKind kinds[] = {
      {"ro", true, "viewer", "View-Pass-1", true},
      {"rw", true, "writer", "Write-Pass-1", false},
      // Without validation no logon is checked, so a read-only user's id carries no mode.
      {"off", false, "viewer", "wrong-password", false},
  };
  for (const UserKind& k : kinds) {
    SetValidation(k.validation);
    SqlHandle path{};
    ASSERT_EQ(Open(k.user, k.password, &path), 0) << k.tag << ": " << Sql_GetLastError();
    for (const StatementCase& c : kStatements) {
      const std::string where = std::string(k.tag) + " / " + c.name;
      std::string error;
      if (c.setup) {
        HubAdmin_Result ignored;
        ASSERT_EQ(HubAdmin_Query(file_.c_str(), Tagged(c.setup, k.tag).c_str(), &ignored, &error), 0) << error;
      }
      const std::string command = Tagged("A_%s", k.tag);
      const size_t before = c.readBack ? Count(Tagged(c.readBack, k.tag)) : Actions(command);
      SqlRows rows;
      int status = SqlRun(path, Tagged(c.sql, k.tag), &rows);
      const std::string message = Sql_GetLastError();
      const size_t after = c.readBack ? Count(Tagged(c.readBack, k.tag)) : Actions(command);
      const bool refused = k.readOnly && c.kind;
      if (refused) {
        EXPECT_EQ(status, SQL_LOGON_READ_ONLY) << where;
        EXPECT_NE(message.find(std::string("user '") + k.user + "' may only read"), std::string::npos)
            << where << ": " << message;
        EXPECT_NE(message.find(c.kind), std::string::npos) << where << ": " << message;
        EXPECT_EQ(after, before) << where << ": a refused statement stored something";
      } else {
        EXPECT_EQ(status, 0) << where << ": " << message;
        if (c.kind) {
          EXPECT_NE(after, before) << where << ": the statement changed nothing";
        } else {
          EXPECT_EQ(rows.size(), 4u) << where;
        }
      }
    }
    Sql_DestroyPath(path);
  }
  EXPECT_STREQ(Sql_StatusText(SQL_LOGON_READ_ONLY), "refused: the user may only read");
}

// A prepared statement tells whether it changes data, as prepared afresh and as kept for its
// path and text; a freed one is a change (nothing may take it for a query).
TEST_P(SqlReadOnlyTest, APreparedStatementSaysWhetherItChangesData) {
  SqlHandle path{};
  ASSERT_EQ(Open("writer", "Write-Pass-1", &path), 0) << Sql_GetLastError();
  for (int round = 0; round < 2; round++) {
    for (const StatementCase& c : kStatements) {
      SqlHandle statement{};
      ASSERT_EQ(Sql_PrepareStatement(path, Tagged(c.sql, "ch").c_str(), &statement), 0)
          << c.name << ": " << Sql_GetLastError();
      int changes = -1;
      EXPECT_EQ(Sql_StatementChanges(statement, &changes), 0) << c.name;
      EXPECT_EQ(changes, c.kind != nullptr ? 1 : 0) << c.name << " (round " << round << ")";
      Sql_FreeStatement(statement);
      changes = 0;
      EXPECT_EQ(Sql_StatementChanges(statement, &changes), SQL_STALE_HANDLE) << c.name;
      EXPECT_EQ(changes, 1) << c.name;
    }
  }
  EXPECT_EQ(Sql_StatementChanges(path, nullptr), SQL_BAD_ARGUMENT);
  Sql_DestroyPath(path);
}

TEST_P(SqlReadOnlyTest, ModeChangesReachTheNextLogonEvenWhenTheLogonIsRemembered) {
  std::string error;
  // The first logons are verified and remembered (the cache is on by default).
  SqlHandle writer{}, viewer{};
  ASSERT_EQ(Open("writer", "Write-Pass-1", &writer), 0);
  ASSERT_EQ(Open("viewer", "View-Pass-1", &viewer), 0);
  ASSERT_EQ(HubAdmin_SetUserMode(file_.c_str(), "writer", true, &error), 0) << error;
  ASSERT_EQ(HubAdmin_SetUserMode(file_.c_str(), "viewer", false, &error), 0) << error;
  // A path keeps the mode it logged on with.
  EXPECT_EQ(ChangeStatus(writer), 0);
  EXPECT_EQ(ChangeStatus(viewer), SQL_LOGON_READ_ONLY);
  Sql_DestroyPath(writer);
  Sql_DestroyPath(viewer);
  // New logons, with the same passwords, get the new modes.
  ASSERT_EQ(Open("writer", "Write-Pass-1", &writer), 0);
  ASSERT_EQ(Open("viewer", "View-Pass-1", &viewer), 0);
  EXPECT_EQ(ChangeStatus(writer), SQL_LOGON_READ_ONLY);
  EXPECT_EQ(ChangeStatus(viewer), 0);
  Sql_DestroyPath(writer);
  Sql_DestroyPath(viewer);

  // A new password without a mode keeps the mode; with one it sets it.
  ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "writer", "Write-Pass-2", &error), 0) << error;
  ASSERT_EQ(Open("writer", "Write-Pass-2", &writer), 0);
  EXPECT_EQ(ChangeStatus(writer), SQL_LOGON_READ_ONLY);
  Sql_DestroyPath(writer);
  ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "writer", "Write-Pass-3", &error, HUBADMIN_READ_WRITE), 0) << error;
  EXPECT_EQ(Open("writer", "Write-Pass-2", &writer), SQL_LOGON_REFUSED);
  ASSERT_EQ(Open("writer", "Write-Pass-3", &writer), 0);
  EXPECT_EQ(ChangeStatus(writer), 0);
  Sql_DestroyPath(writer);

  std::vector<HubAdmin_User> users;
  ASSERT_EQ(HubAdmin_ListUserModes(file_.c_str(), &users, &error), 0) << error;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].id, "viewer");
  EXPECT_FALSE(users[0].readOnly);
  EXPECT_EQ(users[1].id, "writer");
  EXPECT_FALSE(users[1].readOnly);
  EXPECT_EQ(HubAdmin_SetUserMode(file_.c_str(), "nobody", true, &error), 5);
  EXPECT_NE(error.find("no user nobody"), std::string::npos) << error;
}

TEST_P(SqlReadOnlyTest, AnOlderHubWithoutModesKeepsWorkingAndGetsTheColumn) {
  ASSERT_NO_FATAL_FAILURE(MakeOlderHub());
  // Its users log on as before, read-write, and the logon adds the mode column.
  SqlHandle path{};
  ASSERT_EQ(Open("viewer", "View-Pass-1", &path), 0) << Sql_GetLastError();
  EXPECT_EQ(ChangeStatus(path), 0);
  Sql_DestroyPath(path);
  EXPECT_EQ(Open("viewer", "wrong", &path), SQL_LOGON_REFUSED);
  std::vector<HubAdmin_User> users;
  std::string error;
  ASSERT_EQ(HubAdmin_ListUserModes(file_.c_str(), &users, &error), 0) << error;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_FALSE(users[0].readOnly);
  EXPECT_FALSE(users[1].readOnly);
  ASSERT_EQ(HubAdmin_SetUserMode(file_.c_str(), "viewer", true, &error), 0) << error;
  ASSERT_EQ(Open("viewer", "View-Pass-1", &path), 0);
  EXPECT_EQ(ChangeStatus(path), SQL_LOGON_READ_ONLY);
  Sql_DestroyPath(path);

  // The hub tool's user commands upgrade it too, without a logon.
  ASSERT_NO_FATAL_FAILURE(MakeOlderHub());
  ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "guest", "Guest-Pass-1", &error, HUBADMIN_READ_ONLY), 0) << error;
  ASSERT_EQ(HubAdmin_ListUserModes(file_.c_str(), &users, &error), 0) << error;
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].id, "guest");
  EXPECT_TRUE(users[0].readOnly);
  EXPECT_FALSE(users[1].readOnly);  // viewer was read-only before the column went
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlReadOnlyTest, ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES),
                         SqlEngineName);

}  // namespace
