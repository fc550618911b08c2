// Tests of the HTTP service layer against a real listener on 127.0.0.1 (a free port): routing
// by service prefix, the "/" listing, the request record's texts and body, response headers,
// the body limit, keep-alive, idle time-outs, settings and the service lifecycle, and that
// answering wakes no thread waiting in Http_Listen until a stop is under way.
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "tests/support/http_test_client.h"

using httptest::Client;
using httptest::EnvGuard;
using httptest::RawClient;
using httptest::Reply;
using httptest::Service;

namespace {

// What a service saw of its last request; the callbacks fill it.
struct Seen {
  // Covers the fields that echoService rewrites for each request. The tag is different: the test
  // sets it before the service starts and it does not change afterwards.
  std::mutex mu;
  int calls = 0;
  std::string method, query, path, client, body, tag;
  // Tells a missing query string from an empty one, since query is "" in both cases.
  bool hasQuery = false;
};

// Sends a whole answer in the order the layer demands: status first, then the entity, then its
// bytes. Body bytes put before the status are refused with 6, as the /st/early case shows.
void answer(HttpRequest* r, HttpStatus status, const std::string& text) {
  Http_Response(r->handle, status, 0, nullptr);
  Http_CreateEntity(r->handle, HTTP_MEDIA_TEXT, 0);
  Http_Put(r->handle, text.data(), text.size());
}

// Records the request and answers "<tag>:<path>".
int echoService(HttpRequest* r) {
  Seen* seen = static_cast<Seen*>(r->userData);
  std::string body;
  uint32_t entity = 0, length = 0;
  if (Http_OpenEntity(r->handle, &entity, &length) == 0 && length > 0) {
    body.resize(length);
    // n goes in as the room in the buffer and comes back as the number of bytes delivered, so the
    // string is cut to n afterwards.
    uint32_t n = length;
    Http_Get(r->handle, &body[0], &n);
    body.resize(n);
  }
  {
    std::lock_guard<std::mutex> g(seen->mu);
    seen->calls++;
    seen->method = Http_GetHeader(r, HTTP_HEADER_REQUEST_METHOD);
    const char* q = Http_GetHeader(r, HTTP_HEADER_QUERY_STRING);
    seen->hasQuery = q != nullptr;
    // The lookup gives null when the target has no "?", and a std::string must not be assigned
    // from a null pointer.
    seen->query = q ? q : "";
    seen->path = Http_GetHeader(r, HTTP_HEADER_PATH_INFO);
    const char* client = Http_GetHeader(r, HTTP_HEADER_CLIENT);
    seen->client = client ? client : "";
    seen->body = body;
  }
  // Keep-alive has to be asked for on each request, here before the answer starts. closingService
  // leaves this out and its connection is closed after the response.
  uint32_t keep = HTTP_OPTION_KEEP_ALIVE;
  Http_ActivityOptions(r->handle, HTTP_OPTIONS_CONNECTION, &keep, nullptr);
  answer(r, HTTP_STATUS_NORMAL, seen->tag + ":" + seen->path);
  return 0;
}

// Port 0 lets the system pick a free port. A test that needs another setting declares a second
// guard after this one; locals are destroyed in reverse order, so the later guard is undone first.
EnvGuard freePort() { return EnvGuard{{"KDH_PORT", "0"}, {"KDH_TIMEOUT", nullptr},
                                      {"KDH_MAX_BODY", nullptr}, {"KDH_BIND", nullptr},
                                      {"KDH_THREADS", nullptr}}; }

TEST(HttpListener, ServicesAreReachedUnderTheirPrefixWithoutRegardToCase) {
  EnvGuard env = freePort();
  Seen soap, tav;
  // Separate tags make the answer's body show which of the two services was reached.
  soap.tag = "soap";
  tav.tag = "tav";
  Service a("Soap", echoService, &soap);
  Service b("tav2", echoService, &tav);
  ASSERT_EQ(0, a.status());
  ASSERT_EQ(0, b.status());
  ASSERT_NE(0u, Http_ListenerPort());

  // The 200 rows show that the prefix matches in any case and without a trailing slash, while the
  // path keeps the client's spelling. The 404 rows show that the whole first component must match:
  // "soap" does not serve /soapx, and "tav2" does not serve /tav/. A null body means that only the
  // status is checked.
  struct Case {
    const char* target;
    long status;
    const char* body;
  } cases[] = {
      {"/soap/index.htm", 200, "soap:/soap/index.htm"},
      {"/SOAP/Index.HTM", 200, "soap:/SOAP/Index.HTM"},
      {"/soap", 200, "soap:/soap"},
      {"/Tav2/x/y", 200, "tav:/Tav2/x/y"},
      {"/soapx/index.htm", 404, nullptr},
      {"/tav/", 404, nullptr},
      {"/nothing", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = httptest::get(c.target);
    // Checked first, so that a failed transfer is not mistaken for a wrong status.
    ASSERT_EQ(CURLE_OK, r.code);
    EXPECT_EQ(c.status, r.status);
    if (c.body) {
      EXPECT_EQ(c.body, r.body);
    }
  }
}

TEST(HttpListener, RequestRecordCarriesMethodQueryClientAndBody) {
  EnvGuard env = freePort();
  Seen seen;
  Service s("svc", echoService, &seen);
  ASSERT_EQ(0, s.status());
  Client c;

  Reply r = c.send("/svc/a%20b?action=x&y=%41");
  EXPECT_EQ(200, r.status);
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ("GET", seen.method);
    EXPECT_EQ("/svc/a b", seen.path);          // the path is decoded
    EXPECT_EQ("action=x&y=%41", seen.query);   // the query string is raw
    EXPECT_EQ(0u, seen.client.find("127.0.0.1:"));
    EXPECT_TRUE(seen.body.empty());
  }

  r = c.send("/svc/");
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_FALSE(seen.hasQuery);
  }

  // The body is 100013 bytes (6 + 100000 + 7), and echoService makes a single Http_Get call, so
  // that one call must deliver all of it.
  std::string body = "<soap>" + std::string(100000, 'x') + "</soap>";
  r = c.send("/svc/post", &body);
  EXPECT_EQ(200, r.status);
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_EQ("POST", seen.method);
  EXPECT_TRUE(body == seen.body) << "body of " << seen.body.size() << " bytes";
}

TEST(HttpListener, RootListsPublishedServicesEscaped) {
  EnvGuard env = freePort();
  Seen seen;
  Service a("alpha", echoService, &seen, "Hub <one> & \"friends\"", "node<1>_tav");
  Service b("beta", echoService, &seen, nullptr, "node2_tav");
  // Created with Http_New alone and not published, so the listing must leave it out. No Service
  // object owns the handle, which is why the test deletes it itself.
  uint32_t unpublished = 0;
  ASSERT_EQ(0, Http_New(&unpublished, "hidden", echoService, &seen, 0, 0));

  Reply r = httptest::get("/");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(0u, r.header("content-type").find("text/html"));
  // Both the description and the second text of a service are escaped. The service with a null
  // description must still be listed, under its other text and its path.
  EXPECT_NE(std::string::npos, r.body.find("Hub &lt;one&gt; &amp; &quot;friends&quot;"));
  EXPECT_NE(std::string::npos, r.body.find("node&lt;1&gt;_tav"));
  EXPECT_NE(std::string::npos, r.body.find("node2_tav"));
  EXPECT_NE(std::string::npos, r.body.find("/beta/"));
  EXPECT_EQ(std::string::npos, r.body.find("<one>"));
  EXPECT_EQ(std::string::npos, r.body.find("hidden"));
  EXPECT_EQ(0, Http_Delete(unpublished));
}

// Picks a behaviour by exact path, so one service covers all the response cases. Returning 6
// without an answer makes the layer send a 500 itself.
int statusService(HttpRequest* r) {
  const char* path = Http_GetHeader(r, HTTP_HEADER_PATH_INFO);
  if (strcmp(path, "/st/silent") == 0) return 6;  // answers nothing
  if (strcmp(path, "/st/400") == 0) { answer(r, HTTP_STATUS_BAD_REQUEST, "bad"); return 0; }
  if (strcmp(path, "/st/401") == 0) { answer(r, HTTP_STATUS_UNAUTHORIZED, "who"); return 0; }
  if (strcmp(path, "/st/headers") == 0) {
    static const char modified[] = "Tue, 14 Nov 2023 22:13:20 GMT";
    // The second value is cut to its stated length and arrives as "cache". The third has a line
    // break within its 9 bytes, so Http_Response returns 6 and drops that header, yet the status
    // and the other headers still go out.
    HttpSendHeader headers[] = {
        {HTTP_HEADER_LAST_MODIFIED, (uint32_t)strlen(modified), modified},
        {HTTP_HEADER_CACHE_CONTROL, 5, "cacheXXX"},     // only 5 bytes count
        {HTTP_HEADER_CACHE_CONTROL, 9, "a\r\nX-Evil: 1"},  // would end the header block
    };
    int rc = Http_Response(r->handle, HTTP_STATUS_NORMAL, 3, headers);
    int again = Http_Response(r->handle, HTTP_STATUS_NORMAL, 0, nullptr);
    Http_CreateEntity(r->handle, HTTP_MEDIA_XML, 0);
    // The return codes travel in the body so the test can check them from the client's side: "6,6"
    // is the dropped header followed by the refused second response.
    std::string text = std::to_string(rc) + "," + std::to_string(again);
    Http_Put(r->handle, text.data(), text.size());
    return 0;
  }
  if (strcmp(path, "/st/early") == 0) {
    // Body bytes before the status are refused; the request still gets its answer.
    int rc = Http_Put(r->handle, "x", 1);
    answer(r, HTTP_STATUS_NORMAL, std::to_string(rc));
    return 0;
  }
  answer(r, HTTP_STATUS_NORMAL, "ok");
  return 0;
}

TEST(HttpListener, StatusesMediaAndHeadersReachTheClient) {
  EnvGuard env = freePort();
  Service s("st", statusService, nullptr);
  ASSERT_EQ(0, s.status());

  struct Case {
    const char* target;
    long status;
    const char* body;
  } cases[] = {
      {"/st/ok", 200, "ok"}, {"/st/400", 400, "bad"}, {"/st/401", 401, "who"},
      {"/st/silent", 500, nullptr}, {"/st/early", 200, "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = httptest::get(c.target);
    EXPECT_EQ(c.status, r.status);
    if (c.body) {
      EXPECT_EQ(c.body, r.body);
    }
  }

  Reply r = httptest::get("/st/headers");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("6,6", r.body);  // the bad header was dropped; a second response is refused
  EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", r.header("last-modified"));
  EXPECT_EQ("cache", r.header("cache-control"));
  // Had the line break been passed on, the client would have parsed a separate X-Evil header here.
  EXPECT_EQ("", r.header("x-evil"));
  EXPECT_EQ(0u, r.header("content-type").find("text/xml"));
}

// Counts the requests that reached countingService. It is atomic because the service raises it
// while the test runs in another thread.
std::atomic<int> bodyCalls{0};
int countingService(HttpRequest* r) {
  bodyCalls++;
  answer(r, HTTP_STATUS_NORMAL, "read");
  return 0;
}

TEST(HttpListener, BodyOverTheLimitGets413WithoutBeingRead) {
  EnvGuard env = freePort();
  // Declared before the Service, because the settings are examined when a service is created.
  EnvGuard limit{{"KDH_MAX_BODY", "1000"}};
  Service s("big", countingService, nullptr);
  ASSERT_EQ(0, s.status());
  bodyCalls = 0;

  // At the limit: served.
  Client c;
  // Exactly 1000 bytes, which shows that the limit itself is still allowed.
  std::string fits(1000, 'a');
  EXPECT_EQ(200, c.send("/big/", &fits).status);
  EXPECT_EQ(1, bodyCalls.load());

  // Declared larger: answered at once, although not one byte of the body is sent.
  {
    RawClient raw;
    ASSERT_TRUE(raw.connected());
    // A raw socket lets the test stop after the header block. The 413 must therefore come from the
    // declared length alone, and the connection must then be closed.
    ASSERT_TRUE(raw.sendText("POST /big/ HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n"));
    bool closed = false;
    std::string reply = raw.readAll(std::chrono::seconds(10), &closed);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 413"));
    EXPECT_TRUE(closed);
  }

  // Chunked past the limit: the connection is dropped once the limit is passed, long before
  // the client has sent everything it announced.
  {
    RawClient raw;
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.sendText("POST /big/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Chunk sizes are hexadecimal: 400 is 1024 bytes, so the first chunk already passes the limit
    // of 1000. The closing zero-size chunk is never sent, so the request is never complete. The
    // results of these two sends go unchecked because the server may already have dropped the
    // connection.
    std::string chunk = "400\r\n" + std::string(1024, 'b') + "\r\n";
    raw.sendText(chunk);
    raw.sendText(chunk);
    bool closed = false;
    std::string reply = raw.readAll(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(std::string::npos, reply.find("200 OK"));
  }
  // Still 1 from the request that fitted: neither oversized request got as far as the service.
  EXPECT_EQ(1, bodyCalls.load());
}

TEST(HttpListener, ConnectionIsKeptAliveBetweenRequests) {
  EnvGuard env = freePort();
  Seen seen;
  seen.tag = "ka";
  Service s("ka", echoService, &seen);
  ASSERT_EQ(0, s.status());
  // The reuse is per Client object, so all three requests must go through this one; newConnections
  // counts only what each request had to open.
  Client c;
  Reply first = c.send("/ka/1");
  Reply second = c.send("/ka/2");
  Reply third = c.send("/ka/3");
  EXPECT_EQ(200, first.status);
  EXPECT_EQ(1, first.newConnections);
  EXPECT_EQ(0, second.newConnections);
  EXPECT_EQ(0, third.newConnections);
  EXPECT_EQ("ka:/ka/3", third.body);
}

int closingService(HttpRequest* r) {
  answer(r, HTTP_STATUS_NORMAL, "bye");  // no keep-alive option
  return 0;
}

TEST(HttpListener, ResponseWithoutKeepAliveClosesTheConnection) {
  EnvGuard env = freePort();
  Service s("cl", closingService, nullptr);
  ASSERT_EQ(0, s.status());
  Client c;
  Reply first = c.send("/cl/");
  Reply second = c.send("/cl/");
  // The client is told of the close in the response header, and the second request then has to
  // open a connection of its own.
  EXPECT_EQ("close", first.header("connection"));
  EXPECT_EQ(1, second.newConnections);
}

TEST(HttpListener, SlowClientIsTimedOutWhileOthersAreServed) {
  EnvGuard env = freePort();
  // With two threads and a one-second time-out, four stalled clients would tie up the whole pool
  // if an unfinished request held a thread.
  EnvGuard settings{{"KDH_TIMEOUT", "1"}, {"KDH_THREADS", "2"}};
  Seen seen;
  Service s("slow", echoService, &seen);
  ASSERT_EQ(0, s.status());

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; i++) {  // more idle clients than threads
    slow.emplace_back(new RawClient);
    ASSERT_TRUE(slow.back()->connected());
    // The blank line that ends the header block is missing, so the request never becomes complete
    // and must not be answered with a 200.
    ASSERT_TRUE(slow.back()->sendText("GET /slow/ HTTP/1.1\r\nHost: t\r\n"));  // never ends
  }
  for (int i = 0; i < 5; i++) {
    Reply r = httptest::get("/slow/fast");
    EXPECT_EQ(200, r.status);
  }
  for (auto& raw : slow) {
    bool closed = false;
    // Ten seconds leaves ample room over the one-second time-out, so a connection still open by
    // then was not timed out.
    std::string got = raw->readAll(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed) << "an idle connection was kept past the time-out";
    EXPECT_EQ(std::string::npos, got.find("200 OK"));
  }
}

// A request that holds its service until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // The two flags run in opposite directions: the service sets entered and the test waits for it,
  // then the test sets open and the service waits for that. Both waits share one condition
  // variable, so each side checks its own flag.
  bool entered = false;
  bool open = false;
};

int gatedService(HttpRequest* r) {
  Gate* g = static_cast<Gate*>(r->userData);
  std::unique_lock<std::mutex> lock(g->mu);
  g->entered = true;
  g->cv.notify_all();
  // The predicate makes the wait return at once if the gate is already open, and covers spurious
  // wake-ups.
  g->cv.wait(lock, [&] { return g->open; });
  lock.unlock();
  answer(r, HTTP_STATUS_NORMAL, "done");
  return 0;
}

TEST(HttpListener, ListenReturnsAfterDeleteOnceRunningRequestsHaveFinished) {
  EnvGuard env = freePort();
  Seen seen;
  Service other("other", echoService, &seen);  // keeps the listener running
  Gate gate;
  uint32_t handle = 0;
  ASSERT_EQ(0, Http_New(&handle, "gate", gatedService, &gate, 0, 0));
  std::atomic<bool> listenReturned{false};
  // Http_Listen blocks until its service has been deleted and its requests are done, so it gets a
  // thread of its own. The flag is atomic because the test polls it while that thread runs.
  std::thread listener([&] {
    EXPECT_EQ(0, Http_Listen(handle, 0));
    listenReturned = true;
  });
  Reply reply;
  std::thread client([&] { reply = httptest::get("/gate/"); });
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    // The delete must come after the request is inside the service; otherwise the request could
    // itself get a 404. The ten-second bound turns a lost request into a failure instead of a
    // hang.
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  EXPECT_EQ(0, Http_Delete(handle));
  EXPECT_EQ(404, httptest::get("/gate/").status);  // deleted: no new requests
  // Gives an Http_Listen that returned too early the time to set the flag. Checked straight after
  // the delete, a false value would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(listenReturned.load());  // its request still runs
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    // Changed under the lock, so the update cannot fall between the service's check of the flag
    // and its going to sleep.
    gate.open = true;
  }
  gate.cv.notify_all();
  // The client thread writes reply, so it must be joined before the test reads it.
  client.join();
  listener.join();
  EXPECT_TRUE(listenReturned.load());
  EXPECT_EQ("done", reply.body);
  // Once the listen call has returned for a deleted service, the handle is unknown and both calls
  // give 5.
  EXPECT_EQ(5, Http_Delete(handle));
  EXPECT_EQ(5, Http_Listen(handle, 0));

  // Deleted before anyone listened: the listen call returns at once.
  uint32_t early = 0;
  ASSERT_EQ(0, Http_New(&early, "early", gatedService, &gate, 0, 0));
  EXPECT_EQ(0, Http_Delete(early));
  // A deleted handle stays known until one listen call has collected it: the first returns 0, the
  // second 5.
  EXPECT_EQ(0, Http_Listen(early, 0));
  EXPECT_EQ(5, Http_Listen(early, 0));
}

TEST(HttpListener, DeletingTheLastServiceDoesNotWaitForItsRequests) {
  EnvGuard env = freePort();
  Gate gate;
  uint32_t handle = 0;
  ASSERT_EQ(0, Http_New(&handle, "last", gatedService, &gate, 0, 0));
  std::atomic<bool> listenReturned{false};
  std::thread listener([&] {
    Http_Listen(handle, 0);
    listenReturned = true;
  });
  Reply reply;
  std::thread client([&] { reply = httptest::get("/last/"); });
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  // The gate is opened only further down, so a delete that waited for the running request would
  // hang the test here.
  EXPECT_EQ(0, Http_Delete(handle));  // returns although a request still runs
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(listenReturned.load());
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  client.join();
  listener.join();
  EXPECT_EQ("done", reply.body);  // the running request still got its answer
  // With its only service gone and the last request answered, the listener no longer reports a
  // port.
  EXPECT_EQ(0u, Http_ListenerPort());
}

TEST(HttpListener, ListenerStopsWithTheLastServiceAndRestarts) {
  EnvGuard env = freePort();
  Seen seen;
  {
    // The inner scope ends the only service, after which the port reads 0. The same name can then
    // be registered again, on a newly started listener.
    Service s("one", echoService, &seen);
    ASSERT_EQ(0, s.status());
    EXPECT_NE(0u, Http_ListenerPort());
  }
  EXPECT_EQ(0u, Http_ListenerPort());
  Service again("one", echoService, &seen);
  ASSERT_EQ(0, again.status());
  EXPECT_EQ(200, httptest::get("/one/").status);
}

// Times the thread `tid` of this process has given up the processor while waiting.
long waitsOf(long tid) {
  // Linux keeps these counters for each thread under /proc. The label is 24 characters long, so
  // the number follows from there, and std::stol skips the blank before it. Matching at position 0
  // passes over the "nonvoluntary" line. A thread that has ended, or a file without the line,
  // gives -1.
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return std::stol(line.substr(24));
  }
  return -1;
}

TEST(HttpListener, AnswersWakeNoListenerUntilAStopWaits) {
  EnvGuard env = freePort();
  Seen seen;
  uint32_t handle = 0;
  ASSERT_EQ(0, Http_New(&handle, "quiet", echoService, &seen, 0, 0));
  // Holds the kernel's thread id, which /proc uses and std::thread does not offer; 0 means the
  // thread has not stored it yet.
  std::atomic<long> listenerTid{0};
  std::thread listener([&] {
    listenerTid = static_cast<long>(syscall(SYS_gettid));
    Http_Listen(handle, 0);
  });
  while (listenerTid.load() == 0) std::this_thread::yield();
  // Settled in its wait: the count stays put while nothing happens.
  long before = waitsOf(listenerTid.load());
  // Samples every 10 ms until two readings in a row agree, for about a second at most. The last
  // reading becomes the baseline for the comparison below.
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long now = waitsOf(listenerTid.load());
    if (now == before) break;
    before = now;
  }
  Client c;
  for (int i = 0; i < 40; i++) {  // each leaves the listener without a running request
    ASSERT_EQ(200, c.send("/quiet/" + std::to_string(i)).status);
  }
  // Being woken by each of the 40 answers would add about 40 waits; the margin of 2 allows for a
  // stray one.
  EXPECT_LE(waitsOf(listenerTid.load()) - before, 2) << "the listening thread was woken by answers";
  EXPECT_EQ(0, Http_Delete(handle));  // the stop still ends the wait
  listener.join();
}

// Kept at namespace scope so that the callback can delete its own service; the test sets it before
// sending the request.
uint32_t selfHandle = 0;
int selfDeletingService(HttpRequest* r) {
  // The last service deleted from its own request: the listener stops after this answer.
  int rc = Http_Delete(selfHandle);
  // The answer is given after the delete and must still get through, with the delete's result as
  // its body. A delete that waited for running requests would be waiting for this very one.
  answer(r, HTTP_STATUS_NORMAL, std::to_string(rc));
  return 0;
}

TEST(HttpListener, ServiceMayDeleteItselfFromItsOwnRequest) {
  EnvGuard env = freePort();
  ASSERT_EQ(0, Http_New(&selfHandle, "self", selfDeletingService, nullptr, 0, 0));
  std::thread listener([] { Http_Listen(selfHandle, 0); });
  Reply r = httptest::get("/self/");
  // Http_Listen returns once the self-deleting request is done, so the join comes before the check
  // that the listener has gone.
  listener.join();
  EXPECT_EQ("0", r.body);
  EXPECT_EQ(0u, Http_ListenerPort());
  Seen seen;
  Service next("next", echoService, &seen);  // a new listener can start afterwards
  ASSERT_EQ(0, next.status());
  EXPECT_EQ(200, httptest::get("/next/").status);
}

TEST(HttpListener, BadArgumentsAndSettingsAreRefused) {
  EnvGuard env = freePort();
  Seen seen;
  uint32_t h = 0;
  const std::string tooLong(65, 'a');
  // Names that would not work as a single path component are refused: empty or null ones, dot
  // names, ones with a slash, blank, question mark or percent sign, and one of 65 characters.
  const char* badNames[] = {"", "a/b", "a b", "x?", "soap%2f", "..", ".", nullptr,
                            tooLong.c_str()};
  for (const char* name : badNames) {
    EXPECT_EQ(6, Http_New(&h, name, echoService, &seen, 0, 0)) << (name ? name : "null");
  }
  // In turn: no callback, nowhere to store the handle, and a non-zero fifth argument.
  EXPECT_EQ(6, Http_New(&h, "svc", nullptr, &seen, 0, 0));
  EXPECT_EQ(6, Http_New(nullptr, "svc", echoService, &seen, 0, 0));
  EXPECT_EQ(6, Http_New(&h, "svc", echoService, &seen, 1, 0));

  struct Setting {
    const char* name;
    const char* value;
  } badSettings[] = {
      {"KDH_PORT", "70000"}, {"KDH_PORT", "http"}, {"KDH_PORT", "-1"},
      {"KDH_BIND", "localhost:80"}, {"KDH_BIND", "10.0.0"}, {"KDH_THREADS", "0"},
      {"KDH_THREADS", "1000"}, {"KDH_TIMEOUT", "0"}, {"KDH_MAX_BODY", "5G"},
  };
  for (const Setting& s : badSettings) {
    SCOPED_TRACE(std::string(s.name) + "=" + s.value);
    // Lives for one round only, so each bad value is tried alone and is undone before the next.
    // Refusing it must also leave no listener running.
    EnvGuard bad{{s.name, s.value}};
    EXPECT_EQ(6, Http_New(&h, "svc", echoService, &seen, 0, 0));
    EXPECT_EQ(0u, Http_ListenerPort());
  }

  Service first("dup", echoService, &seen);
  ASSERT_EQ(0, first.status());
  // Prefixes are matched without regard to case, so "DUP" collides with the running "dup".
  EXPECT_EQ(6, Http_New(&h, "DUP", echoService, &seen, 0, 0));
  // A handle that was never given out yields 5, unlike the 6 returned for bad arguments.
  EXPECT_EQ(5, Http_PublishService(first.handle() + 1000, 0, 0, "t", 0, "p", 0));
  EXPECT_EQ(5, Http_Response(987654321, HTTP_STATUS_NORMAL, 0, nullptr));
  EXPECT_EQ(5, Http_Put(987654321, "x", 1));
  uint32_t e = 0, l = 0;
  EXPECT_EQ(5, Http_OpenEntity(987654321, &e, &l));
}

TEST(HttpListener, PortInUseIsReported) {
  EnvGuard env = freePort();
  // Hold a port with a socket of our own, then ask the listener for it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  // The port is left at 0, so the system picks a free one; getsockname then tells which, in
  // network byte order. The socket stays open and listening until the end of the test, so the port
  // is certain to be taken.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(fd, 1));
  socklen_t size = sizeof addr;
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size));
  std::string port = std::to_string(ntohs(addr.sin_port));
  // Overrides the port 0 set by freePort with the occupied one.
  EnvGuard fixed{{"KDH_PORT", port.c_str()}};
  Seen seen;
  uint32_t h = 0;
  // A valid setting that cannot be carried out gives 8, where a malformed one gives 6.
  EXPECT_EQ(8, Http_New(&h, "second", echoService, &seen, 0, 0));
  EXPECT_EQ(0u, Http_ListenerPort());
  close(fd);
}

}  // namespace
