// The SQL client library: descriptor-area layout and sizing, location-broker lookups, paths
// and logon validation, unreachable databases, stale handles, path attributes, request
// states, asynchronous completion and concurrent use of one hub.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/platform/sql_fixture.h"

// Drives the client library through its handles, from raw memory layout up to many threads on one
// hub. The usual path is to create a path, prepare a statement, create a request, which also
// yields a cursor, then open, fetch until a nonzero status, close, and drop. Rows and marker
// values travel in descriptor areas obtained from the cursor and the request, which tests read or
// fill in place. A request created with an exit record completes on another thread, and Completion
// collects what its callback saw.
TEST(SqlLayout, DescriptorAreasHaveTheDocumentedOffsets) {
  // The header takes 16 bytes and each entry 80, so the buffer holds three entries and entry 2
  // starts at 16 + 2 * 80 = 176. It is aligned to 8 because it is viewed as a structure whose
  // entries hold pointers.
  alignas(8) char buffer[16 + 80 * 3] = {};
  sqlda* area = reinterpret_cast<sqlda*>(buffer);
  EXPECT_EQ(reinterpret_cast<char*>(&area->sqln) - buffer, 12);
  EXPECT_EQ(reinterpret_cast<char*>(&area->sqld) - buffer, 14);
  EXPECT_EQ(reinterpret_cast<char*>(Sql_Var(area, 2)) - buffer, 16 + 160);
  EXPECT_EQ(reinterpret_cast<char*>(&Sql_Var(area, 1)->sqldata) - buffer, 16 + 80 + 16);
  EXPECT_EQ(reinterpret_cast<char*>(Sql_Var(area, 1)->sqlname) - buffer, 16 + 80 + 50);
  EXPECT_EQ(sizeof(Sql_Logon), 48u);
  EXPECT_EQ(sizeof(SqlHandle), 16u);
}

// The output area exists as soon as the request is created: nothing is opened or fetched here, yet
// column count, types, capacities and names are already filled in from the table definition.
TEST_P(SqlHubEngineTest, OutputAreaIsSizedFromTheDeclaredTypes) {
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT SITNAME, TEXT, LABEL, NOTE, SEV, PRIO FROM Z9SRV.TSITDESC",
                                 &stmt), 0) << Sql_GetLastError();
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  sqlda* out = nullptr;
  ASSERT_EQ(Sql_GetOutputSQLDA(cursor, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->sqln, 6);
  EXPECT_EQ(out->sqld, 6);
  // One row per selected column, in select-list order, since entry i of the area must describe
  // column i of the statement.
  struct { int16_t type, capacity; const char* name; } expected[] = {
      {452, 32, "SITNAME"}, {448, 64, "TEXT"}, {1022, 8, "LABEL"},
      {1018, 6, "NOTE"},    {496, 4, "SEV"},   {500, 2, "PRIO"}};
  for (int i = 0; i < 6; i++) {
    const sqlvar* v = Sql_Var(out, i);
    EXPECT_EQ(v->sqltype, expected[i].type) << i;
    EXPECT_EQ(v->sqlcapacity, expected[i].capacity) << i;
    // The name is compared through its stored length, so the test does not count on a terminating
    // zero after it.
    EXPECT_EQ(std::string(v->sqlname, v->sqlnamelen), expected[i].name);
  }
  // A statement without markers succeeds but gives a null input area. Callers must therefore look
  // at the pointer as well as the status before they fill in values.
  sqlda* in = nullptr;
  EXPECT_EQ(Sql_GetInputSQLDA(request, &in), 0);
  EXPECT_EQ(in, nullptr);  // no markers
  EXPECT_EQ(Sql_DropRequest(request), 0);
  EXPECT_EQ(Sql_FreeStatement(stmt), 0);
}

// Covers both ways a text value can fail to match its column width: CHAR values are filled up with
// blanks, and NVARCHAR values that are too long are shortened without splitting a multi-byte
// character.
TEST_P(SqlHubEngineTest, FetchPadsFixedTextAndCutsLongTextAtACharacterBoundary) {
  ASSERT_EQ(SqlRun(path_, "UPDATE Z9SRV.TSITDESC SET NOTE = N'ab\xC3\xA9\xC3\xA9' WHERE SITNAME = 'Disk_Low'"), 0)
      << Sql_GetLastError();
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT SITNAME, NOTE, SEV FROM Z9SRV.TSITDESC WHERE SITNAME = 'Disk_Low'", &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  // A null input area is accepted here because the statement has no markers; with markers the same
  // call is refused as a bad argument.
  ASSERT_EQ(Sql_OpenRequest(request, nullptr), 0);
  ASSERT_EQ(Sql_Fetch(cursor, out), 0);
  const sqlvar* name = Sql_Var(out, 0);
  EXPECT_EQ(name->sqllen, 32);
  // SITNAME is 32 bytes wide and "Disk_Low" has 8, so 24 blanks follow. The length reported for a
  // fixed column is the full width, not the length of the text.
  EXPECT_EQ(std::string(name->sqldata, 32), "Disk_Low" + std::string(24, ' '));
  const sqlvar* note = Sql_Var(out, 1);  // NVARCHAR(6): "ab" and two 2-byte characters
  EXPECT_EQ(note->sqllen, 6);
  EXPECT_EQ(std::string(note->sqldata, note->sqllen), "ab\xC3\xA9\xC3\xA9");
  int32_t sev;
  // The number is copied out instead of read through a cast pointer, so the test makes no
  // assumption about the alignment of sqldata.
  memcpy(&sev, Sql_Var(out, 2)->sqldata, 4);
  EXPECT_EQ(sev, 3);
  // The WHERE clause selects one row, so the second fetch must report the end of data, which is a
  // status of its own and not an error of the request.
  EXPECT_EQ(Sql_Fetch(cursor, out), SQL_END_OF_DATA);
  EXPECT_EQ(Sql_CloseRequest(request), 0);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);

  // The hub refuses to store a value longer than its column; one written into the database
  // some other way is cut on fetch before the character that does not fit.
  EXPECT_EQ(SqlRun(path_, "UPDATE Z9SRV.TSITDESC SET NOTE = N'abc\xC3\xA9\xC3\xA9' WHERE SITNAME = 'Disk_Low'"),
            SQL_BAD_VALUE);
  // The second database gets its contents straight from the data script, which names the table as
  // one quoted identifier with a dot in it. That way the 7-byte NOTE (three letters and two 2-byte
  // characters) gets past the length check that refused the same value above.
  const std::string other = dir_ + "/long.db";
  std::string error;
  ASSERT_EQ(HubAdmin_Create(other.c_str(), kSqlTestSchema,
                            (std::string(kSqlTestData) +
                             "UPDATE \"Z9SRV.TSITDESC\" SET NOTE = 'abc\xC3\xA9\xC3\xA9' WHERE SITNAME = 'Disk_Low';")
                                .c_str(), false, &error), 0) << error;
  HubAdmin_Result result;
  ASSERT_EQ(HubAdmin_Query(other.c_str(), "SELECT NOTE FROM Z9SRV.TSITDESC WHERE SITNAME = 'Disk_Low'",
                           &result, &error), 0) << error;
  EXPECT_EQ(result.rows.at(0).at(0), "abc\xC3\xA9");  // 7 bytes do not fit 6: cut before the last character
}

// A marker has no type of its own; it takes type and capacity from the column it is compared with.
// The test also shows that one request can be opened repeatedly with changed values.
TEST_P(SqlHubEngineTest, MarkersAreTypedFromTheirColumns) {
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_,
      "SELECT Z9ONLINE,ORIGINNODE,PRODUCT FROM Z9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;",
      &stmt), 0) << Sql_GetLastError();
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  sqlda* in = nullptr;
  sqlda* out = nullptr;
  Sql_GetInputSQLDA(request, &in);
  Sql_GetOutputSQLDA(cursor, &out);
  ASSERT_NE(in, nullptr);
  // Both markers stand beside the same column, yet each has its own entry, numbered by its
  // position in the statement text.
  ASSERT_EQ(in->sqld, 2);
  EXPECT_EQ(Sql_Var(in, 0)->sqltype, SQL_TYPE_CHAR);
  EXPECT_EQ(Sql_Var(in, 0)->sqlcapacity, 3);
  EXPECT_EQ(Sql_Var(in, 0)->sqllen, 3);  // fixed entries start blank and full length
  SqlSetText(in, 0, "EM");
  SqlSetText(in, 1, "SM");
  ASSERT_EQ(Sql_OpenRequest(request, in), 0);
  // The loop ends on any nonzero status, an error included, so the row count afterwards is what
  // reveals a fetch that stopped too early.
  int rows = 0;
  while (Sql_Fetch(cursor, out) == 0) rows++;
  EXPECT_EQ(rows, 2);  // HUB and RELAY
  // The request runs again after close with new values.
  ASSERT_EQ(Sql_CloseRequest(request), 0);
  // Only entry 0 is rewritten; this code does not touch entry 1 again after setting it to "SM".
  // The area belongs to the request and is filled in place, so it must be set before the open that
  // uses it.
  SqlSetText(in, 0, "LNX");
  ASSERT_EQ(Sql_OpenRequest(request, in), 0);
  rows = 0;
  while (Sql_Fetch(cursor, out) == 0) rows++;
  EXPECT_EQ(rows, 5);
  Sql_CloseRequest(request);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);

  SqlHandle s2{}, r2{}, c2{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SEV > ? AND PRIO = ?", &s2), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &r2, 0, 0, nullptr, 0, 1, s2, &c2, 0), 0);
  // From here "in" points to the area of r2. The area of the first request must not be used any
  // more, because that request has been dropped.
  Sql_GetInputSQLDA(r2, &in);
  EXPECT_EQ(Sql_Var(in, 0)->sqltype, SQL_TYPE_INTEGER);
  EXPECT_EQ(Sql_Var(in, 1)->sqltype, SQL_TYPE_SMALLINT);
  Sql_DropRequest(r2);
  Sql_FreeStatement(s2);
}

// Walks one request through the calls that its state forbids: fetch and close before open, then a
// second open while it is open. None of the refused calls may disturb the request, which the
// successful fetch near the end proves.
TEST_P(SqlHubEngineTest, RequestStatesAreChecked) {
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC", &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  EXPECT_EQ(Sql_Fetch(cursor, out), SQL_WRONG_STATE);
  EXPECT_EQ(Sql_CloseRequest(request), SQL_WRONG_STATE);
  ASSERT_EQ(Sql_OpenRequest(request, nullptr), 0);
  EXPECT_EQ(Sql_OpenRequest(request, nullptr), SQL_WRONG_STATE);
  // Fetch accepts only the area that belongs to the cursor. A different one is an argument error,
  // not a state error, even though the request is open at this point.
  sqlda foreign = {};
  EXPECT_EQ(Sql_Fetch(cursor, &foreign), SQL_BAD_ARGUMENT);
  EXPECT_EQ(Sql_Fetch(cursor, out), 0);
  // A statement handle is not a path, a cursor is not a request.
  SqlHandle other{};
  EXPECT_EQ(Sql_PrepareStatement(stmt, "SELECT SITNAME FROM Z9SRV.TSITDESC", &other), SQL_BAD_ARGUMENT);
  EXPECT_EQ(Sql_OpenRequest(cursor, nullptr), SQL_BAD_ARGUMENT);
  // The request is still open here. Drop needs no close before it, and it has to succeed for a
  // request in the middle of its rows.
  EXPECT_EQ(Sql_DropRequest(request), 0);
  EXPECT_EQ(Sql_FreeStatement(stmt), 0);
}

// The broker text mixes comments, blank lines, leading blanks, a malformed line and a second
// HUBTAV entry. The lookups must still work, and the first HUBTAV entry has to win.
TEST_F(SqlHubTest, BrokerResolvesNamesRelativeToItsFolder) {
  WriteBroker("# hubs\n\n  HUBTAV   HUBNODE   hub.db   # the test hub\nOTHER SRV2 /abs/other.db\nbroken line\n"
              "HUBTAV SECOND second.db\n");
  const char* server = nullptr;
  const char* address = nullptr;
  // The lookup overwrites count with the number found, which may be 0, so it is set back to 1
  // before each further call.
  int count = 1;
  SqlHandle lookup{};
  ASSERT_EQ(Sql_LbLookup(0x40000000, "HUBTAV", 0, 0, 0, 0, &server, &address, &count, &lookup), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(server, "HUBNODE");
  // A relative address is joined to the folder of the broker file: "hub.db" becomes dir_ +
  // "/hub.db". The absolute address of OTHER further down comes back unchanged.
  EXPECT_EQ(std::string(address), dir_ + "/hub.db");
  EXPECT_EQ(Sql_DestroyLbLookup(lookup), 0);
  EXPECT_EQ(Sql_DestroyLbLookup(lookup), SQL_STALE_HANDLE);

  count = 1;
  ASSERT_EQ(Sql_LbLookup(0x40000000, "OTHER", 0, 0, 0, 0, &server, &address, &count, &lookup), 0);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(address, "/abs/other.db");
  Sql_DestroyLbLookup(lookup);

  // An unknown name finds nothing but succeeds; names compare exactly.
  for (const char* name : {"NOSUCH", "hubtav", "HUB"}) {
    count = 1;
    ASSERT_EQ(Sql_LbLookup(0x40000000, name, 0, 0, 0, 0, &server, &address, &count, &lookup), 0);
    EXPECT_EQ(count, 0) << name;
    // A lookup that finds nothing still hands out a live handle, so the caller has to destroy it
    // just like one with a result.
    EXPECT_EQ(Sql_DestroyLbLookup(lookup), 0);
  }

  // A broker file that does not exist is an error, unlike a name that is not listed in an existing
  // one. The setting is changed between two lookups and takes effect on the next, and the message
  // has to name the file.
  setenv("ORVANE_BROKER", (dir_ + "/missing").c_str(), 1);
  count = 1;
  EXPECT_EQ(Sql_LbLookup(0x40000000, "HUBTAV", 0, 0, 0, 0, &server, &address, &count, &lookup),
            SQL_COMM_NO_BROKER);
  EXPECT_NE(std::string(Sql_GetLastError()).find("missing"), std::string::npos);
}

// Joins the two halves of connecting: the address found by the broker lookup goes into the path
// text, and the resulting path must reach the same four situations.
TEST_P(SqlHubEngineTest, LookupAddressOpensAPath) {
  const char* server = nullptr;
  const char* address = nullptr;
  int count = 1;
  SqlHandle lookup{}, path{};
  ASSERT_EQ(Sql_LbLookup(0x40000000, "HUBTAV", 0, 0, 0, 0, &server, &address, &count, &lookup), 0);
  ASSERT_EQ(Sql_CreatePath(SocketPath(address).c_str(), nullptr, &path), 0) << Sql_GetLastError();
  // The path was created from the address before this point. Once the path exists, the lookup can
  // go, and the query below still works.
  Sql_DestroyLbLookup(lookup);
  SqlRows rows;
  EXPECT_EQ(SqlRun(path, "SELECT SITNAME FROM Z9SRV.TSITDESC", &rows), 0);
  EXPECT_EQ(rows.size(), 4u);
  Sql_DestroyPath(path);
}

// Path text without an NCS part names no database, so the library takes it from ORVANE_LOCAL_HUB
// at the time of the call. The first two attempts use the same text and differ only in that
// setting.
TEST_F(SqlHubTest, LocalPathUsesTheLocalHubSetting) {
  SqlHandle path{};
  unsetenv("ORVANE_LOCAL_HUB");
  EXPECT_EQ(Sql_CreatePath("QX/DS:{SERVER=SRVR01 USER=KSH}", nullptr, &path), SQL_COMM_NO_LOCAL_HUB);
  setenv("ORVANE_LOCAL_HUB", file_.c_str(), 1);
  ASSERT_EQ(Sql_CreatePath("QX/DS:{SERVER=SRVR01 USER=KSH}", nullptr, &path), 0) << Sql_GetLastError();
  EXPECT_EQ(SqlRun(path, "SELECT NODE FROM Z9SRV.INODESTS"), 0);
  Sql_DestroyPath(path);
  unsetenv("ORVANE_LOCAL_HUB");
  // The setting is gone again, yet the status differs from the first one: an NCS part with an
  // empty socket is bad path text, not a request for the local hub.
  EXPECT_EQ(Sql_CreatePath("NCS:{SOCKET=} QX/DS:{}", nullptr, &path), SQL_BAD_ARGUMENT);
}

// Builds a logon record with fields filled up with zeros. At most 16 bytes of user and password
// are copied, so a value of exactly 16 characters fills its field and has no terminating zero.
static Sql_Logon MakeLogon(const char* user, const char* password) {
  Sql_Logon logon;
  memset(&logon, 0, sizeof logon);
  memcpy(logon.userId, user, strnlen(user, 16));
  memcpy(logon.password, password, strnlen(password, 16));
  memcpy(logon.clientHost, "testhost", 8);
  return logon;
}

// Runs the same six logons with validation off and on. With N each of them opens a path, even the
// one without a user; with Y only the exact user and password do, and a missing user has its own
// status.
TEST_P(SqlHubEngineTest, LogonsAreCheckedOnlyWhenTheHubValidates) {
  std::string error;
  ASSERT_EQ(HubAdmin_AddUser(file_.c_str(), "alice", "s3cret-16-chars!", &error), 0) << error;
  struct Case {
    const char* user;
    const char* password;
    int off;  // status with VALIDATION N
    int on;   // status with VALIDATION Y
  } cases[] = {
      {"alice", "s3cret-16-chars!", 0, 0},
      {"alice", "Xq9-not-it", 0, SQL_LOGON_REFUSED},
      {"alice", "", 0, SQL_LOGON_REFUSED},
      {"ALICE", "s3cret-16-chars!", 0, SQL_LOGON_REFUSED},  // user ids compare exactly
      {"bob", "s3cret-16-chars!", 0, SQL_LOGON_REFUSED},
      {"", "s3cret-16-chars!", 0, SQL_LOGON_NO_USERID},
  };
  for (const char* validation : {"N", "Y"}) {
    // The mode is written to the hub and not to a path, so it has to be set before the paths of
    // this round are created.
    ASSERT_EQ(HubAdmin_SetProperty(file_.c_str(), "VALIDATION", validation, &error), 0) << error;
    for (const Case& c : cases) {
      Sql_Logon logon = MakeLogon(c.user, c.password);
      SqlHandle path{};
      int status = Sql_CreatePath(SocketPath().c_str(), &logon, &path);
      EXPECT_EQ(status, validation[0] == 'Y' ? c.on : c.off) << validation << " " << c.user << "/" << c.password;
      // An empty password would be found in any text at position 0 and fail the check without
      // reason. For that case a control character that is not expected in a message is searched
      // instead.
      if (status == 0) Sql_DestroyPath(path);
      else EXPECT_EQ(std::string(Sql_GetLastError()).find(c.password[0] ? c.password : "\x01"),
                     std::string::npos) << "the password must not reach the message";
    }
  }
  // The validation mode is visible to the probe.
  SqlHandle path{};
  Sql_Logon logon = MakeLogon("alice", "s3cret-16-chars!");
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), &logon, &path), 0);
  // The list starts with its count, followed by pairs of attribute number and value. The value
  // goes in as 0, so the 1 read below can only come from the library; validation is still Y after
  // the last round.
  Sql_AttributeList<1> list{1, {{SQL_ATTR_VALIDATION, 0}}};
  EXPECT_EQ(Sql_GetPathAttributes(path, &list, nullptr, 0), 0);
  EXPECT_EQ(list.items[0].value, 1);
  Sql_DestroyPath(path);
  // A removed user is refused even right after a successful logon.
  ASSERT_EQ(HubAdmin_RemoveUser(file_.c_str(), "alice", &error), 0);
  // The same logon record opened a path a moment ago. Its refusal shows that every new path checks
  // the user again and that no earlier success is remembered.
  EXPECT_EQ(Sql_CreatePath(SocketPath().c_str(), &logon, &path), SQL_LOGON_REFUSED);
}

// Reads attributes in several groups, sets the two that can be set, and then covers the refusals:
// unsupported value, unknown number, read-only attribute and negative count.
TEST_P(SqlHubEngineTest, PathAttributesComeFromTheHubProperties) {
  Sql_AttributeList<4> probe1{4, {{100, 0}, {110, 0}, {103, 0}, {111, 0}}};
  int32_t filled = 0;
  ASSERT_EQ(Sql_GetPathAttributes(path_, &probe1, &filled, 0), 0);
  EXPECT_EQ(filled, 4);
  EXPECT_EQ(probe1.items[0].value, 420);  // VERSION 04.20.01
  EXPECT_EQ(probe1.items[1].value, 42);
  EXPECT_GT(probe1.items[2].value, 399);
  // The first value is preset to 9 because 0 is the expected answer; without that, an attribute
  // left untouched would look like a correct result.
  Sql_AttributeList<4> probe2{4, {{112, 9}, {108, 0}, {11, 0}, {12, 0}}};
  ASSERT_EQ(Sql_GetPathAttributes(path_, &probe2, nullptr, 0), 0);
  EXPECT_EQ(probe2.items[0].value, 0);  // not validating
  EXPECT_GT(probe2.items[1].value, 8095);
  EXPECT_EQ(probe2.items[2].value, 1);
  EXPECT_EQ(probe2.items[3].value, 1);
  Sql_AttributeList<2> nls{2, {{9, 1208}, {10, 0x03480001}}};
  EXPECT_EQ(Sql_SetPathAttributes(path_, &nls, 0, 0), 0);
  // Reading the code page back on the same path shows that the value set before was kept. The list
  // holds a single entry, as a caller may ask for any subset.
  Sql_AttributeList<1> codePage{1, {{9, 0}}};
  EXPECT_EQ(Sql_GetPathAttributes(path_, &codePage, nullptr, 0), 0);
  EXPECT_EQ(codePage.items[0].value, 1208);
  Sql_AttributeList<1> latin1{1, {{9, 819}}};
  EXPECT_EQ(Sql_SetPathAttributes(path_, &latin1, 0, 0), SQL_NOT_SUPPORTED);
  Sql_AttributeList<2> unknown{2, {{100, 0}, {4711, 0}}};
  EXPECT_EQ(Sql_GetPathAttributes(path_, &unknown, &filled, 0), SQL_UNKNOWN_ATTRIBUTE);
  // Entries are handled in order: attribute 100 was filled before 4711 stopped the call, so the
  // count is 1. After an error the entries before the unknown one are therefore valid.
  EXPECT_EQ(filled, 1);
  Sql_AttributeList<1> readOnly{1, {{100, 1}}};
  EXPECT_EQ(Sql_SetPathAttributes(path_, &readOnly, 0, 0), SQL_UNKNOWN_ATTRIBUTE);
  // A plain array stands in for the list, so that its leading count can be -1. The call must
  // refuse it before using the count to step through entries.
  int32_t badCount[3] = {-1, 0, 0};
  EXPECT_EQ(Sql_GetPathAttributes(path_, badCount, nullptr, 0), SQL_BAD_ARGUMENT);

  std::string error;
  ASSERT_EQ(HubAdmin_SetProperty(file_.c_str(), "NLS", "N", &error), 0);
  SqlHandle path{};
  // The changed property is checked on a new path. The list that path_ accepted earlier is now
  // refused, because this hub no longer offers the setting.
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), 0);
  Sql_AttributeList<2> flags{2, {{11, 9}, {12, 9}}};
  EXPECT_EQ(Sql_GetPathAttributes(path, &flags, nullptr, 0), 0);
  EXPECT_EQ(flags.items[0].value, 0);
  EXPECT_EQ(Sql_SetPathAttributes(path, &nls, 0, 0), SQL_NOT_SUPPORTED);
  Sql_DestroyPath(path);
}

// Takes the database file away, puts a text file in its place, and then restores the original. The
// first two must give statuses callers can treat as communication failures, and the last must
// succeed in the same process.
TEST_F(SqlHubTest, UnreachableDatabaseIsACommunicationFailureUntilItIsBack) {
  std::string moved = dir_ + "/moved.db";
  ASSERT_EQ(rename(file_.c_str(), moved.c_str()), 0);
  SqlHandle path{};
  int status = Sql_CreatePath(SocketPath().c_str(), nullptr, &path);
  // Any status in the range will do here, as callers are meant to test the range. The second case
  // below asks for one particular status.
  EXPECT_GE(status, SQL_COMM_FIRST);
  EXPECT_LE(status, SQL_COMM_LAST);
  EXPECT_NE(std::string(Sql_GetLastError()).find(file_), std::string::npos);
  EXPECT_FALSE(Sql_HandleValid(path));

  // A file that is no database, and a database that is no hub.
  FILE* f = fopen(file_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("this is not a database, just some text that is long enough to be read as a header.....", f);
  fclose(f);
  status = Sql_CreatePath(SocketPath().c_str(), nullptr, &path);
  EXPECT_EQ(status, SQL_COMM_CANNOT_OPEN);

  // The rename replaces the text file, so no separate delete is needed. The path then opens at
  // once, which shows that earlier failures are not held against the same address.
  ASSERT_EQ(rename(moved.c_str(), file_.c_str()), 0);
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), 0) << Sql_GetLastError();
  EXPECT_EQ(SqlRun(path, "SELECT SITNAME FROM Z9SRV.TSITDESC"), 0);
  Sql_DestroyPath(path);
}

// Releases objects one after another and uses their handles again. A handle that was once good
// must give the stale status in each call that takes it, never reach another object, and never be
// mistaken for a bad argument.
TEST_P(SqlHubEngineTest, StaleHandlesGiveStatusTwo) {
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC", &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  ASSERT_EQ(Sql_OpenRequest(request, nullptr), 0);
  EXPECT_TRUE(Sql_HandleValid(cursor));
  ASSERT_EQ(Sql_DropRequest(request), 0);
  EXPECT_FALSE(Sql_HandleValid(request));
  // The cursor is released along with its request although nobody dropped it separately; it has no
  // release call of its own in these tests.
  EXPECT_FALSE(Sql_HandleValid(cursor));
  EXPECT_EQ(Sql_Fetch(cursor, out), SQL_STALE_HANDLE);
  EXPECT_EQ(Sql_CloseRequest(request), SQL_STALE_HANDLE);
  EXPECT_EQ(Sql_DropRequest(request), SQL_STALE_HANDLE);
  // The pointer starts out non-null so that the reset is visible: a failed call sets the caller's
  // area pointer to null instead of leaving the old one.
  sqlda* area = out;
  EXPECT_EQ(Sql_GetOutputSQLDA(cursor, &area), SQL_STALE_HANDLE);
  EXPECT_EQ(area, nullptr);

  ASSERT_EQ(Sql_FreeStatement(stmt), 0);
  EXPECT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), SQL_STALE_HANDLE);
  EXPECT_EQ(Sql_FreeStatement(stmt), SQL_STALE_HANDLE);

  // path_ is overwritten in the loop below, so the released handle is kept in a copy that can be
  // tried against each new path.
  SqlHandle old = path_;
  ASSERT_EQ(Sql_DestroyPath(path_), 0);
  EXPECT_EQ(Sql_PrepareStatement(old, "SELECT SITNAME FROM Z9SRV.TSITDESC", &stmt), SQL_STALE_HANDLE);
  // New objects may reuse the slot; the old handle stays stale.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path_), 0);
    EXPECT_FALSE(Sql_HandleValid(old));
    EXPECT_EQ(Sql_DestroyPath(old), SQL_STALE_HANDLE);
    // The first two rounds release their path so that its slot becomes free again. The third keeps
    // it, which leaves path_ live at the end of the test.
    if (i < 2) Sql_DestroyPath(path_);
  }
  SqlHandle empty{};
  EXPECT_EQ(Sql_DestroyPath(empty), SQL_STALE_HANDLE);
  Sql_AttributeList<1> list{1, {{100, 0}}};
  EXPECT_EQ(Sql_GetPathAttributes(old, &list, nullptr, 0), SQL_STALE_HANDLE);
}

// The statement and the path are released before the request is even opened. All four rows must
// still arrive, so callers may release them early and keep just the request.
TEST_P(SqlHubEngineTest, RequestOutlivesItsStatementAndPath) {
  SqlHandle path{}, stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), 0);
  ASSERT_EQ(Sql_PrepareStatement(path, "SELECT SITNAME FROM Z9SRV.TSITDESC", &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0);
  EXPECT_EQ(Sql_FreeStatement(stmt), 0);
  EXPECT_EQ(Sql_DestroyPath(path), 0);
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  ASSERT_EQ(Sql_OpenRequest(request, nullptr), 0);
  int rows = 0;
  while (Sql_Fetch(cursor, out) == 0) rows++;
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(Sql_DropRequest(request), 0);
}

// Completion records for the asynchronous tests.
struct Completion {
  // Guards the three results below, which the callback writes on a library thread while the test
  // thread waits for them.
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  // Starts at -1 so that a status of 0 can only come from a callback that really ran.
  int status = -1;
  std::thread::id thread;
  // Static, because the exit record holds a plain function pointer; the object comes back through
  // the user pointer. It must therefore live until no further callback can arrive.
  static void Exit(int status, void* user) {
    Completion* c = static_cast<Completion*>(user);
    std::lock_guard<std::mutex> guard(c->mutex);
    c->calls++;
    c->status = status;
    c->thread = std::this_thread::get_id();
    c->done.notify_all();
  }
  // Waits until at least that many callbacks have come since the object was made; the count never
  // goes back, so later waits ask for 2, then 3. A callback that came before the wait is noticed
  // at once, and false means ten seconds passed.
  bool Wait(int calls) {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(10), [&] { return this->calls >= calls; });
  }
};

TEST_P(SqlHubEngineTest, AsynchronousRequestCallsItsCompletionCallback) {
  Completion completion;
  Sql_Exit exit{SQL_EXIT_CALLBACK, &Completion::Exit, &completion};
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT ORIGINNODE, BUSYPCT FROM OLNX.CPUUSE WHERE CPU = ?", &stmt), 0);
  // Passing the exit record is what makes the request asynchronous. Open then returns 0 once the
  // work is accepted, and the outcome arrives in the callback.
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, &exit, 0, 1, stmt, &cursor, 0), 0);
  sqlda* in = nullptr;
  sqlda* out = nullptr;
  Sql_GetInputSQLDA(request, &in);
  Sql_GetOutputSQLDA(cursor, &out);
  int32_t cpu = -1;
  memcpy(Sql_Var(in, 0)->sqldata, &cpu, 4);
  ASSERT_EQ(Sql_OpenRequest(request, in), 0);
  ASSERT_TRUE(completion.Wait(1));
  // Reading without the mutex is fine here: Wait has seen the callback under the lock, and no
  // other open is under way that could write the record.
  EXPECT_EQ(completion.status, 0);
  EXPECT_NE(completion.thread, std::this_thread::get_id());
  int rows = 0;
  while (Sql_Fetch(cursor, out) == 0) rows++;
  EXPECT_EQ(rows, 3);
  ASSERT_EQ(Sql_CloseRequest(request), 0);

  // A failing open reports its status to the callback, and fetch gives it too.
  ASSERT_EQ(SqlRun(path_, "DELETE FROM Z9SRV.TSITDESC"), 0);
  SqlHandle s2{}, r2{}, c2{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES (?)", &s2), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &r2, 0, 0, &exit, 0, 1, s2, &c2, 0), 0);
  Sql_GetInputSQLDA(r2, &in);
  Sql_GetOutputSQLDA(c2, &out);
  SqlSetText(in, 0, "Dup");
  ASSERT_EQ(Sql_OpenRequest(r2, in), 0);
  ASSERT_TRUE(completion.Wait(2));
  EXPECT_EQ(completion.status, 0);
  // An insert yields no rows, so a successful one goes straight to the end of data. The next open
  // uses the same area and key, and fails because the row already exists.
  EXPECT_EQ(Sql_Fetch(c2, out), SQL_END_OF_DATA);
  ASSERT_EQ(Sql_CloseRequest(r2), 0);
  ASSERT_EQ(Sql_OpenRequest(r2, in), 0);
  ASSERT_TRUE(completion.Wait(3));
  EXPECT_EQ(completion.status, SQL_CONSTRAINT);
  EXPECT_EQ(Sql_Fetch(c2, out), SQL_CONSTRAINT);
  EXPECT_EQ(Sql_CloseRequest(r2), 0);
  Sql_DropRequest(r2);
  Sql_FreeStatement(s2);

  // A request with markers needs its input area; after drop no callback comes any more.
  EXPECT_EQ(Sql_OpenRequest(request, nullptr), SQL_BAD_ARGUMENT);
  sqlda* in1 = nullptr;
  Sql_GetInputSQLDA(request, &in1);
  ASSERT_EQ(Sql_OpenRequest(request, in1), 0);
  ASSERT_EQ(Sql_DropRequest(request), 0);
  int calls;
  {
    // The third open may have completed before the drop, so the count can be 3 or 4. What matters
    // is that it no longer grows once the drop has returned.
    std::lock_guard<std::mutex> guard(completion.mutex);
    calls = completion.calls;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> guard(completion.mutex);
  EXPECT_EQ(completion.calls, calls);
  Sql_FreeStatement(stmt);
}

// Blocks the library's completion threads inside callbacks, so that one more open waits in the
// queue and can be closed before it starts. A close in that state must still lead to exactly one
// outcome, reported as cancelled.
TEST_P(SqlHubEngineTest, CloseOfAQueuedOpenCancelsIt) {
  // Keep the completion threads busy so that the next open stays queued.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  struct Blocker {
    std::mutex* gate;
    // Atomic because several completion threads count themselves in while the test thread polls
    // without taking the gate, which it is holding itself.
    std::atomic<int> entered{0};
    static void Exit(int, void* user) {
      Blocker* b = static_cast<Blocker*>(user);
      b->entered++;
      std::lock_guard<std::mutex> wait(*b->gate);
    }
  } blocker;
  blocker.gate = &gate;
  Sql_Exit blockExit{SQL_EXIT_CALLBACK, &Blocker::Exit, &blocker};
  std::vector<SqlHandle> statements, requests;
  const int threads = 70;  // more than the most completion threads the library starts
  for (int i = 0; i < threads; i++) {
    SqlHandle s{}, r{}, c{};
    ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC", &s), 0);
    ASSERT_EQ(Sql_CreateRequest(path_, &r, 0, 0, &blockExit, 0, 1, s, &c, 0), 0);
    ASSERT_EQ(Sql_OpenRequest(r, nullptr), 0);
    statements.push_back(s);
    requests.push_back(r);
  }
  // Waits up to 200 * 10 ms, or two seconds, for a first callback to reach the gate.
  for (int i = 0; i < 200 && blocker.entered.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(blocker.entered.load(), 0);

  Completion completion;
  Sql_Exit exit{SQL_EXIT_CALLBACK, &Completion::Exit, &completion};
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT SITNAME FROM Z9SRV.TSITDESC", &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, &exit, 0, 1, stmt, &cursor, 0), 0);
  ASSERT_EQ(Sql_OpenRequest(request, nullptr), 0);
  // Close returns without waiting for the queue. The request stays busy until its callback has
  // been delivered, so the open on the next line is refused.
  ASSERT_EQ(Sql_CloseRequest(request), 0);
  EXPECT_EQ(Sql_OpenRequest(request, nullptr), SQL_WRONG_STATE);  // the cancelled open is pending
  // Opening the gate lets the blocked callbacks return one by one, which frees the threads to get
  // to the cancelled open.
  hold.unlock();
  ASSERT_TRUE(completion.Wait(1));
  EXPECT_EQ(completion.status, SQL_CANCELLED);
  // The gate, the blocker and the completion record are locals of this test, so the requests whose
  // callbacks use them are dropped before they go out of scope.
  for (size_t i = 0; i < requests.size(); i++) {
    Sql_DropRequest(requests[i]);
    Sql_FreeStatement(statements[i]);
  }
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);
}

// Starts thirteen threads: eight readers with their own path, four that share path_, and one
// writer. Readers query tables that the writer does not change, so their row counts must hold in
// every round.
TEST_P(SqlHubEngineTest, EightThreadsQueryOneHubAtOnce) {
  std::atomic<int> failures{0};
  std::atomic<int> writes{0};
  SqlHandle shared = path_;
  auto reader = [&](bool ownPath) {
    SqlHandle path = shared;
    // The check on ownPath comes first, so readers on the shared path never create one, and they
    // must not destroy it at the end either.
    if (ownPath && Sql_CreatePath(SocketPath().c_str(), nullptr, &path) != 0) {
      failures++;
      return;
    }
    for (int i = 0; i < 40; i++) {
      SqlRows rows;
      int status = SqlRun(path, "SELECT ORIGINNODE, BUSYPCT FROM OLNX.CPUUSE AT (\"RELAY\")", &rows);
      if (status != 0 || rows.size() != 3) failures++;
      status = SqlRun(path, "SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME LIKE 'Linux%'", &rows);
      if (status != 0 || rows.size() != 2) failures++;
    }
    if (ownPath) Sql_DestroyPath(path);
  };
  auto writer = [&] {
    SqlHandle path{};
    if (Sql_CreatePath(SocketPath().c_str(), nullptr, &path) != 0) {
      failures++;
      return;
    }
    for (int i = 0; i < 40; i++) {
      // The name cycles through W0 to W4, so 40 inserts write each of the five situations eight
      // times. Each insert adds a status event and must update the one current row of its
      // situation.
      std::string sql = "INSERT INTO Z9SRV.TSITSTSH AT (\"*HUB\") (SITNAME, ORIGINNODE, ATOMIZE, DELTASTAT, NODE) "
                        "VALUES ('W" + std::to_string(i % 5) + "', 'sysA', '', 'Y', 'HUB')";
      if (SqlRun(path, sql) == 0) writes++;
      else failures++;
    }
    Sql_DestroyPath(path);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back(reader, true);
  for (int i = 0; i < 4; i++) threads.emplace_back(reader, false);
  threads.emplace_back(writer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << Sql_GetLastError();
  EXPECT_EQ(writes.load(), 40);
  // Five current-status rows, one per situation, whatever the interleaving.
  EXPECT_EQ(Rows("SELECT SITNAME FROM Z9SRV.TSITSTSC WHERE SITNAME LIKE 'W'").size(), 5u);
}
