// The gateway's server-side limits: rows of one answer (KSH_MAX_ROWS), the time one request
// may run (KSH_MAX_SECONDS), requests running at once per user and per client address
// (KSH_MAX_ACTIVE), persistent requests per user, per client address and in all
// (KSH_MAX_PERSISTED, KSH_MAX_PERSISTED_PER_ADDRESS, KSH_MAX_PERSISTED_TOTAL) and elements of
// one SOAP request document (KSH_MAX_REQUEST_ELEMENTS); each at, under and over a small
// setting, through the engine, the SOAP entry and the GET actions.
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/kshstatus.h"
#include "gateway/kshgact.h"
#include "platform/sql/sql.h"
#include "gateway/kshsoap.h"
#include "platform/base/base.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

const char* const kLimitSettings[] = {"KSH_MAX_ROWS", "KSH_MAX_SECONDS", "KSH_MAX_ACTIVE",
                                      "KSH_MAX_PERSISTED", "KSH_MAX_PERSISTED_PER_ADDRESS",
                                      "KSH_MAX_PERSISTED_TOTAL", "KSH_MAX_REQUEST_ELEMENTS",
                                      "KSH_REQUEST_EXPIRY"};

// An exchange from a client address of the test's choosing, with a GET query or nothing.
class ClientExchange : public MemoryExchange {
 public:
  explicit ClientExchange(const char* client = "127.0.0.1:5000", std::string query = "")
      : MemoryExchange(std::move(query)), client_(client) {}
  const char* getRequestClient() override { return client_.c_str(); }
  std::string error() const { return getErrorMessage() != nullptr ? getErrorMessage() : ""; }

 private:
  std::string client_;
};

class Limits : public EngineTest {
 protected:
  void TearDown() override {
    // Abandoned requests end on threads of their own: the registry is empty once they have.
    EXPECT_TRUE(waitFor([] { return WSQL_Request::registeredCount() == 0; }))
        << WSQL_Request::registeredCount() << " requests left";
    for (const char* name : kLimitSettings) unsetenv(name);
    EngineTest::TearDown();
  }

  // Sets the limits (name, value pairs) and restarts the engine, which reads them.
  static void setLimits(std::vector<std::pair<const char*, const char*>> settings) {
    for (const char* name : kLimitSettings) unsetenv(name);
    for (const auto& s : settings) setenv(s.first, s.second, 1);
    WSQL_Request::terminate();
    ASSERT_EQ(WSQL_Request::initialize(), 0);
  }

  static bool waitFor(const std::function<bool()>& condition, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  static size_t rows(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("<ROW>"); at != std::string::npos; at = text.find("<ROW>", at + 1)) n++;
    return n;
  }

  // Every CPU row of the sample hub.
  static Request allCpu(const char* user = "alice") {
    Request r("OLNX.CPUUSE", METHOD_GET, user);
    r.column("ORIGINNODE").column("CPU");
    return r;
  }

  // A change that waits for the hub's write lock.
  static Request statusInsert(const char* sitName, const char* user = "alice") {
    Request r("Z9SRV.TSITSTSH", METHOD_GET, user);
    r.value("SITNAME", sitName).value("DELTASTAT", "Y");
    return r;
  }

  // Runs a SOAP body through the SOAP entry; the status, and the error recorded. An answer
  // that went out streamed is ended as the POST reader ends it; one kept in the response
  // buffer stays there for the test to read.
  int soap(ClientExchange* x, const std::string& inner) {
    std::string body =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body>" + inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    unsigned long length = body.size();
    WSQL_Request_t desc{};
    const char* action = nullptr;
    int status = WSQL_StartSoapRequest(x, hub.get(), &body[0], &length, &desc, &action);
    if (!x->body.empty()) x->WriteSoapResponse();
    return status;
  }

  static size_t cpuRowCount() {
    return Query("SELECT ORIGINNODE FROM OLNX.CPUUSE").size();
  }
};

TEST_F(Limits, RowsPastTheLimitFailTheWholeAnswer) {
  const size_t all = cpuRowCount();
  ASSERT_GE(all, 3u);
  struct Case {
    const char* name;
    long limit;
    bool refused;
  } cases[] = {
      {"no limit", 0, false},
      {"one more than the rows", static_cast<long>(all) + 1, false},
      {"exactly the rows", static_cast<long>(all), false},
      {"one row fewer", static_cast<long>(all) - 1, true},
      {"one row", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string limit = std::to_string(c.limit);
    setLimits({{"KSH_MAX_ROWS", limit.c_str()}});
    Request r = allCpu();
    ClientExchange x;
    int status = WSQL_RunRequest(hub.get(), &x, &r.d, "");
    if (c.refused) {
      EXPECT_EQ(status, KSH_NO_ROOM);
      EXPECT_TRUE(x.isClientError());
      EXPECT_NE(x.error().find("KSH_MAX_ROWS (" + limit + ")"), std::string::npos) << x.error();
      EXPECT_TRUE(WSQL_IsLimitError(&x));
    } else {
      EXPECT_EQ(status, 0) << x.error();
      EXPECT_EQ(x.error(), "");
      EXPECT_EQ(rows(x.text()), all);
    }
    EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
  }
}

TEST_F(Limits, EventRowsCountAsRows) {
  const size_t all =
      Query("SELECT ORIGINNODE FROM Z9SRV.TSITSTSC WHERE SITNAME = \"Linux_CPU_Busy_Crit\"").size();
  ASSERT_GE(all, 2u);
  for (long limit : {static_cast<long>(all), static_cast<long>(all) - 1}) {
    std::string text = std::to_string(limit);
    SCOPED_TRACE("KSH_MAX_ROWS=" + text);
    setLimits({{"KSH_MAX_ROWS", text.c_str()}});
    Request r("Z9SRV.TSITSTSC");
    for (const char* c : {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE", "LCLTMSTMP", "GBLTMSTMP",
                          "DELTASTAT"}) {
      r.column(c);
    }
    r.filter("SITNAME", "EQ", "Linux_CPU_Busy_Crit");
    ClientExchange x;
    int status = WSQL_RunRequest(hub.get(), &x, &r.d, "events");
    if (limit < static_cast<long>(all)) {
      EXPECT_EQ(status, KSH_NO_ROOM);
      EXPECT_NE(x.error().find("KSH_MAX_ROWS (" + text + ")"), std::string::npos) << x.error();
    } else {
      EXPECT_EQ(status, 0) << x.error();
      EXPECT_NE(x.text().find("<Situation name='Linux_CPU_Busy_Crit'"), std::string::npos)
          << x.text();
    }
  }
}

TEST_F(Limits, APersistentRequestPastTheRowLimitIsNotKept) {
  setLimits({{"KSH_MAX_ROWS", "1"}});
  Request r = allCpu();
  r.persist();
  ClientExchange x;
  EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &r.d, ""), KSH_NO_ROOM);
  EXPECT_NE(x.error().find("KSH_MAX_ROWS"), std::string::npos) << x.error();
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

// The GET answer is formed before its headers go out, so a limit still gets the error page.
TEST_F(Limits, AGetAnswerPastTheRowLimitIsTheErrorPage) {
  const size_t all = cpuRowCount();
  struct Case {
    long limit;
    bool refused;
  } cases[] = {{static_cast<long>(all), false}, {static_cast<long>(all) - 1, true}};
  for (const Case& c : cases) {
    std::string limit = std::to_string(c.limit);
    SCOPED_TRACE("KSH_MAX_ROWS=" + limit);
    setLimits({{"KSH_MAX_ROWS", limit.c_str()}});
    ClientExchange x("127.0.0.1:5000", "action=start&table=OLNX.CPUUSE&column=ORIGINNODE");
    WSQL_ParseRequest(&x, hub.get());
    if (c.refused) {
      EXPECT_NE(x.body.find("KSH_MAX_ROWS (" + limit + ")"), std::string::npos) << x.body;
      EXPECT_EQ(x.body.find("<ROW>"), std::string::npos) << x.body;
      EXPECT_EQ(x.body.find("<?xml"), std::string::npos) << x.body;
    } else {
      EXPECT_EQ(rows(x.body), all) << x.body;
      EXPECT_NE(x.body.find("</REQUEST>"), std::string::npos) << x.body;
    }
    EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
  }
}

// Keeps the SQL library's completion threads (4 by default) busy: persistent changes, which
// run on those threads and are never given up, wait for the hub's write lock up to the
// fixture's busy timeout of 3 seconds. A query queued behind them is a slow query.
class BusyHub {
 public:
  BusyHub(WSQL_Hub* hub, const std::string& file) : lock_(new WriteLock(file)) {
    for (unsigned i = 0; i < kChanges; i++) {
      threads_.emplace_back([hub, i] {
        std::string user = "blocker" + std::to_string(i);
        Request r("Z9SRV.TSITSTSH", METHOD_GET, user.c_str());
        r.value("SITNAME", "Blocking_Change").value("DELTASTAT", "Y").persist();
        MemoryExchange x;
        WSQL_RunRequest(hub, &x, &r.d, "insert");
      });
    }
  }
  ~BusyHub() { release(); }
  // True once every change waits for its completion.
  bool busy() const { return WSQL_Request::countWithState(REQSTATE_WAITING) >= kChanges; }
  void release() {
    lock_.reset();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    WSQL_Request::sweepExpired(Base_GetTime() + 100000);  // the changes that were kept
  }

 private:
  static constexpr unsigned kChanges = 8;
  std::unique_ptr<WriteLock> lock_;
  std::vector<std::thread> threads_;
};

// While it lives, a query of OLNX.CPUUSE is a statement that runs for minutes: the table is
// renamed and a view takes its name that gives `quickRows` rows per CPU row at once and then
// counts on to billions without another row (0: no row at all). A client's query runs as a
// statement on its own thread, so a slow query is a slow statement, not one held up behind
// the SQL library's completion threads.
class SlowTable {
 public:
  SlowTable(const std::string& file, long quickRows = 0) : file_(file) {
    exec("ALTER TABLE \"OLNX.CPUUSE\" RENAME TO \"OLNX.CPUUSE.HELD\";"
         "CREATE VIEW \"OLNX.CPUUSE\" AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
         "FROM n WHERE i < 4000000000) SELECT c.* FROM n CROSS JOIN \"OLNX.CPUUSE.HELD\" c "
         "WHERE n.i <= " + std::to_string(quickRows) + ";");
  }
  ~SlowTable() {
    exec("DROP VIEW \"OLNX.CPUUSE\"; ALTER TABLE \"OLNX.CPUUSE.HELD\" RENAME TO \"OLNX.CPUUSE\";");
  }
  SlowTable(const SlowTable&) = delete;
  SlowTable& operator=(const SlowTable&) = delete;

 private:
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  std::string file_;
};

// A query that runs for minutes passes a limit of 1 second: the statement is stopped and the
// exchange answered at the limit, and the request ends with it.
TEST_F(Limits, AQueryPastItsTimeIsCancelledAndAnsweredAtOnce) {
  setLimits({{"KSH_MAX_SECONDS", "1"}});
  {
    SlowTable slow(HubFile());
    for (bool persisted : {false, true}) {
      SCOPED_TRACE(persisted ? "persisted" : "not persisted");
      Request r = allCpu();
      if (persisted) r.persist();
      ClientExchange x;
      auto begin = std::chrono::steady_clock::now();
      int status = WSQL_RunRequest(hub.get(), &x, &r.d, "");
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      EXPECT_EQ(status, KSH_CANCELLED);
      EXPECT_TRUE(x.isClientError());
      EXPECT_NE(x.error().find("KSH_MAX_SECONDS (1 seconds)"), std::string::npos) << x.error();
      EXPECT_GE(took, 0.9);
      EXPECT_LT(took, 2.5) << "the exchange waited for the statement";
    }
    // The stopped requests are gone: the scout finds nothing to end, and no client resumes
    // them.
    WSQL_Request::sweepExpired(Base_GetTime() + 100000);
    for (unsigned handle = 1; handle < 64; handle++) {
      Request again = allCpu();
      std::string text = std::to_string(handle);
      again.d.handle = text.c_str();
      int status = 0;
      ClientExchange x;
      EXPECT_EQ(WSQL_Request::resumeRequest(handle, &x, &again.d, &status), nullptr);
    }
  }
  // None stays registered.
  EXPECT_TRUE(waitFor([] { return WSQL_Request::registeredCount() == 0; }));
  // Under the limit: the same query runs to its end.
  Request quick = allCpu();
  ClientExchange x;
  EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &quick.d, ""), 0) << x.error();
  EXPECT_GT(rows(x.text()), 0u);
}

TEST_F(Limits, AQueryThatEndsWithinItsTimeIsNotCancelled) {
  setLimits({{"KSH_MAX_SECONDS", "10"}});
  BusyHub busy(hub.get(), HubFile());
  ASSERT_TRUE(waitFor([&] { return busy.busy(); }));
  Request r = allCpu();
  ClientExchange x;
  EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &r.d, ""), 0) << x.error();
  EXPECT_FALSE(WSQL_IsLimitError(&x)) << x.error();
  EXPECT_GT(rows(x.text()), 0u);
}

// A query runs on the exchange's own thread: changes that wait for the hub on the SQL
// library's completion threads (all of them busy) do not hold it up. (A persistent request
// still completes on those threads.)
TEST_F(Limits, AQueryDoesNotWaitBehindChangesOnTheCompletionThreads) {
  setLimits({{"KSH_MAX_SECONDS", "1"}});
  BusyHub busy(hub.get(), HubFile());
  ASSERT_TRUE(waitFor([&] { return busy.busy(); }));
  for (int i = 0; i < 3; i++) {
    Request r = allCpu();
    ClientExchange x;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &r.d, ""), 0) << x.error();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(rows(x.text()), cpuRowCount());
    EXPECT_LT(took, 0.5) << "the query was queued";
  }
}

// The statement stopped at KSH_MAX_SECONDS holds no hub connection: the next query runs at
// once, on the connections there were before.
TEST_F(Limits, AQueryStoppedAtItsTimeLeavesTheHubFreeAtOnce) {
  setLimits({{"KSH_MAX_SECONDS", "1"}});
  auto quick = [&] {
    Request r("Z9SRV.TSITDESC");
    r.column("SITNAME");
    ClientExchange x;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &r.d, ""), 0) << x.error();
    EXPECT_GT(rows(x.text()), 0u);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  quick();
  SlowTable slow(HubFile());
  quick();  // the changed schema read
  const long connections = Sql_OpenConnections();
  Request r = allCpu();
  ClientExchange x;
  EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &r.d, ""), KSH_CANCELLED);
  EXPECT_NE(x.error().find("KSH_MAX_SECONDS (1 seconds)"), std::string::npos) << x.error();
  EXPECT_LT(quick(), 0.5) << "the next query waited for the stopped one";
  EXPECT_EQ(Sql_OpenConnections(), connections) << "the stopped statement kept its connection";
}

// A query whose first rows come at once and whose next batch of rows would take minutes:
// the fetch that reads that batch stops at KSH_MAX_SECONDS, and the client's fault names the
// limit through each entry.
TEST_F(Limits, TheTimeLimitHoldsWhileTheRowsAreFetched) {
  setLimits({{"KSH_MAX_SECONDS", "1"}});
  SlowTable slow(HubFile(), 20000);  // several batches of rows, then none for minutes
  enum Entry { ENGINE, SOAP, GET };
  struct Case {
    const char* name;
    Entry entry;
  } cases[] = {{"the engine", ENGINE}, {"the SOAP entry", SOAP}, {"a GET", GET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientExchange x("127.0.0.1:5000",
                     c.entry == GET ? "action=start&table=OLNX.CPUUSE&column=ORIGINNODE&column=CPU" : "");
    auto begin = std::chrono::steady_clock::now();
    std::string answer;
    if (c.entry == ENGINE) {
      Request r = allCpu();
      EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &r.d, ""), KSH_CANCELLED);
      answer = x.error();
    } else if (c.entry == SOAP) {
      soap(&x, "<QX_Get><userid>alice</userid><table>OLNX.CPUUSE</table><column>ORIGINNODE</column>"
               "<column>CPU</column></QX_Get>");
      answer = x.error() + x.body;
    } else {
      WSQL_ParseRequest(&x, hub.get());
      answer = x.body;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_NE(answer.find("KSH_MAX_SECONDS (1 seconds)"), std::string::npos) << answer.substr(0, 400);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5) << "the fetch ran on past the limit";
  }
}

// Terminate at stop, and the scout at a persistent request's expiry, cancel a query that
// waits for the hub: the statement running on the request's thread stops at once.
TEST_F(Limits, StopAndExpiryStopAQueryRunningOnItsThread) {
  setLimits({});
  SlowTable slow(HubFile());
  struct Case {
    const char* name;
    bool persisted;
  } cases[] = {{"the scout, past the expiry", true}, {"terminate", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> status{-100};
    std::string error;
    auto begin = std::chrono::steady_clock::now();
    std::thread client([&] {
      Request r = allCpu();
      if (c.persisted) r.persist();
      ClientExchange x;
      status = WSQL_RunRequest(hub.get(), &x, &r.d, "");
      error = x.error();
    });
    EXPECT_TRUE(waitFor([] { return WSQL_Request::countWithState(REQSTATE_WAITING) == 1; }));
    if (c.persisted) {
      WSQL_Request::sweepExpired(Base_GetTime() + 100000);
    } else {
      WSQL_Request::terminate();
    }
    client.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(status.load(), KSH_CANCELLED) << error;
    EXPECT_EQ(error, "Request has been cancelled");
    EXPECT_LT(took, 3.0) << "the statement ran on";
  }
}

// A change is never given up: the hub would still apply it after the client was told it had
// been cancelled. It waits for the hub past the limit and is stored.
TEST_F(Limits, AChangeRunsToItsEndWhateverTheTimeLimit) {
  setLimits({{"KSH_MAX_SECONDS", "1"}});
  std::unique_ptr<WriteLock> lock(new WriteLock(HubFile()));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    lock.reset();
  });
  Request r = statusInsert("Slow_Change");
  ClientExchange x;
  EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &r.d, "insert"), 0) << x.error();
  releaser.join();
  EXPECT_EQ(x.error(), "");
  EXPECT_EQ(Query("SELECT SITNAME FROM Z9SRV.TSITSTSH WHERE SITNAME = \"Slow_Change\"").size(), 1u);
}

TEST_F(Limits, AGetPastItsTimeIsTheErrorPage) {
  setLimits({{"KSH_MAX_SECONDS", "1"}});
  SlowTable slow(HubFile());
  ClientExchange x("127.0.0.1:5000", "action=start&table=OLNX.CPUUSE&column=CPU");
  auto begin = std::chrono::steady_clock::now();
  WSQL_ParseRequest(&x, hub.get());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_NE(x.body.find("KSH_MAX_SECONDS (1 seconds)"), std::string::npos) << x.body;
  EXPECT_EQ(x.body.find("<?xml"), std::string::npos) << x.body;
  EXPECT_LT(took, 2.5);
}

// Places among the running requests: per user id (requests without one count by address
// only) and per client address.
TEST_F(Limits, ActivePlacesCountPerUserAndPerAddress) {
  setLimits({{"KSH_MAX_ACTIVE", "2"}});
  struct Step {
    const char* user;
    const char* client;
    bool admitted;
    const char* refusedBy;
  } steps[] = {
      {"alice", "10.1.0.1:4000", true, nullptr},
      {"alice", "10.1.0.2:4000", true, nullptr},      // alice at her limit
      {"alice", "10.1.0.3:4000", false, "this user"},  // one more of hers
      {"bob", "10.1.0.1:4001", true, nullptr},         // 10.1.0.1 at its limit
      {"carol", "10.1.0.1:4002", false, "this client address"},
      {"", "10.1.0.2:4003", true, nullptr},            // no user id: counted by address
      {"", "10.1.0.2:4004", false, "this client address"},
      {"dave", "[::1]:4005", true, nullptr},
  };
  std::vector<std::unique_ptr<WSQL_ActiveSlot>> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.user) + " from " + s.client);
    ClientExchange x(s.client);
    char user[WSQL_ID_FIELD_LENGTH] = {};
    WSQL_SetIdField(user, s.user);
    std::unique_ptr<WSQL_ActiveSlot> slot(new WSQL_ActiveSlot);
    EXPECT_EQ(slot->admit(&x, user), s.admitted);
    if (s.admitted) {
      EXPECT_EQ(x.error(), "");
      held.push_back(std::move(slot));
    } else {
      EXPECT_NE(x.error().find(std::string("Server busy: ") + s.refusedBy), std::string::npos)
          << x.error();
      EXPECT_NE(x.error().find("KSH_MAX_ACTIVE (2)"), std::string::npos) << x.error();
    }
  }
  // A place given back is free again.
  held.front()->release();
  ClientExchange again("10.1.0.3:4000");
  char alice[WSQL_ID_FIELD_LENGTH] = {};
  WSQL_SetIdField(alice, "alice");
  WSQL_ActiveSlot slot;
  EXPECT_TRUE(slot.admit(&again, alice)) << again.error();
  held.clear();
  // With the limit off nothing is counted.
  setLimits({{"KSH_MAX_ACTIVE", "0"}});
  std::vector<std::unique_ptr<WSQL_ActiveSlot>> many;
  for (int i = 0; i < 50; i++) {
    ClientExchange x;
    many.emplace_back(new WSQL_ActiveSlot);
    EXPECT_TRUE(many.back()->admit(&x, alice));
  }
}

// Real threads: one request of alice waits for the hub while a second of hers, through the
// SOAP entry and the GET actions, is refused at once; another user from another address runs.
TEST_F(Limits, OneMoreRunningRequestIsRefusedAtOnce) {
  setLimits({{"KSH_MAX_ACTIVE", "1"}});
  std::atomic<int> slowStatus{-100};
  std::string slowError;
  std::thread slow;
  {
    WriteLock lock(HubFile());
    slow = std::thread([&] {
      ClientExchange x("10.2.0.1:4000");
      Request r = statusInsert("Held_Up");
      WSQL_ActiveSlot place;
      if (!place.admit(&x, r.d.userid)) return;
      slowStatus = WSQL_RunRequest(hub.get(), &x, &r.d, "insert");
      slowError = x.error();
    });
    ASSERT_TRUE(waitFor([] { return WSQL_Request::registeredCount() == 1; }));

    const std::string get =
        "<QX_Get><userid>alice</userid><table>OLNX.CPUUSE</table><column>CPU</column></QX_Get>";
    ClientExchange second("10.2.0.2:4000");
    auto begin = std::chrono::steady_clock::now();
    soap(&second, get);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 1.0);
    EXPECT_NE(second.error().find("Server busy: this user"), std::string::npos) << second.error();
    EXPECT_TRUE(WSQL_IsLimitError(&second));

    ClientExchange page("10.2.0.3:4000", "action=start&table=OLNX.CPUUSE&userid=alice");
    WSQL_ParseRequest(&page, hub.get());
    EXPECT_NE(page.body.find("KSH_MAX_ACTIVE"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<ROW>"), std::string::npos) << page.body;

    ClientExchange other("10.2.0.4:4000");
    soap(&other, "<QX_Get><userid>bob</userid><table>OLNX.CPUUSE</table><column>CPU</column></QX_Get>");
    EXPECT_EQ(other.error(), "");
    EXPECT_NE(other.text().find("<ROW>"), std::string::npos) << other.text();
  }
  slow.join();
  EXPECT_NE(slowStatus.load(), -100);
  // Once the slow request has ended, alice runs again.
  ClientExchange later("10.2.0.2:4000");
  soap(&later, "<QX_Get><userid>alice</userid><table>OLNX.CPUUSE</table><column>CPU</column></QX_Get>");
  EXPECT_EQ(later.error(), "");
  EXPECT_NE(later.text().find("<ROW>"), std::string::npos);
}

TEST_F(Limits, PersistentRequestsPerUser) {
  setLimits({{"KSH_MAX_PERSISTED", "2"}});
  auto persist = [&](const char* user, std::string* error) {
    Request r = allCpu(user);
    r.persist();
    ClientExchange x;
    int status = WSQL_RunRequest(hub.get(), &x, &r.d, "");
    *error = x.error();
    return status;
  };
  std::string error;
  for (const UserPair& users : kDistinctUsers) {
    SCOPED_TRACE(std::string(users.owner) + " and " + users.other);
    EXPECT_EQ(persist(users.owner, &error), 0) << error;  // under
    EXPECT_EQ(persist(users.owner, &error), 0) << error;  // at
    EXPECT_EQ(persist(users.owner, &error), KSH_NO_ROOM);  // over
    EXPECT_NE(error.find("KSH_MAX_PERSISTED (2)"), std::string::npos) << error;
    // Another user has places of his own.
    EXPECT_EQ(persist(users.other, &error), 0) << error;
    EXPECT_EQ(persist(users.other, &error), 0) << error;
    EXPECT_EQ(persist(users.other, &error), KSH_NO_ROOM);
    EXPECT_EQ(WSQL_Request::registeredCount(), 4u);
    WSQL_Request::sweepExpired(Base_GetTime() + 100000);
  }
  EXPECT_EQ(persist("alice", &error), 0) << error;
  EXPECT_EQ(persist("alice", &error), 0) << error;
  EXPECT_EQ(persist("bob", &error), 0) << error;
  EXPECT_EQ(WSQL_Request::registeredCount(), 3u);
  // A request that is not persistent is not counted.
  Request plain = allCpu("alice");
  ClientExchange x;
  EXPECT_EQ(WSQL_RunRequest(hub.get(), &x, &plain.d, ""), 0) << x.error();
  // Deleted ones give their places back.
  WSQL_Request::sweepExpired(Base_GetTime() + 100000);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
  EXPECT_EQ(persist("alice", &error), 0) << error;
  WSQL_Request::sweepExpired(Base_GetTime() + 100000);
}

// The registry's clock, moved past an expiry instead of sleeping through it.
std::atomic<long> clockAhead{0};
time_t aheadClock() { return Base_GetTime() + clockAhead.load(); }

TEST_F(Limits, ExpiredPersistentRequestsHoldNoPlace) {
  // The scout sweeps once a minute of real time: within this test only the claim looks.
  setLimits({{"KSH_MAX_PERSISTED", "1"}, {"KSH_REQUEST_EXPIRY", "60"}});
  clockAhead = 0;
  WSQL_Request::setClock(aheadClock);
  Request first = allCpu();
  first.persist();
  ClientExchange a;
  ASSERT_EQ(WSQL_RunRequest(hub.get(), &a, &first.d, ""), 0) << a.error();
  // Expired but not swept yet: its place is free all the same.
  clockAhead = 120;
  Request second = allCpu();
  second.persist();
  ClientExchange b;
  EXPECT_EQ(WSQL_RunRequest(hub.get(), &b, &second.d, ""), 0) << b.error();
  WSQL_Request::setClock(nullptr);
  WSQL_Request::sweepExpired(Base_GetTime() + 100000);
}

// A persistent request of `user` from `client`: its status, the error recorded and its handle.
struct Persisted {
  int status;
  std::string error;
  std::string handle;
};
Persisted persistAs(WSQL_Hub* hub, const char* user, const char* client,
                    const char* handle = nullptr) {
  Request r("OLNX.CPUUSE", METHOD_GET, user);
  r.column("ORIGINNODE").column("CPU");
  r.persist();
  r.d.handle = handle;
  ClientExchange x(client);
  Persisted p;
  p.status = WSQL_RunRequest(hub, &x, &r.d, "");
  p.error = x.error();
  std::string text = x.text();
  size_t at = text.find("handle=\"");
  if (at != std::string::npos) {
    at += 8;
    p.handle = text.substr(at, text.find('"', at) - at);
  }
  return p;
}

// A user id as its 16-byte field.
std::string field(const char* user) {
  char id[WSQL_ID_FIELD_LENGTH] = {};
  memcpy(id, user, strnlen(user, WSQL_ID_FIELD_LENGTH));
  return std::string(id, sizeof id);
}

TEST_F(Limits, PersistentRequestsPerAddressAndInAll) {
  struct Step {
    const char* user;
    const char* client;
    const char* refusedBy;  // the setting named in the fault; null: kept
  };
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<Step> steps;
  } cases[] = {
      {"per address",
       {{"KSH_MAX_PERSISTED_PER_ADDRESS", "2"}},
       {{"u1", "10.3.0.1:4000", nullptr},
        {"u2", "10.3.0.1:4001", nullptr},
        {"u3", "10.3.0.1:4002", "KSH_MAX_PERSISTED_PER_ADDRESS (2)"},
        {"u3", "10.3.0.2:4000", nullptr},
        {"u4", "[fd00::1]:4000", nullptr},
        {"u5", "[fd00::1]:4001", nullptr},
        {"u6", "[fd00::2]:4000", nullptr}}},
      {"in all",
       {{"KSH_MAX_PERSISTED_TOTAL", "3"}},
       {{"u1", "10.3.0.1:4000", nullptr},
        {"u2", "10.3.0.2:4000", nullptr},
        {"u3", "10.3.0.3:4000", nullptr},
        {"u4", "10.3.0.4:4000", "KSH_MAX_PERSISTED_TOTAL (3)"}}},
      // User ids alike in their first 15 characters are different users.
      {"per user, the whole id",
       {{"KSH_MAX_PERSISTED", "1"}},
       {{"abcdefghijklmnop", "10.3.0.1:4000", nullptr},
        {"abcdefghijklmnoq", "10.3.0.1:4000", nullptr},
        {"abcdefghijklmnop", "10.3.0.2:4000", "KSH_MAX_PERSISTED (1)"}}},
      {"0 switches a limit off",
       {{"KSH_MAX_PERSISTED", "0"}, {"KSH_MAX_PERSISTED_PER_ADDRESS", "0"},
        {"KSH_MAX_PERSISTED_TOTAL", "0"}},
       {{"u1", "10.3.0.1:4000", nullptr}, {"u1", "10.3.0.1:4000", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLimits(c.settings);
    long kept = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(step.user) + " from " + step.client);
      Persisted p = persistAs(hub.get(), step.user, step.client);
      if (step.refusedBy == nullptr) {
        EXPECT_EQ(p.status, 0) << p.error;
        kept++;
      } else {
        EXPECT_EQ(p.status, KSH_NO_ROOM);
        EXPECT_NE(p.error.find(std::string("Too many persistent requests: ")), std::string::npos);
        EXPECT_NE(p.error.find(step.refusedBy), std::string::npos) << p.error;
      }
      EXPECT_EQ(WSQL_Request::persistedCounts(nullptr, nullptr).total, kept);
    }
    EXPECT_EQ(static_cast<long>(WSQL_Request::registeredCount()), kept);
    WSQL_Request::sweepExpired(Base_GetTime() + 100000);
    EXPECT_EQ(WSQL_Request::persistedCounts(nullptr, nullptr).total, 0);
  }
}

TEST_F(Limits, PersistentPlacesFollowSweepsResumesAndEnds) {
  setLimits({{"KSH_MAX_PERSISTED", "2"}, {"KSH_MAX_PERSISTED_PER_ADDRESS", "3"},
             {"KSH_REQUEST_EXPIRY", "60"}});
  clockAhead = 0;
  WSQL_Request::setClock(aheadClock);
  // Two user ids alike in their first 15 characters.
  const char* alice = "alice_operator01";
  const char* other = "alice_operator02";
  auto counts = [&](const char* user, const char* address) {
    WSQL_PersistedCounts n = WSQL_Request::persistedCounts(field(user).data(), address);
    return std::vector<long>{n.total, n.user, n.address};
  };
  Persisted a1 = persistAs(hub.get(), alice, "10.4.0.1:4000");
  ASSERT_EQ(a1.status, 0) << a1.error;
  clockAhead = 30;
  Persisted a2 = persistAs(hub.get(), alice, "10.4.0.1:4001");
  Persisted b1 = persistAs(hub.get(), "bob", "10.4.0.2:4000");
  ASSERT_EQ(a2.status, 0) << a2.error;
  ASSERT_EQ(b1.status, 0) << b1.error;
  EXPECT_EQ(counts(alice, "10.4.0.1"), (std::vector<long>{3, 2, 2}));
  EXPECT_EQ(counts("bob", "10.4.0.2"), (std::vector<long>{3, 1, 1}));
  EXPECT_EQ(counts(other, "10.4.0.3"), (std::vector<long>{3, 0, 0}));

  // A resume keeps the place and starts its expiry again (a1 now expires at 110).
  clockAhead = 50;
  Persisted resumed = persistAs(hub.get(), alice, "10.4.0.9:4000", a1.handle.c_str());
  EXPECT_EQ(resumed.status, 0) << resumed.error;
  EXPECT_EQ(resumed.handle, a1.handle);
  EXPECT_EQ(counts(alice, "10.4.0.1"), (std::vector<long>{3, 2, 2}));
  // The handle is alice's alone: a user id that differs in its last character does not resume
  // it (and gets a request of its own).
  Persisted stranger = persistAs(hub.get(), other, "10.4.0.3:4000", a1.handle.c_str());
  EXPECT_EQ(stranger.status, 0) << stranger.error;
  EXPECT_NE(stranger.handle, a1.handle);
  EXPECT_EQ(counts(other, "10.4.0.3"), (std::vector<long>{4, 1, 1}));
  EXPECT_EQ(counts(alice, "10.4.0.1"), (std::vector<long>{4, 2, 2}));

  // alice is at her limit. Once a2 and b1 have expired (at 90), her claim takes the expired
  // idle ones out, oldest first, and uses a place without waiting for the scout.
  Persisted full = persistAs(hub.get(), alice, "10.4.0.1:4002");
  EXPECT_EQ(full.status, KSH_NO_ROOM);
  EXPECT_NE(full.error.find("KSH_MAX_PERSISTED (2)"), std::string::npos) << full.error;
  clockAhead = 100;
  Persisted a3 = persistAs(hub.get(), alice, "10.4.0.1:4003");
  EXPECT_EQ(a3.status, 0) << a3.error;
  EXPECT_EQ(counts(alice, "10.4.0.1"), (std::vector<long>{3, 2, 2}));
  EXPECT_EQ(counts("bob", "10.4.0.2"), (std::vector<long>{3, 0, 0}));
  EXPECT_EQ(counts(other, "10.4.0.3"), (std::vector<long>{3, 1, 1}));  // expires at 110
  EXPECT_EQ(WSQL_Request::registeredCount(), 3u);

  // A resume of an expired request deletes it (its place with it); the client gets a new one.
  clockAhead = 115;
  Persisted late = persistAs(hub.get(), alice, "10.4.0.5:4000", a1.handle.c_str());
  EXPECT_EQ(late.status, 0) << late.error;
  EXPECT_NE(late.handle, a1.handle);
  EXPECT_EQ(counts(alice, "10.4.0.1"), (std::vector<long>{3, 2, 1}));
  EXPECT_EQ(counts(alice, "10.4.0.5"), (std::vector<long>{3, 2, 1}));
  // The scout's sweep frees the rest.
  WSQL_Request::sweepExpired(aheadClock() + 1000);
  EXPECT_EQ(counts(alice, "10.4.0.1"), (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
  WSQL_Request::setClock(nullptr);
}

TEST_F(Limits, ElementsOfOneRequestDocument) {
  setenv("KSH_MAX_REQUEST_ELEMENTS", "10", 1);
  // Envelope, Body, QX_Get, userid and table: five elements, then columns up to the count.
  auto body = [](int elements) {
    std::string inner = "<QX_Get><userid>alice</userid><table>OLNX.CPUUSE</table>";
    for (int i = 5; i < elements; i++) inner += "<column>CPU</column>";
    return inner + "</QX_Get>";
  };
  struct Case {
    int elements;
    bool refused;
  } cases[] = {{9, false}, {10, false}, {11, true}, {400, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elements) + " elements");
    ClientExchange x;
    soap(&x, body(c.elements));
    if (c.refused) {
      EXPECT_TRUE(x.isClientError());
      EXPECT_NE(x.error().find("KSH_MAX_REQUEST_ELEMENTS (10)"), std::string::npos) << x.error();
      EXPECT_EQ(x.text(), "");
    } else {
      EXPECT_EQ(x.error(), "");
      EXPECT_NE(x.text().find("<ROW>"), std::string::npos);
    }
  }
  // A body that is not XML is reported as before, whatever the cap.
  ClientExchange bad;
  soap(&bad, "<QX_Get><table>OLNX.CPUUSE</table>");
  EXPECT_EQ(bad.error(), "XML parse error");
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

}  // namespace
}  // namespace enginetest
