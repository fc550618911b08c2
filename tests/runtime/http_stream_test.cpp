// Tests of streamed responses of the HTTP service layer (Http_Flush) against a real listener on
// 127.0.0.1: a flushed body arrives whole, chunked for HTTP/1.1 and close-delimited for
// HTTP/1.0; a request the worker filter names quick is answered whole from the listener's
// thread; a slow reader makes Http_Put wait instead of the layer buffering the body; a client
// that goes away makes Http_Put fail; a stop waits for a request that streams.
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "tests/support/http_chunked.h"
#include "tests/support/http_test_client.h"

using httptest::EnvGuard;
using httptest::RawClient;
using httptest::Service;
using httpchunked::unchunk;

namespace {

EnvGuard freePort() {
  return EnvGuard{{"KDH_PORT", "0"}, {"KDH_TIMEOUT", nullptr}, {"KDH_MAX_BODY", nullptr},
                  {"KDH_BIND", nullptr}, {"KDH_THREADS", nullptr}};
}

constexpr size_t kPiece = 64 * 1024;

// Piece i of a streamed body: its number, then letters, kPiece bytes in all.
std::string piece(int i) {
  std::string text = "<" + std::to_string(i) + ">";
  text.resize(kPiece, static_cast<char>('a' + i % 26));
  return text;
}

// What a streaming service did; filled by the callback, read by the test.
struct Stream {
  int pieces = 100;                     // pieces to put after the head
  std::chrono::milliseconds pause{0};   // between two pieces
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;   // the first flush went out
  bool finished = false;  // the callback returned
  int flushStatus = -1;
  int putFailure = 0;     // status of the first failing put, 0 when none failed
  int putsDone = 0;
};

int streamingService(HttpRequest* r) {
  Stream* s = static_cast<Stream*>(r->userData);
  Http_Response(r->handle, HTTP_STATUS_NORMAL, 0, nullptr);
  Http_CreateEntity(r->handle, HTTP_MEDIA_TEXT, 0);
  Http_Put(r->handle, "head;", 5);
  int flushed = Http_Flush(r->handle);
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->flushStatus = flushed;
    s->started = true;
  }
  s->cv.notify_all();
  int failure = 0, done = 0;
  for (int i = 0; i < s->pieces && failure == 0; i++) {
    if (s->pause.count() > 0) std::this_thread::sleep_for(s->pause);
    std::string text = piece(i);
    failure = Http_Put(r->handle, text.data(), text.size());
    if (failure == 0) done++;
  }
  std::lock_guard<std::mutex> g(s->mu);
  s->putFailure = failure;
  s->putsDone = done;
  s->finished = true;
  s->cv.notify_all();
  return 0;
}

bool waitFor(Stream* s, bool Stream::*flag) {
  std::unique_lock<std::mutex> lock(s->mu);
  return s->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s->*flag; });
}

std::string expectedBody(int pieces) {
  std::string body = "head;";
  for (int i = 0; i < pieces; i++) body += piece(i);
  return body;
}

TEST(HttpStream, FlushedBodyArrivesWholeChunkedOrCloseDelimited) {
  EnvGuard env = freePort();
  struct Case {
    const char* version;
    bool chunked;
  } cases[] = {{"HTTP/1.1", true}, {"HTTP/1.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Stream stream;
    stream.pieces = 40;
    Service s("stream", streamingService, &stream);
    ASSERT_EQ(0, s.status());
    RawClient raw;
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.sendText(std::string("GET /stream/ ") + c.version +
                             "\r\nHost: t\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string got = raw.readAll(std::chrono::seconds(30), &closed);
    EXPECT_TRUE(closed);
    size_t split = got.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, split) << got.substr(0, 200);
    std::string head = got.substr(0, split);
    std::string body = got.substr(split + 4);
    EXPECT_NE(std::string::npos, head.find(" 200 ")) << head;
    EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
    EXPECT_EQ(c.chunked, head.find("Transfer-Encoding: chunked") != std::string::npos) << head;
    EXPECT_EQ(expectedBody(stream.pieces), c.chunked ? unchunk(body) : body);
    ASSERT_TRUE(waitFor(&stream, &Stream::finished));
    EXPECT_EQ(0, stream.flushStatus);
    EXPECT_EQ(0, stream.putFailure);
  }
}

int flushOutOfOrder(HttpRequest* r) {
  int* seen = static_cast<int*>(r->userData);
  seen[0] = Http_Flush(r->handle);  // before the response's status: refused
  Http_Response(r->handle, HTTP_STATUS_NORMAL, 0, nullptr);
  Http_CreateEntity(r->handle, HTTP_MEDIA_TEXT, 0);
  seen[1] = Http_Flush(r->handle);  // nothing put yet: the headers go, the body stays open
  seen[2] = Http_Put(r->handle, "late", 4);
  return 0;
}

TEST(HttpStream, FlushIsRefusedBeforeTheResponseAndAnEmptyFlushOpensTheBody) {
  EnvGuard env = freePort();
  int seen[3] = {-1, -1, -1};
  Service s("order", flushOutOfOrder, seen);
  ASSERT_EQ(0, s.status());
  httptest::Reply r = httptest::get("/order/");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("late", r.body);
  EXPECT_EQ("chunked", r.header("transfer-encoding"));
  EXPECT_EQ(6, seen[0]);
  EXPECT_EQ(0, seen[1]);
  EXPECT_EQ(0, seen[2]);
  EXPECT_EQ(5, Http_Flush(987654321));  // no such request
}

// Requests under /quick/ are named quick: they run on the listener's thread.
bool quickOnListener(const HttpRequest* r) {
  return strncmp(Http_GetHeader(r, HTTP_HEADER_PATH_INFO), "/quick/", 7) != 0;
}

TEST(HttpStream, ARequestTheFilterNamesQuickIsAnsweredWholeFromTheListener) {
  EnvGuard env = freePort();
  Http_SetWorkerFilter(quickOnListener);
  struct Case {
    const char* service;
    bool chunked;
  } cases[] = {{"quick", false}, {"worker", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    Stream stream;
    stream.pieces = 3;
    Service s(c.service, streamingService, &stream);
    ASSERT_EQ(0, s.status());
    httptest::Reply r = httptest::get(std::string("/") + c.service + "/");
    EXPECT_EQ(expectedBody(3), r.body);
    EXPECT_EQ(c.chunked, r.header("transfer-encoding") == "chunked");
    EXPECT_EQ(c.chunked, r.header("content-length").empty());
    EXPECT_EQ(0, stream.flushStatus);
  }
  Http_SetWorkerFilter(nullptr);
}

TEST(HttpStream, SlowReaderMakesPutWaitInsteadOfBuffering) {
  EnvGuard env = freePort();
  Stream stream;
  stream.pieces = 120;  // 7.5 MiB, far more than the bound and the sockets' buffers
  Service s("slow", streamingService, &stream);
  ASSERT_EQ(0, s.status());
  RawClient raw;
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.sendText("GET /slow/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(waitFor(&stream, &Stream::started));
  // Nothing is read for a while: the service must be held back, not run to its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> g(stream.mu);
    EXPECT_FALSE(stream.finished) << "every piece was taken while the client read nothing";
  }
  bool closed = false;
  std::string got = raw.readAll(std::chrono::seconds(60), &closed);
  EXPECT_TRUE(closed);
  size_t split = got.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, split);
  EXPECT_EQ(expectedBody(stream.pieces), unchunk(got.substr(split + 4)));
  // At most the bound, or one piece put when the queue was empty.
  EXPECT_LE(Http_PendingPeak(), HTTP_STREAM_PENDING_BOUND + kPiece);
}

TEST(HttpStream, ClientThatGoesAwayMakesPutFail) {
  EnvGuard env = freePort();
  Stream stream;
  stream.pieces = 100000;  // 6 GiB: only a failing put ends it in time
  Service s("gone", streamingService, &stream);
  ASSERT_EQ(0, s.status());
  {
    RawClient raw;
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.sendText("GET /gone/ HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(waitFor(&stream, &Stream::started));
    bool closed = false;
    std::string some = raw.readAll(std::chrono::milliseconds(200), &closed);
    EXPECT_NE(std::string::npos, some.find("head;"));
  }  // the client closes mid-stream
  ASSERT_TRUE(waitFor(&stream, &Stream::finished));
  EXPECT_EQ(8, stream.putFailure);
  EXPECT_LT(stream.putsDone, stream.pieces);
  // The listener goes on serving.
  Stream next;
  next.pieces = 2;
  Service other("next", streamingService, &next);
  httptest::Reply r = httptest::get("/next/");
  EXPECT_EQ(expectedBody(2), r.body);
}

TEST(HttpStream, IdleClientIsTimedOutAndPutFails) {
  EnvGuard env = freePort();
  EnvGuard timeout{{"KDH_TIMEOUT", "1"}};
  Stream stream;
  stream.pieces = 100000;
  Service s("idle", streamingService, &stream);
  ASSERT_EQ(0, s.status());
  RawClient raw;  // connected, never reads
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.sendText("GET /idle/ HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(waitFor(&stream, &Stream::finished));
  EXPECT_EQ(8, stream.putFailure);
}

TEST(HttpStream, StopWaitsForAStreamingRequestWhichStillEndsWhole) {
  EnvGuard env = freePort();
  Stream stream;
  stream.pieces = 30;
  stream.pause = std::chrono::milliseconds(20);
  std::unique_ptr<Service> s(new Service("stop", streamingService, &stream));
  ASSERT_EQ(0, s->status());
  httptest::Reply reply;
  std::thread client([&] { reply = httptest::get("/stop/"); });
  ASSERT_TRUE(waitFor(&stream, &Stream::started));
  s->stop();  // deletes the last service and waits in Http_Listen for the running request
  {
    std::lock_guard<std::mutex> g(stream.mu);
    EXPECT_TRUE(stream.finished);
  }
  client.join();
  EXPECT_EQ(expectedBody(stream.pieces), reply.body);
  for (int i = 0; i < 200 && Http_ListenerPort() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0u, Http_ListenerPort());
}

}  // namespace
