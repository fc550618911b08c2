// Tests of where the HTTP service layer runs a callback (HttpPlacement) against a real
// listener on 127.0.0.1: a trial run on an idle poll thread answers without a worker, one that
// flushes is dropped and made again from its start on a worker, where it streams; a poll thread
// that holds another connection, a listener with one poll thread, or a trial already running on
// the only other poll thread send the request to a worker; a stop waits for a trial run, also
// one that moves while the stop waits.
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "tests/support/http_chunked.h"
#include "tests/support/http_test_client.h"

using httptest::Client;
using httptest::EnvGuard;
using httptest::RawClient;
using httptest::Reply;
using httptest::Service;
using httpchunked::unchunk;

namespace {

// The per-client limit is off: a case opens kept-alive connections from loopback until every
// poll thread holds one, more than the limit allows where one thread is handed most of them.
EnvGuard listenerSettings(const char* threads) {
  return EnvGuard{{"KDH_PORT", "0"}, {"KDH_TIMEOUT", nullptr}, {"KDH_MAX_BODY", nullptr},
                  {"KDH_BIND", nullptr}, {"KDH_THREADS", threads}, {"KDH_MAX_PER_CLIENT", "0"}};
}

// Paths under /where/ run on the poll thread, under /work/ on a worker, all others as trials.
HttpPlacement byPath(const HttpRequest* r) {
  const char* path = Http_GetHeader(r, HTTP_HEADER_PATH_INFO);
  if (strncmp(path, "/where/", 7) == 0) return HTTP_RUN_ON_LISTENER;
  if (strncmp(path, "/work/", 6) == 0) return HTTP_RUN_ON_WORKER;
  return HTTP_RUN_ON_LISTENER_IF_IDLE;
}

// Sets the placement filter for one test.
struct Placement {
  explicit Placement(HttpPlacementFilter f) { Http_SetPlacementFilter(f); }
  ~Placement() { Http_SetPlacementFilter(nullptr); }
};

void answer(HttpRequest* r, const std::string& text, bool keepAlive = true) {
  Http_Response(r->handle, HTTP_STATUS_NORMAL, 0, nullptr);
  Http_CreateEntity(r->handle, HTTP_MEDIA_TEXT, 0);
  if (keepAlive) {
    uint32_t keep = HTTP_OPTION_KEEP_ALIVE;
    Http_ActivityOptions(r->handle, HTTP_OPTIONS_CONNECTION, &keep, nullptr);
  }
  Http_Put(r->handle, text.data(), text.size());
}

// Answers with the id of the thread that runs the callback: under /where/ the poll thread
// that holds the connection.
int threadService(HttpRequest* r) {
  answer(r, std::to_string(static_cast<long>(syscall(SYS_gettid))));
  return 0;
}

// One run of a callback as the test saw it.
struct RunSeen {
  bool mayMove = false;
  int flush = -1;
  std::string body;  // the request body as the run read it (Http_Get without Http_OpenEntity)
  int after[4] = {-1, -1, -1, -1};  // Http_Put, Http_Response, Http_PutFile, Http_Flush
  bool mayMoveAfter = true;
};

// A callback that may stream: `stream` pieces after a flush (none: a short answer). Before
// the flush it sets a status, a header and keep-alive that only its first run may keep, so that
// a rerun that inherited them would show them.
struct Streamer {
  int pieces = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool holdFirst = false;  // the first run waits for `open` before it flushes
  bool entered = false;
  bool open = false;
  std::vector<RunSeen> runs;

  std::vector<RunSeen> taken() {
    std::lock_guard<std::mutex> g(mu);
    return runs;
  }
};

std::string piece(int i) { return "<" + std::to_string(i) + ">" + std::string(2000, 'a' + i % 26); }

int streamService(HttpRequest* r) {
  Streamer* s = static_cast<Streamer*>(r->userData);
  RunSeen run;
  run.mayMove = Http_MayMove(r->handle);
  char buffer[256];
  uint32_t n = sizeof buffer;
  while (Http_Get(r->handle, buffer, &n) == 0 && n != 0) {
    run.body.append(buffer, n);
    n = sizeof buffer;
  }
  bool first;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    first = s->runs.empty();
    if (first && s->holdFirst) {
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->open; });
    }
  }
  if (first) {
    static const char kFirst[] = "first-run";
    HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, sizeof kFirst - 1, kFirst};
    Http_Response(r->handle, HTTP_STATUS_BAD_REQUEST, 1, &cache);
    uint32_t keep = HTTP_OPTION_KEEP_ALIVE;
    Http_ActivityOptions(r->handle, HTTP_OPTIONS_CONNECTION, &keep, nullptr);
  } else {
    Http_Response(r->handle, HTTP_STATUS_NORMAL, 0, nullptr);
  }
  Http_CreateEntity(r->handle, HTTP_MEDIA_TEXT, 0);
  Http_Put(r->handle, "head;", 5);
  if (s->pieces > 0) {
    run.flush = Http_Flush(r->handle);
    if (run.flush == HTTP_MOVE_TO_WORKER) {
      run.after[0] = Http_Put(r->handle, "dropped", 7);
      run.after[1] = Http_Response(r->handle, HTTP_STATUS_NORMAL, 0, nullptr);
      run.after[2] = Http_PutFile(r->handle, 0, 1);
      run.after[3] = Http_Flush(r->handle);
      run.mayMoveAfter = Http_MayMove(r->handle);
    } else {
      for (int i = 0; i < s->pieces; i++) {
        std::string text = piece(i);
        Http_Put(r->handle, text.data(), text.size());
      }
    }
  }
  std::lock_guard<std::mutex> g(s->mu);
  s->runs.push_back(run);
  return 0;
}

std::string expected(int pieces) {
  std::string body = "head;";
  for (int i = 0; i < pieces; i++) body += piece(i);
  return body;
}

TEST(HttpPlacement, AShortTrialRunIsAnsweredFromThePollThreadWithoutAWorker) {
  EnvGuard env = listenerSettings(nullptr);
  Placement place(byPath);
  Streamer s;
  Service svc("trial", streamService, &s);
  ASSERT_EQ(0, svc.status());
  Client c;
  std::string body = "<q/>";
  Reply r = c.send("/trial/", &body);
  std::vector<RunSeen> sRuns = s.taken();
  ASSERT_EQ(1u, sRuns.size());
  EXPECT_TRUE(sRuns[0].mayMove);
  EXPECT_EQ("<q/>", sRuns[0].body);
  EXPECT_EQ(400, r.status);  // the run's own answer, whole
  EXPECT_EQ("head;", r.body);
  EXPECT_EQ("first-run", r.header("cache-control"));
  EXPECT_EQ("5", r.header("content-length"));
  EXPECT_FALSE(Http_MayMove(987654321));
}

TEST(HttpPlacement, ATrialRunThatFlushesIsMadeAgainOnAWorkerAndStreams) {
  EnvGuard env = listenerSettings(nullptr);
  Placement place(byPath);
  Streamer s;
  s.pieces = 30;
  Service svc("trial", streamService, &s);
  ASSERT_EQ(0, svc.status());
  Client c;
  std::string body = "<request>" + std::string(5000, 'r') + "</request>";
  Reply r = c.send("/trial/", &body);
  std::vector<RunSeen> sRuns = s.taken();
  ASSERT_EQ(2u, sRuns.size());
  const RunSeen& trial = sRuns[0];
  EXPECT_TRUE(trial.mayMove);
  EXPECT_EQ(HTTP_MOVE_TO_WORKER, trial.flush);
  for (int status : trial.after) EXPECT_EQ(HTTP_MOVE_TO_WORKER, status);
  EXPECT_FALSE(trial.mayMoveAfter);
  const RunSeen& rerun = sRuns[1];
  EXPECT_FALSE(rerun.mayMove);
  EXPECT_EQ(0, rerun.flush);
  EXPECT_TRUE(body == trial.body && body == rerun.body);  // both read it from its start
  // Only the rerun's answer: its status, no header or keep-alive of the trial, streamed.
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(expected(s.pieces), r.body);
  EXPECT_EQ("chunked", r.header("transfer-encoding"));
  EXPECT_EQ("", r.header("cache-control"));
  EXPECT_EQ("close", r.header("connection"));
}

TEST(HttpPlacement, ATrialIsRunOnAWorkerWhenItCouldKeepSomeoneWaiting) {
  struct Case {
    const char* name;
    const char* threads;  // KDH_THREADS: min(threads, 4) poll threads
    bool otherConnections;  // every poll thread holds an idle connection of its own
  } cases[] = {
      {"one poll thread: it must stay free to serve the rest", "1", false},
      {"every poll thread holds another connection", "2", true},
      {"alone on one of two poll threads", "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env = listenerSettings(c.threads);
    Placement place(byPath);
    Streamer s;
    Service trial("trial", streamService, &s);
    Service where("where", threadService, nullptr);
    ASSERT_EQ(0, trial.status());
    std::vector<std::unique_ptr<Client>> idle;
    if (c.otherConnections) {
      // Kept-alive connections until both poll threads hold one: the thread that answers
      // /where/ is the one that holds the connection.
      std::set<std::string> threads;
      for (int i = 0; i < 200 && threads.size() < 2; i++) {
        idle.emplace_back(new Client);
        threads.insert(idle.back()->send("/where/").body);
      }
      ASSERT_EQ(2u, threads.size());
    }
    Client fresh;
    std::string body = "<q/>";
    Reply r = fresh.send("/trial/", &body);
    EXPECT_EQ("head;", r.body);
    std::vector<RunSeen> sRuns = s.taken();
  ASSERT_EQ(1u, sRuns.size());
    bool alone = !c.otherConnections && strcmp(c.threads, "1") != 0;
    EXPECT_EQ(alone, sRuns[0].mayMove);
  }
}

TEST(HttpPlacement, ATrialRunningOnTheOnlyOtherPollThreadSendsTheNextToAWorker) {
  EnvGuard env = listenerSettings("2");
  Placement place(byPath);
  Streamer held, next;
  held.holdFirst = true;
  Service a("held", streamService, &held);
  Service b("next", streamService, &next);
  Service where("where", threadService, nullptr);
  Reply heldReply;
  std::thread client([&] {
    Client c;
    std::string body = "<q/>";
    heldReply = c.send("/held/", &body);
  });
  {
    std::unique_lock<std::mutex> lock(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.entered; }));
  }
  // The held trial's poll thread takes no connection now: the other one, alone with this
  // request, runs no trial (none would be left free) and still answers the listener's others.
  Client c;
  std::string body = "<q/>";
  Reply r = c.send("/next/", &body);
  EXPECT_EQ("head;", r.body);
  std::vector<RunSeen> nextRuns = next.taken();
  ASSERT_EQ(1u, nextRuns.size());
  EXPECT_FALSE(nextRuns[0].mayMove);
  EXPECT_FALSE(httptest::get("/where/").body.empty());
  {
    std::lock_guard<std::mutex> lock(held.mu);
    held.open = true;
  }
  held.cv.notify_all();
  client.join();
  std::vector<RunSeen> heldRuns = held.taken();
  ASSERT_EQ(1u, heldRuns.size());
  EXPECT_TRUE(heldRuns[0].mayMove);
  EXPECT_EQ("head;", heldReply.body);
}

TEST(HttpPlacement, AStopWaitsForATrialRunAlsoOneThatMovesMeanwhile) {
  struct Case {
    const char* name;
    int pieces;  // 0: answered by the trial itself; else it flushes and moves
  } cases[] = {{"answered by the trial", 0}, {"moved to a worker during the stop", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env = listenerSettings(nullptr);
    Placement place(byPath);
    Streamer s;
    s.pieces = c.pieces;
    s.holdFirst = true;
    std::unique_ptr<Service> svc(new Service("stop", streamService, &s));
    ASSERT_EQ(0, svc->status());
    Reply reply;
    std::thread client([&] {
      Client cl;
      std::string body = "<q/>";
      reply = cl.send("/stop/", &body);
    });
    {
      std::unique_lock<std::mutex> lock(s.mu);
      ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.entered; }));
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      svc->stop();  // deletes the last service and waits for its running request
      stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load());
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.open = true;
    }
    s.cv.notify_all();
    stopper.join();
    client.join();
    EXPECT_EQ(c.pieces == 0 ? 1u : 2u, s.taken().size());
    EXPECT_EQ(expected(c.pieces), reply.body);
    for (int i = 0; i < 200 && Http_ListenerPort() != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0u, Http_ListenerPort());
  }
}

TEST(HttpPlacement, EachFilterFormReplacesTheOther) {
  EnvGuard env = listenerSettings(nullptr);
  Streamer s;
  Service svc("trial", streamService, &s);
  ASSERT_EQ(0, svc.status());
  struct Case {
    const char* name;
    bool twoWay;  // set last: Http_SetWorkerFilter, else Http_SetPlacementFilter
    bool mayMove;
  } cases[] = {{"placement filter last", false, true}, {"two-way filter last", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(s.mu);
      s.runs.clear();
    }
    if (c.twoWay) {
      Http_SetPlacementFilter(byPath);
      Http_SetWorkerFilter([](const HttpRequest*) { return true; });
    } else {
      Http_SetWorkerFilter([](const HttpRequest*) { return true; });
      Http_SetPlacementFilter(byPath);
    }
    Client cl;
    std::string body = "<q/>";
    EXPECT_EQ("head;", cl.send("/trial/", &body).body);
    std::vector<RunSeen> sRuns = s.taken();
  ASSERT_EQ(1u, sRuns.size());
    EXPECT_EQ(c.mayMove, sRuns[0].mayMove);
  }
  Http_SetWorkerFilter(nullptr);
}

}  // namespace
