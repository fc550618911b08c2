// A query stopped before its end, on both engines: past its deadline (Sql_SetRequestDeadline)
// in the open and in the fetches that read its next batch, and by a cancel, close or drop from
// another thread (Sql_CancelRequest), in a fetch and in a visit of the rows read in place; the
// hub connection serves the next query at once, and a change is never stopped.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/platform/sql_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// A wall-clock deadline `ms` milliseconds from now, as the engine's waits take it.
timespec DeadlineIn(long ms) {
  timespec at{};
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += (ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec++;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

class SqlStopTest : public SqlHubTest, public ::testing::WithParamInterface<SqlEngine> {
 protected:
  SqlEngine Engine() const override { return GetParam(); }

  void SetUp() override {
    SqlHubTest::SetUp();
    if (HasFatalFailure()) return;
    // OLNX.SLOW runs for minutes before its first row; OLNX.MANY pours out rows for as long.
    // Each reads one source as it goes (no join that could hold a side whole).
    if (Engine() == SqlEngine::SQLITE) {
      Exec("CREATE VIEW \"OLNX.SLOW\" AS SELECT ORIGINNODE, CPU FROM \"OLNX.CPUUSE\" WHERE (WITH "
           "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000000) "
           "SELECT max(i) FROM n) < 0;"
           "CREATE VIEW \"OLNX.MANY\" AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
           "FROM n WHERE i < 4000000000) SELECT 'sys' || i AS ORIGINNODE, i AS CPU FROM n;");
    } else {
      Exec("CREATE VIEW \"OLNX.SLOW\" AS SELECT c.\"ORIGINNODE\", c.\"CPU\" FROM \"OLNX.CPUUSE\" c, "
           "pg_sleep(600) s;"
           "CREATE VIEW \"OLNX.MANY\" AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
           "FROM n WHERE i < 2000000000) SELECT CAST('sys' || i AS \"CHAR(32)\") AS \"ORIGINNODE\", "
           "CAST(i % 1000 AS \"INTEGER\") AS \"CPU\" FROM n;");
    }
  }

  // Runs SQL of the engine itself on the hub (not hub SQL).
  void Exec(const std::string& sql) {
    if (Engine() == SqlEngine::SQLITE) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
      char* message = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
          << (message ? message : "");
      sqlite3_free(message);
      sqlite3_close(db);
      return;
    }
    std::string script = dir_ + "/setup.sql";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(sql.c_str(), f);
    fclose(f);
    std::string command = "psql -X -q -v ON_ERROR_STOP=1 -f '" + script + "' '" + file_ + "' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << command;
  }

  // A quick query on the test's path runs at once and gives its rows.
  void ExpectAQuickQuery() {
    auto begin = Clock::now();
    SqlRows rows;
    EXPECT_EQ(SqlRun(path_, "SELECT ORIGINNODE FROM OLNX.CPUUSE", &rows), 0) << Sql_GetLastError();
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_LT(SecondsSince(begin), 1.0) << "the next query waited for the stopped one";
  }
};

TEST_P(SqlStopTest, AQueryPastItsDeadlineIsStoppedAndItsConnectionServesTheNextQuery) {
  const long connections = Sql_OpenConnections();
  struct Case {
    const char* name;
    long ms;
  } cases[] = {{"deadline during the open", 400}, {"deadline already passed", -1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlTestRequest r(path_, "SELECT ORIGINNODE, CPU FROM OLNX.SLOW");
    ASSERT_EQ(r.status, 0) << Sql_GetLastError();
    timespec deadline = DeadlineIn(c.ms);
    ASSERT_EQ(Sql_SetRequestDeadline(r.request, &deadline), 0);
    auto begin = Clock::now();
    EXPECT_EQ(Sql_OpenRequest(r.request, nullptr), SQL_CANCELLED);
    double took = SecondsSince(begin);
    EXPECT_NE(std::string(Sql_GetLastError()).find("deadline"), std::string::npos) << Sql_GetLastError();
    EXPECT_GE(took, c.ms > 0 ? c.ms / 1000.0 - 0.05 : 0.0);
    EXPECT_LT(took, c.ms > 0 ? c.ms / 1000.0 + 1.5 : 0.5) << "the statement was not stopped";
    // Not open: fetch and close say so, and it opens again (here: past the deadline again).
    EXPECT_EQ(Sql_Fetch(r.cursor, r.out), SQL_WRONG_STATE);
    EXPECT_EQ(Sql_CloseRequest(r.request), SQL_WRONG_STATE);
    ExpectAQuickQuery();
  }
  // The stopped statement's connection went back for the next query (SQLite keeps it).
  if (Engine() == SqlEngine::SQLITE) {
    EXPECT_LE(Sql_OpenConnections(), connections + 1);
  }
  // Without a deadline again, the same request runs a quick query to its end.
  SqlTestRequest quick(path_, "SELECT ORIGINNODE FROM OLNX.CPUUSE");
  timespec past = DeadlineIn(-1);
  ASSERT_EQ(Sql_SetRequestDeadline(quick.request, &past), 0);
  EXPECT_EQ(Sql_OpenRequest(quick.request, nullptr), SQL_CANCELLED);
  ASSERT_EQ(Sql_SetRequestDeadline(quick.request, nullptr), 0);
  ASSERT_EQ(Sql_OpenRequest(quick.request, nullptr), 0) << Sql_GetLastError();
  int rows = 0;
  while (Sql_Fetch(quick.cursor, quick.out) == 0) rows++;
  EXPECT_EQ(rows, 4);
}

TEST_P(SqlStopTest, TheDeadlineHoldsForTheFetchesThatReadTheNextBatch) {
  struct Case {
    const char* name;
    long deadlineMs;
    long pauseMs;  // after the open, before the first fetch
  } cases[] = {{"the deadline passes while a batch is read", 800, 0},
               {"the deadline passes between batches", 300, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlTestRequest r(path_, "SELECT ORIGINNODE, CPU FROM OLNX.MANY");
    ASSERT_EQ(r.status, 0) << Sql_GetLastError();
    timespec deadline = DeadlineIn(c.deadlineMs);
    ASSERT_EQ(Sql_SetRequestDeadline(r.request, &deadline), 0);
    auto begin = Clock::now();
    ASSERT_EQ(Sql_OpenRequest(r.request, nullptr), 0) << Sql_GetLastError();  // the first batch
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    long rows = 0;
    int status;
    while ((status = Sql_Fetch(r.cursor, r.out)) == 0) rows++;
    double took = SecondsSince(begin);
    EXPECT_EQ(status, SQL_CANCELLED) << Sql_GetLastError();
    EXPECT_NE(std::string(Sql_GetLastError()).find("deadline"), std::string::npos) << Sql_GetLastError();
    EXPECT_GT(rows, 1000) << "the first batch is fetched whatever the deadline";
    EXPECT_GE(took, (c.deadlineMs > c.pauseMs ? c.deadlineMs : c.pauseMs) / 1000.0 - 0.05);
    EXPECT_LT(took, (c.deadlineMs > c.pauseMs ? c.deadlineMs : c.pauseMs) / 1000.0 + 1.7)
        << "a batch ran on past the deadline, or the rest of the result was read";
    // The rows have ended; the close ends the request as any open one.
    EXPECT_EQ(Sql_Fetch(r.cursor, r.out), SQL_END_OF_DATA);
    EXPECT_EQ(Sql_CloseRequest(r.request), 0);
    ExpectAQuickQuery();
  }
}

// A query closed with most of its rows unread ends where it runs: the close does not read the
// rest of a result that would take minutes.
TEST_P(SqlStopTest, AQueryClosedPartReadIsNotReadToItsEnd) {
  SqlTestRequest r(path_, "SELECT ORIGINNODE, CPU FROM OLNX.MANY");
  ASSERT_EQ(r.status, 0) << Sql_GetLastError();
  ASSERT_EQ(Sql_OpenRequest(r.request, nullptr), 0) << Sql_GetLastError();
  long rows = 0;
  while (rows < 20000 && Sql_Fetch(r.cursor, r.out) == 0) rows++;  // past the first batch
  EXPECT_EQ(rows, 20000);
  auto begin = Clock::now();
  EXPECT_EQ(Sql_CloseRequest(r.request), 0);
  EXPECT_LT(SecondsSince(begin), 1.5) << "the close read the rest of the result";
  ExpectAQuickQuery();
}

// What another thread does to a query whose open runs, and what the open and that call return.
TEST_P(SqlStopTest, ACancelCloseOrDropFromAnotherThreadStopsARunningOpen) {
  enum Action { CANCEL, CLOSE, DROP };
  struct Case {
    const char* name;
    Action action;
  } cases[] = {{"cancel", CANCEL}, {"close", CLOSE}, {"drop", DROP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlTestRequest r(path_, "SELECT ORIGINNODE, CPU FROM OLNX.SLOW");
    ASSERT_EQ(r.status, 0) << Sql_GetLastError();
    std::atomic<int> opened{-1};
    std::atomic<bool> started{false};
    std::string message;
    auto begin = Clock::now();
    std::thread runner([&] {
      started = true;
      opened = Sql_OpenRequest(r.request, nullptr);
      message = Sql_GetLastError();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int called = -1;
    switch (c.action) {
      case CANCEL: called = Sql_CancelRequest(r.request); break;
      case CLOSE: called = Sql_CloseRequest(r.request); break;
      case DROP: called = Sql_DropRequest(r.request); break;
    }
    runner.join();
    EXPECT_EQ(called, 0) << Sql_GetLastError();
    EXPECT_EQ(opened.load(), SQL_CANCELLED) << message;
    EXPECT_NE(message.find("cancelled"), std::string::npos) << message;
    EXPECT_LT(SecondsSince(begin), 2.5) << "the open ran on after the " << c.name;
    if (c.action == CANCEL) {
      // Spent by the open it stopped: the request closes as one that is not open, and runs
      // again (stopped here by a deadline, so that the test does not wait for OLNX.SLOW).
      EXPECT_EQ(Sql_CloseRequest(r.request), SQL_WRONG_STATE);
      timespec deadline = DeadlineIn(200);
      ASSERT_EQ(Sql_SetRequestDeadline(r.request, &deadline), 0);
      EXPECT_EQ(Sql_OpenRequest(r.request, nullptr), SQL_CANCELLED);
      EXPECT_NE(std::string(Sql_GetLastError()).find("deadline"), std::string::npos);
    }
    if (c.action == DROP) {
      EXPECT_FALSE(Sql_HandleValid(r.request));
    }
    ExpectAQuickQuery();
  }
}

// A visit of rows read in place is stopped as a fetch is: by a cancel, close or drop from another
// thread (a close without waiting for the visitor), and at the deadline in the batch reads.
TEST_P(SqlStopTest, ACancelCloseDropOrTheDeadlineStopsAVisit) {
  enum Action { CANCEL, CLOSE, DROP, DEADLINE };
  struct Case {
    const char* name;
    Action action;
    const char* said;  // in the visit's message
  } cases[] = {{"cancel", CANCEL, "cancelled"}, {"close", CLOSE, "request was"},
               {"drop", DROP, "cancelled"}, {"deadline", DEADLINE, "deadline"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlTestRequest r(path_, "SELECT ORIGINNODE, CPU FROM OLNX.MANY");
    ASSERT_EQ(r.status, 0) << Sql_GetLastError();
    if (c.action == DEADLINE) {
      timespec deadline = DeadlineIn(500);
      ASSERT_EQ(Sql_SetRequestDeadline(r.request, &deadline), 0);
    }
    ASSERT_EQ(Sql_OpenRequest(r.request, nullptr), 0) << Sql_GetLastError();
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};  // the other thread's call has returned
    bool sawReturn = false;
    long rows = 0;
    auto visitor = [&](const Sql_Cell*, int) {
      if (rows++ == 0) {
        started = true;
        // A close does not wait for the visitor: it returns while the visitor is held here.
        if (c.action == CLOSE) {
          auto until = Clock::now() + std::chrono::seconds(3);
          while (!returned && Clock::now() < until) std::this_thread::yield();
          sawReturn = returned;
        }
      }
      return 0;
    };
    int visited = -1;
    std::string message;
    auto begin = Clock::now();
    std::thread runner([&] {
      visited = SqlVisit(r.cursor, visitor);
      message = Sql_GetLastError();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int called = 0;
    switch (c.action) {
      case CANCEL: called = Sql_CancelRequest(r.request); break;
      case CLOSE: called = Sql_CloseRequest(r.request); break;
      case DROP: called = Sql_DropRequest(r.request); break;
      case DEADLINE: break;
    }
    returned = true;
    runner.join();
    EXPECT_EQ(called, 0) << Sql_GetLastError();
    EXPECT_EQ(visited, SQL_CANCELLED) << message;
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
    EXPECT_LT(SecondsSince(begin), 2.5) << "the visit ran on after the " << c.name;
    if (c.action == CLOSE) {
      EXPECT_TRUE(sawReturn) << "the close waited for the visitor";
      EXPECT_EQ(rows, 1) << "a row was visited after the close";
    } else {
      EXPECT_GT(rows, 1000) << "the first batch is visited";
    }
    switch (c.action) {
      case CANCEL:
      case DEADLINE:
        // The rows have ended; the request is open until closed.
        EXPECT_EQ(SqlVisit(r.cursor, visitor), SQL_END_OF_DATA);
        EXPECT_EQ(Sql_CloseRequest(r.request), 0);
        break;
      case CLOSE: EXPECT_EQ(Sql_CloseRequest(r.request), SQL_WRONG_STATE); break;
      case DROP: EXPECT_FALSE(Sql_HandleValid(r.request)); break;
    }
    ExpectAQuickQuery();
  }
}

TEST_P(SqlStopTest, ACancelWithNothingRunningStopsTheNextStepOnly) {
  // Before the open: the open is stopped before it runs, and the next one runs.
  SqlTestRequest r(path_, "SELECT ORIGINNODE FROM OLNX.CPUUSE");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(Sql_CancelRequest(r.request), 0);
  EXPECT_EQ(Sql_OpenRequest(r.request, nullptr), SQL_CANCELLED);
  ASSERT_EQ(Sql_OpenRequest(r.request, nullptr), 0) << Sql_GetLastError();
  // Between fetches: the rows end there.
  ASSERT_EQ(Sql_Fetch(r.cursor, r.out), 0);
  ASSERT_EQ(Sql_CancelRequest(r.request), 0);
  EXPECT_EQ(Sql_Fetch(r.cursor, r.out), SQL_CANCELLED);
  EXPECT_EQ(Sql_Fetch(r.cursor, r.out), SQL_END_OF_DATA);
  ASSERT_EQ(Sql_CloseRequest(r.request), 0);
  // A close withdraws a cancel that nothing spent.
  ASSERT_EQ(Sql_OpenRequest(r.request, nullptr), 0);
  ASSERT_EQ(Sql_CancelRequest(r.request), 0);
  ASSERT_EQ(Sql_CloseRequest(r.request), 0);
  ASSERT_EQ(Sql_OpenRequest(r.request, nullptr), 0) << Sql_GetLastError();
  int rows = 0;
  while (Sql_Fetch(r.cursor, r.out) == 0) rows++;
  EXPECT_EQ(rows, 4);
  // Stale and bad arguments.
  timespec bad = DeadlineIn(1000);
  bad.tv_nsec = 1000000000L;
  EXPECT_EQ(Sql_SetRequestDeadline(r.request, &bad), SQL_BAD_ARGUMENT);
  SqlHandle stale = r.request;
  ASSERT_EQ(Sql_DropRequest(r.request), 0);
  EXPECT_EQ(Sql_CancelRequest(stale), SQL_STALE_HANDLE);
  EXPECT_EQ(Sql_SetRequestDeadline(stale, nullptr), SQL_STALE_HANDLE);
  EXPECT_EQ(Sql_SetRequestDeadline(SqlHandle{}, nullptr), SQL_STALE_HANDLE);
}

TEST_P(SqlStopTest, AChangeRunsToItsEndWhateverItsDeadlineOrACancel) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "past its deadline");
    std::string name = cancel ? "Cancelled_Change" : "Late_Change";
    SqlTestRequest r(path_, ("INSERT INTO Z9SRV.TSITDESC (SITNAME) VALUES ('" + name + "')").c_str());
    ASSERT_EQ(r.status, 0) << Sql_GetLastError();
    timespec past = DeadlineIn(-1000);
    ASSERT_EQ(Sql_SetRequestDeadline(r.request, &past), 0);
    if (cancel) {
      ASSERT_EQ(Sql_CancelRequest(r.request), 0);
    }
    EXPECT_EQ(Sql_OpenRequest(r.request, nullptr), 0) << Sql_GetLastError();
    EXPECT_EQ(Rows("SELECT SITNAME FROM Z9SRV.TSITDESC WHERE SITNAME = '" + name + "'").size(), 1u);
  }
}

// A completion thread's open keeps the deadline too, and its callback gets the status.
TEST_P(SqlStopTest, AnAsynchronousOpenPastItsDeadlineCallsBackCancelled) {
  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    int status = -1;
    bool called = false;
    static void Exit(int status, void* user) {
      Completion* c = static_cast<Completion*>(user);
      std::lock_guard<std::mutex> guard(c->mutex);
      c->status = status;
      c->called = true;
      c->done.notify_all();
    }
  } completion;
  Sql_Exit exit{SQL_EXIT_CALLBACK, &Completion::Exit, &completion};
  SqlTestRequest r(path_, "SELECT ORIGINNODE, CPU FROM OLNX.SLOW", &exit);
  ASSERT_EQ(r.status, 0) << Sql_GetLastError();
  timespec deadline = DeadlineIn(300);
  ASSERT_EQ(Sql_SetRequestDeadline(r.request, &deadline), 0);
  auto begin = Clock::now();
  ASSERT_EQ(Sql_OpenRequest(r.request, nullptr), 0);
  {
    std::unique_lock<std::mutex> lock(completion.mutex);
    ASSERT_TRUE(completion.done.wait_for(lock, std::chrono::seconds(5), [&] { return completion.called; }));
  }
  EXPECT_EQ(completion.status, SQL_CANCELLED);
  EXPECT_LT(SecondsSince(begin), 2.0);
  EXPECT_EQ(Sql_Fetch(r.cursor, r.out), SQL_CANCELLED);  // the open's failure, as any
  EXPECT_EQ(Sql_CloseRequest(r.request), 0);
  ExpectAQuickQuery();
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlStopTest, ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES),
                         SqlEngineName);

}  // namespace
