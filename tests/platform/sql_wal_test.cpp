// The write-ahead log of a hub file under steady load: with readers always inside a query and
// a writer committing all the while, the log stays under ORVANE_SQL_WAL_MAX_MB, and once the
// log is emptied (what an orderly stop does) the hub file alone holds every committed row.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sql_fixture.h"
#include "tests/support/sqlite_rows.h"

namespace {

// The bound is read once per process, at the first hub file opened: set before any test runs.
const int kWalMaxMb = 4;
const bool kBoundSet = setenv("ORVANE_SQL_WAL_MAX_MB", std::to_string(kWalMaxMb).c_str(), 1) == 0;

long long FileBytes(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class SqlWalTest : public SqlHubTest {};

TEST_F(SqlWalTest, TheLogStaysBoundedUnderReadersAndTheFileAloneHoldsEveryCommittedRow) {
  ASSERT_TRUE(kBoundSet);
  const std::string wal = file_ + "-wal";
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, readFailures{0};
  // Readers overlap so that one is inside a read transaction at nearly every moment: SQLite's
  // passive checkpoint alone then never starts the log again.
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      SqlHandle path{};
      if (Sql_CreatePath(SocketPath().c_str(), nullptr, &path) != 0) {
        readFailures++;
        return;
      }
      while (!stop.load()) {
        if (SqlRun(path, "SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE.HISTORY") == 0) reads++;
        else readFailures++;
      }
      Sql_DestroyPath(path);
    });
  }
  long committed = 0, writeFailures = 0;
  long long most = 0;
  std::string padding(30, 'x');
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  // The writer commits until the log it wrote is many times its bound.
  while (std::chrono::steady_clock::now() < end) {
    std::string node = "w" + std::to_string(committed) + padding;
    node.resize(32);
    if (SqlRun(path_, "INSERT INTO OLNX.CPUUSE (ORIGINNODE, CPU, BUSYPCT) VALUES (?, 1, 2)", nullptr, {node}) == 0)
      committed++;
    else
      writeFailures++;
    long long now = FileBytes(wal);
    if (now > most) most = now;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(writeFailures, 0) << Sql_GetLastError();
  EXPECT_EQ(readFailures.load(), 0);
  EXPECT_GT(reads.load(), 100);
  ASSERT_GT(committed, 1000);
  EXPECT_LT(most, static_cast<long long>(kWalMaxMb) << 20) << "the log reached " << most << " bytes";
  EXPECT_GT(most, 0);

  // The stop: the log is emptied into the file, and a copy of the file alone has every row.
  ASSERT_EQ(Sql_CheckpointHubs(), 0) << Sql_GetLastError();
  EXPECT_LE(FileBytes(wal), 0);
  std::string copy = dir_ + "/copy.db";
  std::string command = "cp '" + file_ + "' '" + copy + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  auto rows = testsupport::SqliteRows(copy, "SELECT count(*) FROM \"OLNX.CPUUSE\" WHERE ORIGINNODE LIKE 'w%'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(committed));
  rows = testsupport::SqliteRows(copy, "PRAGMA integrity_check");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "ok");
}

// A query read a batch at a time keeps a reader inside its read transaction between batches,
// as long as its client takes; while it is held, the log cannot start again. Past the restart
// mark the cursor lets go of its reader: its rows move to a spill file, the log stays bounded,
// and the cursor still hands out exactly the rows of its moment, none lost, none added.
TEST_F(SqlWalTest, ACursorHeldBetweenBatchesLetsGoAndStillReadsItsOwnRows) {
  const long kRows = 20000;  // several batches of 256 KiB
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows - 1) +
        ") INSERT INTO \"OLNX.CPUUSE\" (ORIGINNODE, CPU, BUSYPCT) SELECT 'r' || i, i, 1 FROM n";
    ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  const std::string wal = file_ + "-wal";
  SqlHandle stmt{}, request{}, cursor{};
  ASSERT_EQ(Sql_PrepareStatement(path_, "SELECT ORIGINNODE, CPU FROM OLNX.CPUUSE", &stmt), 0);
  ASSERT_EQ(Sql_CreateRequest(path_, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0), 0) << Sql_GetLastError();
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  ASSERT_EQ(Sql_OpenRequest(request, nullptr), 0) << Sql_GetLastError();
  long fetched = 0, sum = 0;
  auto fetch = [&](long most) {
    int status = 0;
    for (long i = 0; i < most && (status = Sql_Fetch(cursor, out)) == 0; i++) {
      std::vector<std::string> row = SqlRowText(out);
      fetched++;
      if (row.at(0)[0] == 'r') sum += std::stol(row.at(1));
    }
    return status;
  };
  ASSERT_EQ(fetch(1), 0) << Sql_GetLastError();

  // Writes while the cursor waits between its batches, until the log wrote many times its bound.
  SqlHandle writer{};
  ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &writer), 0);
  long long most = 0;
  long committed = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(SqlRun(writer, "INSERT INTO OLNX.CPUUSE (ORIGINNODE, CPU, BUSYPCT) VALUES ('new', 1, 2)"), 0)
        << Sql_GetLastError();
    committed++;
    long long now = FileBytes(wal);
    if (now > most) most = now;
  }
  Sql_DestroyPath(writer);
  EXPECT_GT(committed, 500);
  EXPECT_LT(most, static_cast<long long>(kWalMaxMb) << 20) << "the log reached " << most << " bytes";

  // The rest of the rows: those of the open's moment (the fixture's four and the filled ones).
  EXPECT_EQ(fetch(kRows * 2), SQL_END_OF_DATA) << Sql_GetLastError();
  EXPECT_EQ(fetched, kRows + 4);
  EXPECT_EQ(sum, kRows * (kRows - 1) / 2);
  Sql_CloseRequest(request);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);
}

TEST_F(SqlWalTest, ABackupWhileWritesRunHoldsOneConsistentStateInOneFile) {
  std::atomic<bool> stop{false};
  std::atomic<long> committed{0};
  std::thread writer([&] {
    SqlHandle path{};
    ASSERT_EQ(Sql_CreatePath(SocketPath().c_str(), nullptr, &path), 0);
    while (!stop.load()) {
      std::string node = "b" + std::to_string(committed.load());
      if (SqlRun(path, "INSERT INTO OLNX.CPUUSE (ORIGINNODE, CPU, BUSYPCT) VALUES (?, 1, 2)", nullptr, {node}) == 0)
        committed++;
    }
    Sql_DestroyPath(path);
  });
  while (committed.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string copy = dir_ + "/copy.db";
  {
    FILE* old = fopen(copy.c_str(), "w");  // an older copy is replaced
    ASSERT_NE(old, nullptr);
    fputs("old copy", old);
    fclose(old);
  }
  long before = committed.load();
  std::string error;
  int status = HubAdmin_Backup(file_.c_str(), copy.c_str(), &error);
  long after = committed.load();
  stop = true;
  writer.join();
  ASSERT_EQ(status, 0) << error;
  EXPECT_LT(FileBytes(copy + "-wal"), 0) << "the copy has a log beside it";
  EXPECT_LT(FileBytes(copy + ".part"), 0);
  auto rows = testsupport::SqliteRows(copy, "SELECT count(*) FROM \"OLNX.CPUUSE\" WHERE ORIGINNODE LIKE 'b%'");
  ASSERT_EQ(rows.size(), 1u);
  long copied = std::stol(rows[0][0]);
  EXPECT_GE(copied, before);
  EXPECT_LE(copied, after + 1);
  // One state: the history rows written with each row are there exactly for the rows copied.
  rows = testsupport::SqliteRows(copy, "SELECT count(*) FROM \"OLNX.CPUUSE.HISTORY\" WHERE ORIGINNODE LIKE 'b%'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::stol(rows[0][0]), copied);
  rows = testsupport::SqliteRows(copy, "PRAGMA integrity_check");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "ok");

  // A copy that cannot be made leaves nothing, and names the destination.
  std::string nowhere = dir_ + "/no/such/folder/copy.db";
  EXPECT_EQ(HubAdmin_Backup(file_.c_str(), nowhere.c_str(), &error), 8);
  EXPECT_NE(error.find(nowhere), std::string::npos) << error;
  EXPECT_EQ(HubAdmin_Backup((dir_ + "/none.db").c_str(), copy.c_str(), &error), 5);
}

}  // namespace
