// The request registry: persistent requests answered with their handle and resumed only by
// their own user, expiry by the scout's sweep, cancellation of a waiting request, the engine's
// stop with idle, waiting and active requests, completions that arrive too late, and requests
// destroyed while other threads resume, sweep and locate.
#include <malloc.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/kshstatus.h"
#include "platform/alias/alias.h"
#include "platform/base/base.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

class Registry : public EngineTest {
 protected:
  struct Answer {
    int status;
    std::string text;
    std::string error;
  };

  // The exchange lives only for this call, so status, text and error are copied out before it
  // goes. A null error message leaves error as "", which lets tests compare it as a string.
  Answer run(Request& r, const char* action = "") {
    MemoryExchange exchange;
    Answer a;
    a.status = WSQL_RunRequest(hub.get(), &exchange, &r.d, action);
    a.text = exchange.text();
    if (exchange.getErrorMessage() != nullptr) a.error = exchange.getErrorMessage();
    return a;
  }

  // The handle attribute of an answer's TABLE element, "" when there is none.
  static std::string handleOf(const std::string& text) {
    size_t at = text.find("handle=\"");
    if (at == std::string::npos) return "";
    // Skips the 8 characters of handle=" so that at stands on the first digit: for handle="12" the
    // result is "12". A value without its closing quote counts as no handle.
    at += 8;
    size_t end = text.find('"', at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
  }

  static size_t rows(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("<ROW>"); at != std::string::npos; at = text.find("<ROW>", at + 1)) n++;
    return n;
  }

  // A persisted query of one system's CPU rows.
  static Request cpuOf(const char* system, const char* user = "alice", const char* password = "") {
    Request r("OLNX.CPUUSE", METHOD_GET, user, password);
    r.column("ORIGINNODE").column("CPU").filter("ORIGINNODE", "EQ", system).persist();
    return r;
  }

  // The ASSERT ends only this function when initialize fails; the calling test carries on with its
  // next line.
  static void restartEngine() {
    WSQL_Request::terminate();
    ASSERT_EQ(WSQL_Request::initialize(), 0);
  }

  // Polls up to 500 times with 10 ms between tries, so it gives up after about 5 seconds. The
  // condition may be met on another thread at any moment, hence polling instead of one fixed
  // sleep.
  static bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; i++) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count (its allocator takes the place of glibc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator has handed out and not got back: glibc's count, or the sanitizer's own
// under a sanitizer.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(Registry, PersistedRequestAnswersWithItsHandleAndIsResumed) {
  Request first = cpuOf("web01.lnx");
  Answer a = run(first);
  ASSERT_EQ(a.status, 0) << a.error;
  std::string handle = handleOf(a.text);
  ASSERT_FALSE(handle.empty()) << a.text;
  EXPECT_NE(a.text.find("<TABLE name=\"OLNX.CPUUSE\" handle=\"" + handle + "\">\n<OBJECT>"),
            std::string::npos);
  EXPECT_GT(rows(a.text), 0u);
  EXPECT_EQ(a.text.find("orvhub.lnx"), std::string::npos);
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);
  // The answered request stays registered but idle; were it still active, the resume below would
  // be refused as busy.
  EXPECT_EQ(WSQL_Request::countWithState(REQSTATE_ACTIVE), 0u);

  // The resumed request runs its statement again with the new filter values.
  Request next = cpuOf("orvhub.lnx");
  next.d.handle = handle.c_str();
  Answer b = run(next);
  ASSERT_EQ(b.status, 0) << b.error;
  EXPECT_EQ(handleOf(b.text), handle);
  EXPECT_GT(rows(b.text), 0u);
  EXPECT_NE(b.text.find("orvhub.lnx"), std::string::npos);
  EXPECT_EQ(b.text.find("web01.lnx"), std::string::npos);
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);

  // Resuming an input request needs new values.
  Request bare("OLNX.CPUUSE");
  bare.d.handle = handle.c_str();
  Answer c = run(bare);
  EXPECT_EQ(c.status, KSH_BAD_INPUT);
  EXPECT_EQ(c.error, "Invalid or missing updates to resume request.");
  // A failed exchange ends the persistent request.
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

TEST_F(Registry, HandleOfAnotherUserCountsAsUnknown) {
  for (const UserPair& users : kDistinctUsers) {
    SCOPED_TRACE(std::string(users.owner) + " and " + users.other);
    Request first = cpuOf("web01.lnx", users.owner);
    Answer a = run(first);
    std::string handle = handleOf(a.text);
    ASSERT_FALSE(handle.empty()) << a.text;

    Request other = cpuOf("orvhub.lnx", users.other);
    other.d.elements &= ~ELEMENT_PERSIST;
    other.d.handle = handle.c_str();
    Answer b = run(other);
    EXPECT_EQ(b.status, 0) << b.error;
    // A new request of the other user's own answered: not the persisted one.
    EXPECT_EQ(handleOf(b.text), "");
    EXPECT_NE(b.text.find("orvhub.lnx"), std::string::npos) << b.text;
    EXPECT_EQ(WSQL_Request::registeredCount(), 1u);

    // Its owner still resumes it.
    Request again = cpuOf("orvhub.lnx", users.owner);
    again.d.elements &= ~ELEMENT_PERSIST;
    again.d.handle = handle.c_str();
    EXPECT_EQ(handleOf(run(again).text), handle);
    WSQL_Request::sweepExpired(Base_GetTime() + 100000);
    ASSERT_EQ(WSQL_Request::registeredCount(), 0u);
  }

  Request first = cpuOf("web01.lnx", "alice");
  std::string handle = handleOf(run(first).text);
  ASSERT_FALSE(handle.empty());
  for (const char* text : {"0", "-1", "abc", "99999999999", "12 ", ""}) {
    Request odd = cpuOf("web01.lnx", "alice");
    odd.d.elements &= ~ELEMENT_PERSIST;
    odd.d.handle = text;
    Answer c = run(odd);
    EXPECT_EQ(c.status, 0) << text;
    EXPECT_EQ(handleOf(c.text), "") << text;
  }
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);
}

TEST_F(Registry, OnAValidatingHubTheResumingPasswordMustLogOn) {
  AddUser(kGatewayUser, kGatewayPassword);
  AddUser("alice", "right-pass");
  SetProperty("VALIDATION", "Y");
  Request first = cpuOf("web01.lnx", "alice", "right-pass");
  Answer a = run(first);
  ASSERT_EQ(a.status, 0) << a.error;
  std::string handle = handleOf(a.text);
  ASSERT_FALSE(handle.empty());

  Request wrong = cpuOf("web01.lnx", "alice", "wrong-pass");
  wrong.d.handle = handle.c_str();
  wrong.d.elements &= ~ELEMENT_PERSIST;
  Answer b = run(wrong);
  // Not resumed: a new request, which the hub refuses to log on.
  EXPECT_NE(b.status, 0);
  EXPECT_EQ(b.error, "TAV logon validation failed.");
  EXPECT_EQ(handleOf(b.text), "");

  // This request keeps the persist flag, so a new one would carry a handle of its own; getting the
  // same handle back proves the resume. It also shows that the failed logon before it left the
  // persistent request in place.
  Request right = cpuOf("orvhub.lnx", "alice", "right-pass");
  right.d.handle = handle.c_str();
  Answer c = run(right);
  EXPECT_EQ(c.status, 0) << c.error;
  EXPECT_EQ(handleOf(c.text), handle);
}

TEST_F(Registry, AnActiveHandleIsRefusedToASecondExchange) {
  Request first = cpuOf("web01.lnx");
  std::string handle = handleOf(run(first).text);
  ASSERT_FALSE(handle.empty());
  unsigned id = static_cast<unsigned>(strtoul(handle.c_str(), nullptr, 10));
  MemoryExchange one;
  // A successful locate makes the request active on behalf of this exchange. Until deactiveRequest
  // is called, every other attempt at the handle fails: a direct locate gives null, a full run
  // gives the busy status.
  WSQL_Request* request = WSQL_Request::locateRequest(id, &one);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->isActive());
  MemoryExchange two;
  EXPECT_EQ(WSQL_Request::locateRequest(id, &two), nullptr);

  Request again = cpuOf("web01.lnx");
  again.d.handle = handle.c_str();
  Answer b = run(again);
  EXPECT_EQ(b.status, WSQL_REQUEST_BUSY);
  EXPECT_EQ(b.error, "Request handle is in use");
  request->deactiveRequest();
  EXPECT_EQ(run(again).status, 0);
}

TEST_F(Registry, ExpirySetting) {
  struct Case {
    const char* value;
    int expected;
    // Warned about alike: not a number gives the default, one out of range the nearest bound.
  } cases[] = {{nullptr, 3600}, {"120", 120}, {"7", 7}, {"soon", 3600}, {"-5", 1}};
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      setenv("KSH_REQUEST_EXPIRY", c.value, 1);
    } else {
      unsetenv("KSH_REQUEST_EXPIRY");
    }
    restartEngine();
    EXPECT_EQ(WSQL_Request::expiryInterval(), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv("KSH_REQUEST_EXPIRY");
}

TEST_F(Registry, ExpiredPersistentRequestsAreDeletedBySweep) {
  setenv("KSH_REQUEST_EXPIRY", "5", 1);
  restartEngine();
  // The engine has already read the 5 seconds, so the variable can go now and is not left behind
  // if an assertion ends the test early.
  unsetenv("KSH_REQUEST_EXPIRY");
  Request first = cpuOf("web01.lnx");
  std::string handle = handleOf(run(first).text);
  ASSERT_FALSE(handle.empty());
  // Non-persisted requests are never swept, whatever their age.
  MemoryExchange exchange;
  // The constructor registers the request and leaves it active. It is deactivated so that being
  // active is not what spares it from the sweep. No sweep will delete it, so the test must.
  WSQL_Request* plain = new WSQL_Request(hub.get(), &exchange);
  plain->deactiveRequest();

  time_t now = Base_GetTime();
  EXPECT_EQ(WSQL_Request::sweepExpired(now), 0);
  EXPECT_EQ(WSQL_Request::registeredCount(), 2u);
  // Six seconds on is past the interval of 5, so the persisted request goes and the plain one
  // stays. Passing a later time to the sweep stands in for waiting.
  EXPECT_EQ(WSQL_Request::sweepExpired(now + 6), 1);
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);
  EXPECT_EQ(WSQL_Request::sweepExpired(now + 100000), 0);

  // Its handle now finds nothing: a new request answers.
  Request late = cpuOf("web01.lnx");
  late.d.handle = handle.c_str();
  Answer a = run(late);
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(handleOf(a.text), handle);
  delete plain;
}

TEST_F(Registry, ManyExpiredPersistentRequestsLeaveNothingBehind) {
  setenv("KSH_REQUEST_EXPIRY", "5", 1);
  setenv("KSH_MAX_PERSISTED", "0", 1);
  restartEngine();
  unsetenv("KSH_REQUEST_EXPIRY");
  unsetenv("KSH_MAX_PERSISTED");
  // A first request opens what the hub keeps for every later one (connections, statements).
  Request warm = cpuOf("web01.lnx");
  ASSERT_EQ(run(warm).status, 0);
  ASSERT_EQ(WSQL_Request::sweepExpired(Base_GetTime() + 6), 1);
  const long connections = Sql_OpenConnections();
  const size_t heap = heapInUse();

  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; i++) {
    Request r = cpuOf(i % 2 == 0 ? "web01.lnx" : "orvhub.lnx", i % 3 == 0 ? "bob" : "alice");
    Answer a = run(r);
    ASSERT_EQ(a.status, 0) << a.error;
    ASSERT_FALSE(handleOf(a.text).empty()) << a.text;
  }
  EXPECT_EQ(WSQL_Request::registeredCount(), static_cast<unsigned>(kRequests));
  // Kept requests share their hub file's connections: none holds one of its own.
  EXPECT_LE(Sql_OpenConnections(), connections + 2);

  EXPECT_EQ(WSQL_Request::sweepExpired(Base_GetTime() + 6), kRequests);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
  EXPECT_LE(Sql_OpenConnections(), connections + 2);
  // What they held went with them; the bound is far below what a connection each, or a
  // few kilobytes each, would leave behind.
  ASSERT_GT(heap, 0u) << "the allocator's count of bytes in use reads nothing";
  EXPECT_LT(heapInUse(), heap + 512 * 1024);
  restartEngine();
}

// The registry's clock, moved on by the tests instead of sleeping through an expiry.
std::atomic<long> clockAhead{0};
time_t testClock() { return Base_GetTime() + clockAhead.load(); }

TEST_F(Registry, AnExpiredHandleResumesNothingBeforeTheSweep) {
  // The scout sweeps once a minute of real time: it cannot delete the request within this
  // test, so only the resume can.
  setenv("KSH_REQUEST_EXPIRY", "60", 1);
  restartEngine();
  unsetenv("KSH_REQUEST_EXPIRY");
  clockAhead = 0;
  WSQL_Request::setClock(testClock);
  Request first = cpuOf("web01.lnx");
  std::string handle = handleOf(run(first).text);
  ASSERT_FALSE(handle.empty());
  clockAhead = 120;  // past its expiry

  // The scout has not swept; the resume itself finds the request expired and deletes it.
  Request late = cpuOf("orvhub.lnx");
  late.d.elements &= ~ELEMENT_PERSIST;
  late.d.handle = handle.c_str();
  Answer a = run(late);
  EXPECT_EQ(a.status, 0) << a.error;
  EXPECT_EQ(handleOf(a.text), "");
  EXPECT_NE(a.text.find("orvhub.lnx"), std::string::npos);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
  WSQL_Request::setClock(nullptr);
  restartEngine();
}

TEST_F(Registry, ExpiredActiveRequestThatDoesNotWaitIsLeftAlone) {
  Request first = cpuOf("web01.lnx");
  std::string handle = handleOf(run(first).text);
  MemoryExchange exchange;
  WSQL_Request* request =
      WSQL_Request::locateRequest(static_cast<unsigned>(strtoul(handle.c_str(), nullptr, 10)), &exchange);
  ASSERT_NE(request, nullptr);
  // The request is far past its expiry, but an exchange holds it and it is not waiting for a
  // completion. Deleting it would leave request dangling for the lines below.
  EXPECT_EQ(WSQL_Request::sweepExpired(Base_GetTime() + 100000), 0);
  EXPECT_TRUE(request->isPersisted());
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);
  request->deactiveRequest();
}

// An asynchronous change that waits for the hub's write lock, run on a thread of its own.
class WaitingChange {
 public:
  WaitingChange(WSQL_Hub* hub, const char* sitName) : request_("Z9SRV.TSITSTSH") {
    request_.value("SITNAME", sitName).value("DELTASTAT", "Y").persist();
    // The thread uses this object's members through this, so the object must stay where it is
    // until the join. Starting the thread in the constructor's body, after request_ is filled,
    // keeps it from seeing a half-built request.
    thread_ = std::thread([this, hub] {
      status = WSQL_RunRequest(hub, &exchange, &request_.d, "insert");
      done = true;
    });
  }
  // Destroying a std::thread that is still joinable ends the process, so the join must also happen
  // when an assertion leaves the test early.
  ~WaitingChange() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Written by the thread without a lock; read it only after join.
  MemoryExchange exchange;
  // -100 means that the run has not returned yet.
  std::atomic<int> status{-100};
  std::atomic<bool> done{false};

 private:
  Request request_;
  std::thread thread_;
};

TEST_F(Registry, AWaitingRequestIsCancelledWhenItExpires) {
  WriteLock lock(HubFile());
  WaitingChange change(hub.get(), "Cancel_Me");
  ASSERT_TRUE(waitFor([] { return WSQL_Request::countWithState(REQSTATE_WAITING) == 1; }));
  WSQL_Request::sweepExpired(Base_GetTime() + 100000);
  change.join();
  EXPECT_EQ(change.status.load(), KSH_CANCELLED);
  ASSERT_NE(change.exchange.getErrorMessage(), nullptr);
  EXPECT_STREQ(change.exchange.getErrorMessage(), "Request has been cancelled");
  // A cancellation by the sweep is not counted as the client's error.
  EXPECT_FALSE(change.exchange.isClientError());
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

TEST_F(Registry, TerminateEndsIdleCancelsWaitingAndWaitsForActive) {
  Request idle = cpuOf("web01.lnx");
  ASSERT_FALSE(handleOf(run(idle).text).empty());
  MemoryExchange exchange;
  WSQL_Request* active = new WSQL_Request(hub.get(), &exchange);
  // Declared outside the lock's block, so the change's status can still be read after the lock is
  // released.
  std::unique_ptr<WaitingChange> change;
  {
    WriteLock lock(HubFile());
    change.reset(new WaitingChange(hub.get(), "Stop_Me"));
    ASSERT_TRUE(waitFor([] { return WSQL_Request::countWithState(REQSTATE_WAITING) == 1; }));
    ASSERT_EQ(WSQL_Request::registeredCount(), 3u);
    auto started = std::chrono::steady_clock::now();
    // Terminate meets one request of each kind: idle, active and waiting. Nothing ends the active
    // one here, so the call sits out its grace period, hence the lower bound of 9 seconds, and
    // still returns 0.
    EXPECT_EQ(WSQL_Request::terminate(), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 9.0);
    EXPECT_LT(seconds, 20.0);
  }
  change->join();
  EXPECT_EQ(change->status.load(), KSH_CANCELLED);
  // The active request outlived the grace period: it can still end safely.
  EXPECT_EQ(WSQL_Request::registeredCount(), 1u);
  delete active;
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
  EXPECT_EQ(WSQL_Request::terminate(), 0);
}

TEST_F(Registry, TerminateWithIdleRequestsOnlyIsQuick) {
  Request idle = cpuOf("web01.lnx");
  ASSERT_FALSE(handleOf(run(idle).text).empty());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WSQL_Request::terminate(), 0);
  // With no active request there is no grace period to sit out, against 9 seconds or more in the
  // test above.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3.0);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

TEST_F(Registry, LateCompletionIsRecognisedByItsHandle) {
  Request r = cpuOf("web01.lnx");
  MemoryExchange exchange;
  WSQL_Request* request = new WSQL_Request(hub.get(), &exchange);
  ASSERT_EQ(request->InitReq(&r.d, ""), 0);
  // The completion parameter carries the alias number itself, not a pointer to the request. After
  // the delete, Exit can thus look the number up and find nothing, where a pointer would lead into
  // freed memory.
  void* parm = reinterpret_cast<void*>(static_cast<uintptr_t>(request->getAlias()));
  delete request;
  TraceFile trace("kshreq=error");
  WSQL_Request::Exit(0, parm);
  // A handle of an object that is no request is no completion either.
  int other = 0;
  unsigned handle = 0;
  // This alias does resolve, but to a plain int. That other is still 0 at the end shows that Exit
  // wrote nothing through it.
  ASSERT_EQ(Alias_Reserve(&other, &handle), 0);
  WSQL_Request::Exit(0, reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
  Alias_Release(handle);
  EXPECT_NE(trace.text().find("Request Exit alias"), std::string::npos);
  EXPECT_EQ(other, 0);
}

TEST_F(Registry, AsynchronousCompletionFromTheLibrary) {
  // A persisted SOAP request opens asynchronously and waits for Exit to post the status.
  TraceFile trace("kshreqexec=detail");
  Request r = cpuOf("web01.lnx");
  Answer a = run(r);
  ASSERT_EQ(a.status, 0);
  EXPECT_NE(trace.text().find("Request signaled  status=0"), std::string::npos);
}

TEST_F(Registry, ExchangesScoutAndResumesAtOnce) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> exchanges;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. Even numbers work
    // as alice and odd ones as bob, so two threads share each user.
    exchanges.emplace_back([&, t] {
      const char* user = t % 2 == 0 ? "alice" : "bob";
      for (int i = 0; i < 15; i++) {
        Request first = cpuOf("web01.lnx", user);
        Answer a = run(first);
        std::string handle = handleOf(a.text);
        if (a.status != 0 || handle.empty()) failures++;
        Request next = cpuOf("orvhub.lnx", user);
        next.d.handle = handle.c_str();
        next.d.elements &= ~ELEMENT_PERSIST;
        // The prober below may hold the handle for a moment: busy is a fair answer then.
        int status = run(next).status;
        if (status != 0 && status != WSQL_REQUEST_BUSY) failures++;
      }
    });
  }
  std::thread scout([&] {
    while (!stop) {
      WSQL_Request::sweepExpired(Base_GetTime());
      MemoryExchange probe;
      // Probes a random handle from 1 to 200 to collide with the exchanges. A request that is
      // found has become active and must be given back at once, or its owner's resume would stay
      // busy and the final active count would not be 0.
      WSQL_Request* found = WSQL_Request::locateRequest(1 + static_cast<unsigned>(rand() % 200), &probe);
      if (found != nullptr) found->deactiveRequest();
      std::this_thread::yield();
    }
  });
  // The exchanges are joined first so that the scout runs beside them to the end; stop must be set
  // before the scout's join, which would otherwise never return.
  for (std::thread& t : exchanges) t.join();
  stop = true;
  scout.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(WSQL_Request::countWithState(REQSTATE_ACTIVE), 0u);
}

// Requests are destroyed on every path at once: by their own exchange (a failed resume), by
// the sweep (expired idle ones, taken out under the registry's mutex and destroyed after it),
// and by a resume that finds them expired, while other threads create, resume and locate
// requests by handle. A walk or resume that reached a request being destroyed would touch
// freed memory or race with its destruction (the sanitizer runs report either).
TEST_F(Registry, ARequestBeingDestroyedIsNeverFoundByAResumeOrASweep) {
  constexpr int kExchanges = 4;
  constexpr int kRounds = 20;
  constexpr int kRecent = 32;
  std::atomic<unsigned> recent[kRecent];  // handles answered lately, 0 when none
  for (std::atomic<unsigned>& h : recent) h = 0;
  std::atomic<unsigned> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // What each step of an exchange may answer: a handle swept or ended meanwhile makes a
  // resume a new request (0), a handle another thread holds is busy, and the sweep cancels a
  // persistent request that waits for its statement (every one has expired for it).
  struct Step {
    const char* what;
    std::function<int(unsigned)> run;  // the status of the step for a handle
    std::vector<int> fair;             // statuses that are a fair answer
  };
  const std::vector<Step> steps = {
      {"resume with new values (the request stays)",
       [&](unsigned handle) {
         Request r = cpuOf("orvhub.lnx");
         std::string text = std::to_string(handle);
         r.d.handle = text.c_str();
         r.d.elements &= ~ELEMENT_PERSIST;
         return run(r).status;
       },
       {0, WSQL_REQUEST_BUSY, KSH_CANCELLED}},
      {"resume without values (its exchange ends the request)",
       [&](unsigned handle) {
         Request r("OLNX.CPUUSE");
         std::string text = std::to_string(handle);
         r.d.handle = text.c_str();
         return run(r).status;
       },
       {0, KSH_BAD_INPUT, WSQL_REQUEST_BUSY, KSH_CANCELLED}},
  };
  std::vector<std::thread> exchanges;
  for (int t = 0; t < kExchanges; t++) {
    exchanges.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        Request first = cpuOf("web01.lnx");
        Answer a = run(first);
        if (a.status == KSH_CANCELLED) continue;
        std::string handle = handleOf(a.text);
        if (a.status != 0 || handle.empty()) {
          ADD_FAILURE() << "new persistent request: status " << a.status << " " << a.error;
          failures++;
          continue;
        }
        recent[next++ % kRecent] = static_cast<unsigned>(strtoul(handle.c_str(), nullptr, 10));
        // Another thread's request as often as its own.
        unsigned target = recent[static_cast<unsigned>(rand()) % kRecent].load();
        if (target == 0) continue;
        const Step& step = steps[static_cast<size_t>(t + i) % steps.size()];
        int status = step.run(target);
        if (std::find(step.fair.begin(), step.fair.end(), status) == step.fair.end()) {
          ADD_FAILURE() << step.what << ": status " << status;
          failures++;
        }
      }
    });
  }
  // Every idle persistent request counts as expired here: the sweep destroys them as fast as
  // the exchanges make them.
  std::thread sweeper([&] {
    while (!stop) {
      WSQL_Request::sweepExpired(Base_GetTime() + 100000);
      std::this_thread::yield();
    }
  });
  std::thread locator([&] {
    while (!stop) {
      MemoryExchange probe;
      unsigned handle = recent[static_cast<unsigned>(rand()) % kRecent].load();
      WSQL_Request* found = WSQL_Request::locateRequest(handle, &probe);
      if (found != nullptr) {
        // Held by this exchange: neither the sweep nor a resume may take it meanwhile.
        if (!found->isActive() || !found->isPersisted()) {
          ADD_FAILURE() << "a located request is no longer held";
          failures++;
        }
        found->deactiveRequest();
      }
      std::this_thread::yield();
    }
  });
  for (std::thread& t : exchanges) t.join();
  stop = true;
  sweeper.join();
  locator.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(WSQL_Request::countWithState(REQSTATE_ACTIVE), 0u);
  WSQL_Request::sweepExpired(Base_GetTime() + 100000);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0u);
}

}  // namespace
}  // namespace enginetest
