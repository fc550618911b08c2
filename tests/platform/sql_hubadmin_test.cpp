// Administration of a hub database: creation, statements run as the hub runs them, users
// stored as Argon2id hashes, and properties.
#include <sys/stat.h>

#include "tests/platform/sql_fixture.h"

// The fixture has already made a hub at file_, so creating it again without the force flag gives 4
// and an error that names the file.
TEST_F(SqlHubTest, CreateRefusesAnExistingFileUnlessForced) {
  std::string error;
  EXPECT_EQ(HubAdmin_Create(file_.c_str(), kSqlTestSchema, nullptr, false, &error), 4);
  EXPECT_NE(error.find(file_), std::string::npos);
  // With force and no data script the hub is rebuilt from the schema alone: the table below can be
  // queried but has no rows.
  EXPECT_EQ(HubAdmin_Create(file_.c_str(), kSqlTestSchema, nullptr, true, &error), 0) << error;
  HubAdmin_Result result;
  ASSERT_EQ(HubAdmin_Query(file_.c_str(), "SELECT SITNAME FROM Z9SRV.TSITDESC", &result, &error), 0);
  EXPECT_TRUE(result.rows.empty());  // replaced without sample rows
}

TEST_F(SqlHubTest, CreateWithBadSqlLeavesNoFile) {
  std::string error;
  std::string bad = dir_ + "/bad.db";
  struct stat info;
  EXPECT_EQ(HubAdmin_Create(bad.c_str(), "CREATE TABLE (", nullptr, false, &error), 6);
  EXPECT_NE(stat(bad.c_str(), &info), 0);
  // The schema is good here and only the data fails, so a hub that got its tables but not its rows
  // must not stay behind either.
  EXPECT_EQ(HubAdmin_Create(bad.c_str(), kSqlTestSchema, "INSERT INTO nosuch VALUES (1);", false, &error), 6);
  EXPECT_NE(error.find("nosuch"), std::string::npos);
  EXPECT_NE(stat(bad.c_str(), &info), 0);
  // A place where no file can be made gives 8, apart from the 6 for SQL that fails.
  EXPECT_EQ(HubAdmin_Create((dir_ + "/no/such/dir/x.db").c_str(), kSqlTestSchema, nullptr, false, &error), 8);
}

TEST_P(SqlHubEngineTest, QueryRunsHubSqlAndCountsChanges) {
  HubAdmin_Result result;
  std::string error;
  ASSERT_EQ(HubAdmin_Query(file_.c_str(), "SELECT ORIGINNODE, BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY\") WHERE CPU = -1",
                           &result, &error), 0) << error;
  EXPECT_EQ(result.columns, (std::vector<std::string>{"ORIGINNODE", "BUSYPCT"}));
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"sysB", "20"}, {"sysC", "30"}}));
  ASSERT_EQ(HubAdmin_Query(file_.c_str(), "UPDATE OLNX.CPUUSE SET BUSYPCT = 1 WHERE ORIGINNODE = 'sysC'",
                           &result, &error), 0);
  // This update has no CPU condition, so it changes both rows of sysC, while the query above saw
  // only the one with CPU = -1.
  EXPECT_EQ(result.changed, 2);
  EXPECT_EQ(HubAdmin_Query(file_.c_str(), "SELEKT 1", &result, &error), SQL_SYNTAX_ERROR);
  EXPECT_NE(error.find("SELEKT"), std::string::npos);
  // HubAdmin_Query takes only the statement text, so a marker has no value to stand for it.
  EXPECT_EQ(HubAdmin_Query(file_.c_str(), "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = ?", &result, &error),
            SQL_BAD_VALUE);
  EXPECT_EQ(HubAdmin_Query((dir_ + "/none.db").c_str(), "SELECT SITNAME FROM Z9SRV.TSITDESC", &result, &error),
            SQL_COMM_CANNOT_OPEN);
}

TEST_P(SqlHubEngineTest, UsersAreStoredAsHashesOnly) {
  std::string error;
  ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "carol", "pa55word", &error), 0) << error;
  ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "alice", "other", &error), 0);
  std::vector<std::string> users;
  ASSERT_EQ(HubAdmin_ListUsers(file_.c_str(), &users, &error), 0);
  // Names come back sorted: carol was added first but is listed second.
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "carol"}));
  // Neither the file nor its write-ahead log holds the clear password.
  for (const char* suffix : {"", "-wal"}) {
    FILE* f = fopen((file_ + suffix).c_str(), "rb");
    // A name that does not open is skipped, since a write-ahead log need not exist.
    if (!f) continue;
    std::string content;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
    fclose(f);
    EXPECT_EQ(content.find("pa55word"), std::string::npos) << suffix;
    // The user's row may be in the main file, in the log or in both, so the hash is required only
    // where the name is found.
    if (content.find("carol") != std::string::npos) {
      EXPECT_NE(content.find("$argon2id$"), std::string::npos) << suffix;
    }
  }
  // A changed password replaces the old one.
  ASSERT_EQ(HubAdmin_SetProperty(file_.c_str(), "VALIDATION", "y", &error), 0);
  Sql_Logon logon;
  // The copies below bring no terminator, so the zeroed fields supply the end of each text.
  memset(&logon, 0, sizeof logon);
  memcpy(logon.userId, "carol", 5);
  memcpy(logon.password, "pa55word", 8);
  SqlHandle path{};
  // VALIDATION is on by now, so this open succeeds only if the password matches the stored hash.
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), &logon, &path), 0);
  Sql_DestroyPath(path);
  ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "carol", "newpass", &error), 0);
  // The logon still carries pa55word, which adding carol again has replaced.
  EXPECT_EQ(Sql_CreatePath(SocketPath().c_str(), &logon, &path), SQL_LOGON_REFUSED);

  // Refused are an empty name or password, 17 characters in either, and a name ending in a blank.
  struct Case {
    const char* user;
    const char* password;
  } refused[] = {{"", "x"}, {"u", ""}, {"a-user-id-of-17ch", "x"}, {"u", "a-password-of-17c"}, {"trail ", "x"}};
  for (const Case& c : refused) EXPECT_EQ(HubAdmin_AddUser(file_.c_str(), c.user, c.password, &error), 6) << c.user;
  EXPECT_EQ(HubAdmin_RemoveUser(file_.c_str(), "nobody", &error), 5);
  EXPECT_EQ(HubAdmin_RemoveUser(file_.c_str(), "alice", &error), 0);
  EXPECT_EQ(HubAdmin_AddUser((dir_ + "/none.db").c_str(), "u", "p", &error), 8);
}

TEST_P(SqlHubEngineTest, PropertiesTakeOnlyTheirValues) {
  std::string error;
  struct Case {
    const char* name;
    const char* value;
    int status;
  } cases[] = {
      {"VALIDATION", "Y", 0}, {"VALIDATION", "maybe", 6}, {"nls", "n", 0},     {"VERSION", "04.20.03", 0},
      {"VERSION", "6.3", 6},  {"VERSION", "six", 6},     {"VERSION", "631", 0}, {"BUILD", "202506100830", 0},
      {"LEVEL", "-1", 6},     {"NODEID", "HUB2", 0},     {"NODEID", "", 6},     {"PASSWORD", "x", 6},
  };
  // The cases share one hub and run in order, so a refused value must leave the last accepted one:
  // VERSION ends as 631 and NODEID as HUB2.
  for (const Case& c : cases)
    EXPECT_EQ(HubAdmin_SetProperty(file_.c_str(), c.name, c.value, &error), c.status) << c.name << "=" << c.value;
  // The new node id is what *HUB means for the next path.
  SqlHandle path{};
  // The first case left VALIDATION at Y, and the path below is opened without a logon.
  ASSERT_EQ(HubAdmin_SetProperty(file_.c_str(), "VALIDATION", "N", &error), 0);
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), 0);
  SqlRows rows;
  ASSERT_EQ(SqlRun(path, "SELECT APPL_NAME FROM SYSTEM.SYSAPPLS AT (\"*HUB\")", &rows), 0);
  // No row belongs to HUB2, so the list for *HUB is empty.
  EXPECT_TRUE(rows.empty());
  // The second value starts as 7, so reading 0 afterwards shows that the call filled it in.
  Sql_AttributeList<2> list{2, {{100, 0}, {11, 7}}};
  ASSERT_EQ(Sql_GetPathAttributes(path, &list, nullptr, 0), 0);
  EXPECT_EQ(list.items[0].value, 631);
  EXPECT_EQ(list.items[1].value, 0);
  Sql_DestroyPath(path);
}
