// The HTTP service layer over libmicrohttpd: one listener for the process (a thread pool on
// the loopback address by default), the registry of services reached under /<name>/, the "/"
// listing, request bodies bounded by KDH_MAX_BODY, and the request-level Http_* operations.
// Service callbacks run on a worker pool of our own while their connection is suspended, or on
// the poll thread as the placement filter says (a trial run there moves to a worker at its
// first flush): a response is collected and sent when the callback returns, or, once
// Http_Flush was called on a worker, streamed (chunked) through a bounded queue that the
// listener's content reader drains. Each client address may hold KDH_MAX_PER_CLIENT
// connections, every request head must arrive within KDH_HEADER_TIMEOUT (httpwatch), the
// connections in all are bounded by the process's file limit (raised to its hard limit at
// start), and with KDH_TLS_CERT and KDH_TLS_KEY the listener speaks HTTPS (httptls).
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/base.h"
#include "platform/http/httptls.h"
#include "platform/http/httpwatch.h"
#include "platform/trace/trace.h"

namespace {

Trace_Anchor traceAnchor = TRACE_ANCHOR("http");

constexpr uint64_t kDefaultMaxBody = 16u * 1024 * 1024;
// The request body's length travels in 32-bit words (Http_OpenEntity).
constexpr uint64_t kLargestMaxBody = 0xFFFFFFFEu;
constexpr size_t kMaxServiceName = 64;
// libmicrohttpd's own poll threads do only the I/O; the callbacks run on KDH_THREADS workers.
constexpr unsigned kMaxPollThreads = 4;
// Bytes a streamed response asks of the reader at a time.
constexpr size_t kStreamBlock = 32 * 1024;

// --- Settings: read here only, when the listener starts ---

struct Settings {
  unsigned port = 8620;
  std::string bind = "127.0.0.1";
  unsigned threads = 8;
  uint64_t maxBody = kDefaultMaxBody;
  unsigned timeout = 30;
  unsigned maxPerClient = 64;  // 0: no limit
  unsigned headerTimeout = 10;
  std::string tlsCert;  // both empty: plain HTTP
  std::string tlsKey;
};

// One numeric setting within [low, high]; false (with a trace naming it) when it is not.
bool numberSetting(const char* name, uint64_t low, uint64_t high, uint64_t* value) {
  const char* text = Base_GetEnv(name, nullptr);
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v < low || v > high) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "%s=\"%s\" is not a number from %llu to %llu", name,
                 text, (unsigned long long)low, (unsigned long long)high);
    return false;
  }
  *value = v;
  return true;
}

int readSettings(Settings* s) {
  uint64_t port = s->port, threads = s->threads, maxBody = s->maxBody, timeout = s->timeout;
  uint64_t perClient = s->maxPerClient, headerTimeout = s->headerTimeout;
  bool ok = numberSetting("KDH_PORT", 0, 65535, &port);
  ok = numberSetting("KDH_THREADS", 1, 256, &threads) && ok;
  ok = numberSetting("KDH_MAX_BODY", 0, kLargestMaxBody, &maxBody) && ok;
  ok = numberSetting("KDH_TIMEOUT", 1, 86400, &timeout) && ok;
  ok = numberSetting("KDH_MAX_PER_CLIENT", 0, 1000000, &perClient) && ok;
  ok = numberSetting("KDH_HEADER_TIMEOUT", 1, 86400, &headerTimeout) && ok;
  s->tlsCert = Base_GetEnv("KDH_TLS_CERT", "");
  s->tlsKey = Base_GetEnv("KDH_TLS_KEY", "");
  if (s->tlsCert.empty() != s->tlsKey.empty()) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "KDH_TLS_CERT and KDH_TLS_KEY go together: set both (HTTPS) or neither (HTTP)");
    ok = false;
  }
  if (!ok) return 6;
  s->port = (unsigned)port;
  s->threads = (unsigned)threads;
  s->maxBody = maxBody;
  s->timeout = (unsigned)timeout;
  s->maxPerClient = (unsigned)perClient;
  s->headerTimeout = (unsigned)headerTimeout;
  s->bind = Base_GetEnv("KDH_BIND", "127.0.0.1");
  return 0;
}

// --- Services and requests ---

struct Service {
  uint32_t handle = 0;
  std::string name;  // lower-cased
  HttpServiceFn fn = nullptr;
  void* userData = nullptr;
  // Guarded by the listener's mutex:
  bool published = false;
  bool hasTitle = false;
  std::string title;
  std::string servicePoint;
  bool deleted = false;
  unsigned running = 0;  // requests of this service inside their callback
  unsigned listeners = 0;  // Http_Listen calls waiting for it
  uint64_t generation = 0;  // the listener that serves it
};

enum class Route { Pending, Listing, NotFound, Service, Root };

// Where a request stands between its body and its response. Guarded by Request::out.
enum class Phase {
  Reading,    // headers and body are coming in
  Running,    // the callback runs (on a worker); the connection is suspended
  Ready,      // the callback returned, or began to stream: the access handler queues the answer
  Queued      // a response was handed to libmicrohttpd
};

class WorkerPool;

// One request, from the URI callback until libmicrohttpd reports it completed and the worker
// that ran its callback has let go of it (shared ownership: the connection's slot, the
// worker and a streamed response each hold a reference).
struct Request {
  std::string uri;     // raw request target
  std::string query;   // raw text after '?'
  std::string path;    // decoded path
  std::string method;
  std::string client;
  std::string requestId;    // sent back as X-Request-Id; set when the request starts
  uint32_t version = 0x11;  // 0x10 * major + minor
  std::string body;
  uint64_t received = 0;  // body bytes received so far
  bool started = false;
  bool tooLarge = false;
  Route route = Route::Pending;
  std::shared_ptr<Service> service;
  MHD_Daemon* daemon = nullptr;  // the listener the request came to
  uint64_t id = 0;  // handle while the callback runs; 0 otherwise
  uint64_t generation = 0;  // the listener generation its callback is counted against

  // Guarded by `out` (the callback runs on a worker and may hand its writes to other threads;
  // the listener's threads read the response and the connection's state).
  std::mutex out;
  std::condition_variable drained;  // pending bytes were taken, or the connection ended
  MHD_Connection* connection = nullptr;  // null once libmicrohttpd reported it completed
  Phase phase = Phase::Reading;
  bool suspended = false;   // the connection is suspended and waits for a resume from us
  bool closed = false;      // the connection ended; writes fail from here on
  bool streaming = false;   // Http_Flush was called: puts go to `pending`
  bool finished = false;    // the callback returned
  bool inlineRun = false;   // the callback runs on the listener's thread: it cannot stream
  bool trial = false;       // a trial run on the poll thread: its first flush moves it
  bool moveAsked = false;   // that flush came: the run's answer is dropped, a worker reruns it
  bool responded = false;
  unsigned status = MHD_HTTP_OK;
  std::vector<std::pair<const char*, std::string>> headers;
  const char* contentType = "application/octet-stream";
  std::string* response = nullptr;  // body; owned until handed to libmicrohttpd
  std::string pending;      // streamed bytes not yet taken by the reader, from pendingPos
  size_t pendingPos = 0;
  int file = -1;          // Http_PutFile: the body's descriptor, owned until handed on
  uint64_t fileSize = 0;  // bytes of it sent from its start
  size_t readPos = 0;
  uint32_t options = 0;

  size_t pendingBytes() const { return pending.size() - pendingPos; }

  ~Request() {
    delete response;
    if (file >= 0) close(file);
  }
};

using RequestRef = std::shared_ptr<Request>;

// Resumes the connection when it waits for us. Called with r->out held; the caller resumes
// outside the lock when this returns true. Only a suspended connection is resumed, and a
// suspended connection is never completed, so the pointer is live then.
bool takeWake(Request* r) {
  if (!r->suspended) return false;
  r->suspended = false;
  return true;
}

// Suspends the connection until a worker resumes it. Called with r->out held, from the
// access handler or the content reader (the two places libmicrohttpd allows it).
void suspendLocked(Request* r) {
  r->suspended = true;
  MHD_suspend_connection(r->connection);
}

// The fixed set of threads that run service callbacks for one listener, and the number of
// the listener's poll threads (which bounds its trial runs).
class WorkerPool {
 public:
  WorkerPool(unsigned threads, unsigned pollThreads)
      : pollThreads(pollThreads), wanted_(threads) {}
  ~WorkerPool() { stop(); }

  // Starts the threads; false when none could be started.
  bool start() {
    try {
      for (unsigned i = 0; i < wanted_; i++) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;  // fewer threads than asked still serve
    }
    return true;
  }

  // Queues a request; false (nothing queued) when memory is short or the pool stops.
  bool submit(const RequestRef& r) {
    try {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return false;
      tasks_.push_back(r);
    } catch (const std::bad_alloc&) {
      return false;
    }
    cv_.notify_one();
    return true;
  }

  const unsigned pollThreads;

  // Whether the listener still takes new connections: a stop closes this gate first, and the
  // accept policy then drops each connection it would have taken.
  bool takesConnections() const { return takesConnections_.load(std::memory_order_acquire); }
  void refuseConnections() { takesConnections_.store(false, std::memory_order_release); }

  // Ends the threads once the queue is empty. Never called from one of them.
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void work();

  const unsigned wanted_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RequestRef> tasks_;  // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::atomic<bool> takesConnections_{true};
};

struct Stopping {
  MHD_Daemon* daemon;
  uint64_t generation;
  WorkerPool* pool;  // the listener's workers, ended after it has stopped; owned
  HttpHeadWatch* watch;  // its head deadlines, ended after it has stopped; owned
};

// Everything below is guarded by `mu`; `changed` is signalled when a service is deleted or a
// listener has stopped, and when a request ends that a stop waits for (the last of a
// listener a stopListener drains, the last of a deleted service an Http_Listen waits for).
struct Listener {
  std::mutex mu;
  std::condition_variable changed;
  std::map<uint32_t, std::shared_ptr<Service>> services;  // live services by handle
  std::map<uint32_t, std::shared_ptr<Service>> retired;   // deleted, not yet listened for
  uint32_t nextHandle = 1;
  MHD_Daemon* daemon = nullptr;  // the running listener
  WorkerPool* pool = nullptr;    // its workers; owned, handed to its Stopping entry at the end
  HttpHeadWatch* watch = nullptr;  // its head deadlines; owned as the pool is
  bool secure = false;           // it speaks HTTPS
  uint64_t generation = 0;       // counts listeners started
  Settings settings;
  std::unordered_map<uint64_t, Request*> live;  // requests inside their callback
  std::map<uint64_t, unsigned> running;         // requests inside their callback, by listener
  uint64_t nextRequest = 1;
  std::vector<Stopping> stopping;  // listeners whose last service went, being stopped
  unsigned drainWaits = 0;  // stopListener calls waiting for a listener's requests to end
};

// The handler of paths outside every service (Http_SetRootHandler), the body bytes sent, and
// the most bytes one streamed response held waiting for its client.
std::atomic<HttpServiceFn> rootHandler{nullptr};
// Http_SetPlacementFilter and Http_SetWorkerFilter; at most one of the two is set.
std::atomic<HttpPlacementFilter> placementFilter{nullptr};
std::atomic<HttpWorkerFilter> workerFilter{nullptr};
// Trial runs on poll threads now (HTTP_RUN_ON_LISTENER_IF_IDLE), over every listener.
std::atomic<unsigned> trialRuns{0};
std::atomic<uint64_t> bytesSent{0};
std::atomic<uint64_t> pendingPeak{0};

// Never destroyed: request threads and a pending stop may outlive static destructors.
Listener& listener() {
  static Listener* l = new Listener;
  return *l;
}

thread_local MHD_Daemon* tlsDaemon = nullptr;  // the listener this thread serves, if any
// Connections this poll thread holds (libmicrohttpd starts and closes each connection on the
// poll thread that accepted it); 0 on every other thread.
thread_local unsigned tlsConnections = 0;

std::string lower(const char* text, size_t n) {
  std::string s(text, n);
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

bool validName(const char* name) {
  size_t n = name ? strlen(name) : 0;
  if (n == 0 || n > kMaxServiceName) return false;
  bool alnum = false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)name[i];
    if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    alnum = alnum || isalnum(c);
  }
  return alnum;  // "." and ".." would read as path steps
}

void escapeHtml(std::string* out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&#39;"; break;
      default: *out += c;
    }
  }
}

struct StatusLine {
  HttpStatus status;
  unsigned code;
};
const StatusLine statusLines[] = {
    {HTTP_STATUS_NORMAL, MHD_HTTP_OK},
    {HTTP_STATUS_BAD_REQUEST, MHD_HTTP_BAD_REQUEST},
    {HTTP_STATUS_UNAUTHORIZED, MHD_HTTP_UNAUTHORIZED},
    {HTTP_STATUS_REQUEST_FAILED, MHD_HTTP_INTERNAL_SERVER_ERROR},
    {HTTP_STATUS_FORBIDDEN, MHD_HTTP_FORBIDDEN},
    {HTTP_STATUS_UNAVAILABLE, MHD_HTTP_SERVICE_UNAVAILABLE},
    {HTTP_STATUS_BAD_METHOD, MHD_HTTP_METHOD_NOT_ALLOWED},
    {HTTP_STATUS_NOT_FOUND, MHD_HTTP_NOT_FOUND},
    {HTTP_STATUS_MOVED, MHD_HTTP_MOVED_PERMANENTLY},
    {HTTP_STATUS_UNSUPPORTED_MEDIA, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE},
};

struct MediaName {
  HttpMediaType media;
  const char* type;
};
const MediaName mediaNames[] = {
    {HTTP_MEDIA_TEXT, "text/plain"},
    {HTTP_MEDIA_HTML, "text/html; charset=utf-8"},
    {HTTP_MEDIA_STYLESHEET, "text/css"},
    {HTTP_MEDIA_XML, "text/xml; charset=utf-8"},
    {HTTP_MEDIA_OTHER, "application/octet-stream"},
    {HTTP_MEDIA_PDF, "application/pdf"},
    {HTTP_MEDIA_METRICS, "text/plain; version=0.0.4; charset=utf-8"},
    {HTTP_MEDIA_JSON, "application/json"},
    {HTTP_MEDIA_JAVASCRIPT, "text/javascript; charset=utf-8"},
    {HTTP_MEDIA_SVG, "image/svg+xml"},
    {HTTP_MEDIA_PROBLEM_JSON, "application/problem+json"},
    {HTTP_MEDIA_EVENT_STREAM, "text/event-stream; charset=utf-8"},
};

struct HeaderName {
  HttpHeaderId id;
  const char* name;
};
const HeaderName responseHeaders[] = {
    {HTTP_HEADER_LAST_MODIFIED, MHD_HTTP_HEADER_LAST_MODIFIED},
    {HTTP_HEADER_CACHE_CONTROL, MHD_HTTP_HEADER_CACHE_CONTROL},
    {HTTP_HEADER_ALLOW, MHD_HTTP_HEADER_ALLOW},
    {HTTP_HEADER_LOCATION, MHD_HTTP_HEADER_LOCATION},
    {HTTP_HEADER_CONTENT_TYPE_OPTIONS, "X-Content-Type-Options"},
    {HTTP_HEADER_SECURITY_POLICY, MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY},
    {HTTP_HEADER_VARY, MHD_HTTP_HEADER_VARY},
    {HTTP_HEADER_WWW_AUTHENTICATE, MHD_HTTP_HEADER_WWW_AUTHENTICATE},
};

const char kRequestIdHeader[] = "X-Request-Id";

// True for an id a client may choose: 1 to HTTP_REQUEST_ID_MAX printable ASCII characters
// without blanks (it goes into trace lines, the audit trail and a response header).
bool acceptableRequestId(const char* id) {
  if (id == nullptr) return false;
  size_t n = 0;
  for (; id[n] != '\0'; n++) {
    unsigned char c = static_cast<unsigned char>(id[n]);
    if (n >= HTTP_REQUEST_ID_MAX || c <= 0x20 || c >= 0x7f) return false;
  }
  return n != 0;
}

// A new id: 16 hex digits of a counter mixed with a start-up random value, so that ids differ
// across restarts as well as within the process.
std::string newRequestId() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t x = seed + counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;  // splitmix64's finaliser: consecutive counters give unrelated-looking ids
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(x));
  return text;
}

void freeBody(void* cls) { delete static_cast<std::string*>(cls); }

// Queues `body` with `code` and the given type and headers; takes ownership of body.
MHD_Result queue(MHD_Connection* c, unsigned code, std::string* body, const char* type,
                 const std::vector<std::pair<const char*, std::string>>* headers,
                 bool close, const std::string& requestId) {
  MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), freeBody, body);
  if (resp == nullptr) {
    delete body;
    return MHD_NO;
  }
  bytesSent.fetch_add(body->size(), std::memory_order_relaxed);
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (!requestId.empty()) MHD_add_response_header(resp, kRequestIdHeader, requestId.c_str());
  if (headers) {
    for (const auto& h : *headers) MHD_add_response_header(resp, h.first, h.second.c_str());
  }
  if (close) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result r = MHD_queue_response(c, code, resp);
  MHD_destroy_response(resp);
  return r;
}

MHD_Result queuePage(MHD_Connection* c, unsigned code, const char* title, bool close,
                     const std::string& requestId) {
  std::string* body = new (std::nothrow) std::string;
  if (body == nullptr) return MHD_NO;
  try {
    *body = std::string("<HTML><HEAD><TITLE>") + title + "</TITLE></HEAD><BODY><H3>" + title +
            "</H3></BODY></HTML>";
  } catch (const std::bad_alloc&) {
    delete body;
    return MHD_NO;
  }
  return queue(c, code, body, "text/html", nullptr, close, requestId);
}

MHD_Result queueListing(MHD_Connection* c, const std::string& requestId) {
  std::unique_ptr<std::string> body(new (std::nothrow) std::string);
  if (!body) return MHD_NO;
  try {
    *body = "<HTML><HEAD><TITLE>Services</TITLE></HEAD><BODY><H3>Services</H3>\n<TABLE>"
            "<TR><TH>Service</TH><TH>Service point</TH><TH>Title</TH></TR>\n";
    Listener& l = listener();
    std::lock_guard<std::mutex> g(l.mu);
    for (const auto& entry : l.services) {
      const Service& s = *entry.second;
      if (!s.published || s.deleted) continue;
      *body += "<TR><TD><A HREF=\"/";
      escapeHtml(body.get(), s.name);
      *body += "/\">";
      escapeHtml(body.get(), s.name);
      *body += "</A></TD><TD>";
      escapeHtml(body.get(), s.servicePoint);
      *body += "</TD><TD>";
      if (s.hasTitle) escapeHtml(body.get(), s.title);
      *body += "</TD></TR>\n";
    }
    *body += "</TABLE></BODY></HTML>";
  } catch (const std::bad_alloc&) {
    return MHD_NO;
  }
  return queue(c, MHD_HTTP_OK, body.release(), "text/html", nullptr, false, requestId);
}

std::string clientText(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return std::string();
  char text[INET6_ADDRSTRLEN + 16] = "";
  char addr[INET6_ADDRSTRLEN] = "";
  if (info->client_addr->sa_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
    snprintf(text, sizeof text, "%s:%u", addr, (unsigned)ntohs(in->sin_port));
  } else if (info->client_addr->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
    snprintf(text, sizeof text, "[%s]:%u", addr, (unsigned)ntohs(in6->sin6_port));
  }
  return text;
}

uint32_t methodCode(const std::string& m) {
  static const struct {
    const char* name;
    uint32_t code;
  } codes[] = {{"GET", HTTP_METHOD_GET},       {"HEAD", HTTP_METHOD_HEAD},
               {"POST", HTTP_METHOD_POST},     {"PUT", HTTP_METHOD_PUT},
               {"DELETE", HTTP_METHOD_DELETE}, {nullptr, 0}};
  for (int i = 0; codes[i].name; i++) {
    if (m == codes[i].name) return codes[i].code;
  }
  return HTTP_METHOD_OTHER;
}

// Finds the service the first path segment names (case-insensitive).
void route(Request* r) {
  const std::string& p = r->path;
  if (p.empty() || p == "/") {
    r->route = Route::Listing;
    return;
  }
  size_t start = p[0] == '/' ? 1 : 0;
  size_t end = p.find('/', start);
  std::string name = lower(p.data() + start, (end == std::string::npos ? p.size() : end) - start);
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  for (const auto& entry : l.services) {
    if (!entry.second->deleted && entry.second->name == name) {
      r->service = entry.second;
      r->route = Route::Service;
      return;
    }
  }
  r->route = rootHandler.load() != nullptr ? Route::Root : Route::NotFound;
}

// Adds the response's type, extra headers and, without keep-alive, "Connection: close".
void addHeaders(MHD_Response* resp, const Request* r) {
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r->contentType);
  if (!r->requestId.empty()) MHD_add_response_header(resp, kRequestIdHeader, r->requestId.c_str());
  for (const auto& h : r->headers) MHD_add_response_header(resp, h.first, h.second.c_str());
  if ((r->options & HTTP_OPTION_KEEP_ALIVE) == 0)
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
}

// Queues the body put as a file: libmicrohttpd sends it from the descriptor (with sendfile
// where it can) and closes it with the response. Called with r->out held.
MHD_Result queueFile(Request* r) {
  MHD_Response* resp = MHD_create_response_from_fd64(r->fileSize, r->file);
  if (resp == nullptr) return MHD_NO;  // the request keeps the descriptor and closes it
  r->file = -1;
  bytesSent.fetch_add(r->fileSize, std::memory_order_relaxed);
  addHeaders(resp, r);
  MHD_Result result = MHD_queue_response(r->connection, r->status, resp);
  MHD_destroy_response(resp);
  return result;
}

// Queues what the returned callback answered: the collected body, its file, or an error page
// when it answered nothing. Called with r->out held.
MHD_Result queueCollected(Request* r) {
  if (!r->service && !r->responded) {
    return queuePage(r->connection, MHD_HTTP_NOT_FOUND, "Not Found", false, r->requestId);
  }
  if (!r->responded) {
    return queuePage(r->connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error",
                     true, r->requestId);
  }
  if (r->file >= 0) return queueFile(r);
  std::string* body = r->response ? r->response : new (std::nothrow) std::string;
  r->response = nullptr;
  if (body == nullptr) return MHD_NO;
  return queue(r->connection, r->status, body, r->contentType, &r->headers,
               (r->options & HTTP_OPTION_KEEP_ALIVE) == 0, r->requestId);
}

// Content reader of a streamed response: copies out what the callback has put. With nothing
// waiting while the callback still runs, the connection is suspended until the next put (or
// the callback's return) resumes it.
ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
  Request* r = static_cast<RequestRef*>(cls)->get();
  std::lock_guard<std::mutex> g(r->out);
  size_t n = r->pendingBytes();
  if (n != 0) {
    if (n > max) n = max;
    memcpy(buf, r->pending.data() + r->pendingPos, n);
    r->pendingPos += n;
    if (r->pendingPos == r->pending.size()) {
      r->pending.clear();
      r->pendingPos = 0;
    }
    bytesSent.fetch_add(n, std::memory_order_relaxed);
    r->drained.notify_all();
    return (ssize_t)n;
  }
  if (r->finished) return MHD_CONTENT_READER_END_OF_STREAM;
  if (r->closed || r->connection == nullptr) return MHD_CONTENT_READER_END_WITH_ERROR;
  suspendLocked(r);
  return 0;
}

void freeStream(void* cls) { delete static_cast<RequestRef*>(cls); }

// Queues the streamed response (length open: chunked for HTTP/1.1, ended by closing the
// connection for HTTP/1.0). The reader takes the lock, so it is not held here.
MHD_Result queueStream(const RequestRef& ref) {
  Request* r = ref.get();
  RequestRef* holder = new (std::nothrow) RequestRef(ref);
  if (holder == nullptr) return MHD_NO;
  MHD_Response* resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                         readStream, holder, freeStream);
  if (resp == nullptr) {
    delete holder;
    return MHD_NO;
  }
  unsigned status;
  MHD_Connection* c;
  {
    std::lock_guard<std::mutex> g(r->out);
    addHeaders(resp, r);
    status = r->status;
    c = r->connection;
  }
  MHD_Result result = MHD_queue_response(c, status, resp);
  MHD_destroy_response(resp);
  return result;
}

// Counts a request's callback against its service and the listener (whose stops wait for
// it) and makes its handle live. False when its service was deleted meanwhile.
bool beginCallback(Request* r) {
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  if (r->service && r->service->deleted) return false;
  if (r->service) r->service->running++;
  r->generation = r->service ? r->service->generation : l.generation;
  l.running[r->generation]++;
  r->id = l.nextRequest++;
  l.live[r->id] = r;
  return true;
}

// The record a callback (or the placement filter) gets for the request.
HttpRequest recordOf(Request* r) {
  HttpRequest record = {};
  record.handle = r->id;
  record.headers = r;
  record.code = methodCode(r->method);
  record.version = r->version;
  record.path = r->path.c_str();
  record.pathLength = (uint32_t)r->path.size();
  record.entityType = r->body.empty() ? HTTP_ENTITY_NONE : HTTP_ENTITY_BODY;
  record.userData = r->service ? r->service->userData : nullptr;
  return record;
}

// Runs the service callback (or the root handler) with the request's record.
void runCallback(Request* r) {
  std::shared_ptr<Service> svc = r->service;
  HttpServiceFn fn = svc ? svc->fn : rootHandler.load();
  HttpRequest record = recordOf(r);
  int rc = 8;
  if (fn != nullptr) {
    try {
      rc = fn(&record);
    } catch (...) {
      rc = 8;  // a throw must not cross into the library's C frames
    }
  }
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_STATE, "service %s answered %s with status %d",
                 svc ? svc->name.c_str() : "/", r->path.c_str(), rc);
  }
}

// After the callback: its answer is marked ready and the connection resumed (before the
// count drops, so that a stop never meets a connection suspended by a callback), then the
// handle dies.
void endCallback(Request* r) {
  MHD_Connection* wake = nullptr;
  {
    std::lock_guard<std::mutex> g(r->out);
    r->finished = true;
    if (!r->streaming && r->phase == Phase::Running) r->phase = Phase::Ready;
    if (takeWake(r)) wake = r->connection;
  }
  if (wake != nullptr) MHD_resume_connection(wake);
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  l.live.erase(r->id);
  r->id = 0;
  if (r->service) r->service->running--;
  bool listenerIdle = --l.running[r->generation] == 0;
  if (listenerIdle) l.running.erase(r->generation);
  // Only a stop that waits is woken: a stopListener draining the listener, once no request of
  // it runs, or an Http_Listen for a deleted service, once that is idle. The service threads
  // wait in Http_Listen all the time, so waking them whenever the listener fell idle (after
  // every request of a lone client) cost each of them a context switch per answer.
  bool drained = listenerIdle && l.drainWaits != 0;
  bool listened = r->service && r->service->deleted && r->service->running == 0 &&
                  r->service->listeners != 0;
  if (drained || listened) l.changed.notify_all();
}

void WorkerPool::work() {
  for (;;) {
    RequestRef r;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      r = std::move(tasks_.front());
      tasks_.pop_front();
    }
    tlsDaemon = r->daemon;  // a stop of this listener must not wait for this thread
    runCallback(r.get());
    endCallback(r.get());
  }
}

// Where the filter places the request (a worker without a filter).
HttpPlacement placementOf(const HttpRequest* record) {
  if (HttpPlacementFilter place = placementFilter.load()) return place(record);
  if (HttpWorkerFilter filter = workerFilter.load()) {
    return filter(record) ? HTTP_RUN_ON_WORKER : HTTP_RUN_ON_LISTENER;
  }
  return HTTP_RUN_ON_WORKER;
}

// Takes a place for a trial run on this poll thread: only while it holds no connection but
// the request's own (no other client can wait behind the run) and another poll thread is
// left that runs no trial (the listener keeps accepting and serving the rest).
bool claimTrial(unsigned pollThreads) {
  if (pollThreads < 2 || tlsConnections != 1) return false;
  unsigned running = trialRuns.load();
  do {
    if (running + 1 >= pollThreads) return false;
  } while (!trialRuns.compare_exchange_weak(running, running + 1));
  return true;
}

// Forgets what a trial run answered, so that its rerun starts as the request did. Called with
// r->out held.
void dropAnswer(Request* r) {
  r->responded = false;
  r->status = MHD_HTTP_OK;
  r->headers.clear();
  r->contentType = "application/octet-stream";
  delete r->response;
  r->response = nullptr;
  if (r->file >= 0) close(r->file);
  r->file = -1;
  r->fileSize = 0;
  r->readPos = 0;
  r->options = 0;
  r->trial = false;
  r->moveAsked = false;
}

// Hands a request whose body is complete to the workers, with its connection suspended
// until its answer is ready, or runs its callback here where the filter places it so. A
// trial run that must move is handed to the workers then. Without a worker the callback runs
// here (and does not stream).
MHD_Result startCallback(WorkerPool* pool, const RequestRef& ref) {
  Request* r = ref.get();
  if (!beginCallback(r)) {
    return queuePage(r->connection, MHD_HTTP_NOT_FOUND, "Not Found", false, r->requestId);
  }
  // A request the filter places here is answered here: the hop to a worker and back would
  // cost more than its callback.
  HttpRequest record = recordOf(r);
  HttpPlacement place = placementOf(&record);
  bool trial = place == HTTP_RUN_ON_LISTENER_IF_IDLE && pool != nullptr &&
               claimTrial(pool->pollThreads);
  bool toWorker =
      place == HTTP_RUN_ON_WORKER || (place == HTTP_RUN_ON_LISTENER_IF_IDLE && !trial);
  {
    std::lock_guard<std::mutex> g(r->out);
    r->phase = Phase::Running;
    if (toWorker && pool != nullptr && pool->submit(ref)) {
      suspendLocked(r);
      return MHD_YES;
    }
    r->inlineRun = true;
    r->trial = trial;
  }
  if (toWorker) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "no worker for %s: its callback runs on the listener",
                 r->path.c_str());
  }
  runCallback(r);
  if (trial) {
    trialRuns.fetch_sub(1);
    std::unique_lock<std::mutex> lock(r->out);
    bool moved = r->moveAsked;
    r->trial = false;
    if (moved) {
      dropAnswer(r);
      r->inlineRun = false;
      if (pool->submit(ref)) {
        suspendLocked(r);
        return MHD_YES;
      }
      r->inlineRun = true;
      lock.unlock();
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "no worker for %s: its callback runs again on the listener", r->path.c_str());
      runCallback(r);
    }
  }
  endCallback(r);
  std::lock_guard<std::mutex> g(r->out);
  r->phase = Phase::Queued;
  return queueCollected(r);
}

// The answer of a callback that resumed its connection: the collected body, or the stream.
MHD_Result queueReady(const RequestRef& ref) {
  Request* r = ref.get();
  {
    std::lock_guard<std::mutex> g(r->out);
    if (r->phase != Phase::Ready) return MHD_YES;  // not ours to answer yet
    r->phase = Phase::Queued;
    if (!r->streaming) return queueCollected(r);
  }
  return queueStream(ref);
}

void* onUri(void*, const char* uri, MHD_Connection* c) {
  RequestRef* holder = nullptr;
  try {
    holder = new RequestRef(std::make_shared<Request>());
    Request* r = holder->get();
    r->uri = uri ? uri : "";
    size_t q = r->uri.find('?');
    if (q != std::string::npos) r->query = r->uri.substr(q + 1);
    r->client = clientText(c);
    r->connection = c;
  } catch (const std::bad_alloc&) {
    delete holder;
    return nullptr;
  }
  return holder;
}

// Counts the connections of the poll thread that accepted them (claimTrial), and hands each
// to the head watch (its record is the connection's context) until it closes.
// Takes a new connection only while the listener is not stopping.
MHD_Result onAcceptPolicy(void* cls, const sockaddr*, socklen_t) {
  return static_cast<WorkerPool*>(cls)->takesConnections() ? MHD_YES : MHD_NO;
}

void onConnection(void* cls, MHD_Connection* c, void** context,
                  MHD_ConnectionNotificationCode code) {
  HttpHeadWatch* watch = static_cast<HttpHeadWatch*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    tlsConnections++;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    *context = info != nullptr ? watch->add(info->connect_fd) : nullptr;
  } else {
    if (tlsConnections != 0) tlsConnections--;
    watch->remove(static_cast<HttpWatchedConnection*>(*context));  // before the socket closes
    *context = nullptr;
  }
}

// The head watch's record of the connection (null when it goes unwatched).
HttpWatchedConnection* watchedOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<HttpWatchedConnection*>(info->socket_context) : nullptr;
}

// The connection is done with the request: a worker that still writes to it gets an error,
// and the connection's next head is due.
void onCompleted(void*, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
  HttpHeadWatch::answered(watchedOf(c));
  RequestRef* holder = static_cast<RequestRef*>(*reqCls);
  *reqCls = nullptr;
  if (holder == nullptr) return;
  {
    Request* r = holder->get();
    std::lock_guard<std::mutex> g(r->out);
    r->closed = true;
    r->connection = nullptr;
    r->drained.notify_all();
  }
  delete holder;
}

MHD_Result onAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                    const char* version, const char* upload, size_t* uploadSize,
                    void** reqCls) {
  RequestRef* holder = static_cast<RequestRef*>(*reqCls);
  if (holder == nullptr) return MHD_NO;  // no memory for the request: drop the connection
  Request* r = holder->get();
  if (tlsDaemon == nullptr) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
    if (info) tlsDaemon = info->daemon;
  }
  const uint64_t maxBody = listener().settings.maxBody;
  try {
    if (!r->started) {
      r->started = true;
      HttpHeadWatch::headArrived(watchedOf(c));  // the first call comes with the whole head
      r->daemon = tlsDaemon;
      r->path = url ? url : "";
      r->method = method ? method : "";
      if (version && strncmp(version, "HTTP/", 5) == 0 && isdigit((unsigned char)version[5]) &&
          version[6] == '.' && isdigit((unsigned char)version[7])) {
        r->version = (uint32_t)(0x10 * (version[5] - '0') + (version[7] - '0'));
      }
      const char* clientId = MHD_lookup_connection_value(c, MHD_HEADER_KIND, kRequestIdHeader);
      r->requestId = acceptableRequestId(clientId) ? std::string(clientId) : newRequestId();
      const char* length =
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && strtoull(length, nullptr, 10) > maxBody) {
        // Answered before a byte of the body is read; the connection is closed after it.
        r->tooLarge = true;
        return queuePage(c, MHD_HTTP_CONTENT_TOO_LARGE, "Request Entity Too Large", true,
                         r->requestId);
      }
      route(r);
      return MHD_YES;  // the body, if any, comes in the next calls
    }
    if (*uploadSize != 0) {
      r->received += *uploadSize;
      if (r->tooLarge || r->received > maxBody) {
        // A chunked body past the limit: the connection is dropped without reading further.
        Trace_Printf(&traceAnchor, TRACE_ERROR, "request body for %s exceeds %llu bytes",
                     r->path.c_str(), (unsigned long long)maxBody);
        r->tooLarge = true;
        return MHD_NO;
      }
      if (r->route == Route::Service) r->body.append(upload, *uploadSize);  // others ignore it
      *uploadSize = 0;
      return MHD_YES;
    }
    Phase phase;
    {
      std::lock_guard<std::mutex> g(r->out);
      phase = r->phase;
    }
    if (phase != Phase::Reading) return queueReady(*holder);  // resumed by the worker
    switch (r->route) {
      case Route::Listing: return queueListing(c, r->requestId);
      case Route::Service:
      case Route::Root: {
        HttpServiceFn fn = r->service ? r->service->fn : rootHandler.load();
        if (fn == nullptr) return queuePage(c, MHD_HTTP_NOT_FOUND, "Not Found", false, r->requestId);
        return startCallback(static_cast<WorkerPool*>(cls), *holder);
      }
      default: return queuePage(c, MHD_HTTP_NOT_FOUND, "Not Found", false, r->requestId);
    }
  } catch (const std::bad_alloc&) {
    return MHD_NO;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the path in place. An encoded NUL stays as the text "%00": decoded, it
// would silently cut the path short.
size_t onUnescape(void*, MHD_Connection*, char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; in++) {
    int hi = in[0] == '%' ? hexValue(in[1]) : -1;
    int lo = hi >= 0 ? hexValue(in[2]) : -1;
    if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
      *out++ = (char)(hi * 16 + lo);
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return (size_t)(out - text);
}

// The listener's own messages, as trace errors. A message that comes again and again (one
// per connection refused at a limit, under an attack thousands a second) is written once a
// second with the number of its repeats in that second, so the trace never floods.
void onLog(void*, const char* format, va_list ap) {
  struct Repeats {
    std::chrono::steady_clock::time_point since;
    unsigned more = 0;  // written since `since` and left out
  };
  static std::mutex mu;
  static std::map<const char*, Repeats>* seen = new std::map<const char*, Repeats>;
  auto now = std::chrono::steady_clock::now();
  unsigned more = 0;
  {
    std::lock_guard<std::mutex> g(mu);
    try {
      Repeats& r = (*seen)[format];  // the listener's formats are its constant texts
      if (r.since.time_since_epoch().count() != 0 && now - r.since < std::chrono::seconds(1)) {
        r.more++;
        return;
      }
      more = r.more;
      r.since = now;
      r.more = 0;
    } catch (const std::bad_alloc&) {
      // unthrottled then
    }
  }
  char line[512];
  vsnprintf(line, sizeof line, format, ap);
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (more != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "listener: %s (and %u more like it before)", line,
                 more);
  } else {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "listener: %s", line);
  }
}

unsigned portOf(MHD_Daemon* d) {
  const MHD_DaemonInfo* info = d ? MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
  return info ? info->port : 0;
}

// Starts the listener with the current settings. Called under the listener's mutex.
// Request threads allocate and free a request's buffers (rows, answer bodies) over and over;
// by default the allocator hands the freed top of each thread's heap back to the system after
// every request and faults the pages in again for the next one. Keeping up to 8 MiB free per
// heap (and taking buffers below 1 MiB from the heap) avoids that. Left alone when the
// allocator's own environment settings are given.
void keepRequestMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (getenv("MALLOC_TRIM_THRESHOLD_") || getenv("MALLOC_MMAP_THRESHOLD_") ||
        getenv("GLIBC_TUNABLES"))
      return;
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
  });
}

// Files a Linux process may open when its hard limit reads as unlimited.
constexpr rlim_t kFilesWhenUnlimited = 1 << 20;

// Raises the soft limit of open files to the hard limit, where it is lower, and returns how
// many connections the listener may hold: the files of the limit less those the process needs
// besides (hub files, logs, exports, the hubs' and mail connections, the listener's and the
// workers' own descriptors). *files is the soft limit in force.
unsigned connectionLimit(unsigned threads, rlim_t* files) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    rl.rlim_cur = rl.rlim_max = 1024;
  }
  rlim_t hard = rl.rlim_max == RLIM_INFINITY ? kFilesWhenUnlimited : rl.rlim_max;
  if (rl.rlim_cur == RLIM_INFINITY) rl.rlim_cur = hard;
  if (rl.rlim_cur < hard) {
    rlimit raised = rl;
    raised.rlim_cur = hard;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      rl.rlim_cur = hard;
    } else {
      Trace_Printf(&traceAnchor, TRACE_STATE, "the open files limit stays at %llu: %s",
                   (unsigned long long)rl.rlim_cur, strerror(errno));
    }
  }
  *files = rl.rlim_cur;
  rlim_t reserve = std::min<rlim_t>(rl.rlim_cur / 2, 256 + 4 * (rlim_t)threads);
  rlim_t limit = rl.rlim_cur - reserve;
  return (unsigned)std::max<rlim_t>(1, std::min<rlim_t>(limit, 0x7FFFFFFF));
}

// Reads and checks the certificate pair when the settings name one. 0, or 6 (traced).
int loadTls(const Settings& s, HttpTlsPair* pair) {
  if (s.tlsCert.empty()) return 0;
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "KDH_TLS_CERT is set but this libmicrohttpd is built without TLS: install "
                 "one built with GnuTLS, or unset KDH_TLS_CERT and KDH_TLS_KEY");
    return 6;
  }
  std::string problem;
  if (pair->load("KDH_TLS_CERT", s.tlsCert, "KDH_TLS_KEY", s.tlsKey, &problem) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "cannot serve HTTPS: %s", problem.c_str());
    return 6;
  }
  return 0;
}

int startDaemon(Listener& l) {
  Settings s;
  int rc = readSettings(&s);
  if (rc != 0) return rc;
  HttpTlsPair tls;
  rc = loadTls(s, &tls);
  if (rc != 0) return rc;
  keepRequestMemory();
  sockaddr_storage addr = {};
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&addr);
  sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, s.bind.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)s.port);
  } else if (inet_pton(AF_INET6, s.bind.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((uint16_t)s.port);
    flags |= MHD_USE_IPv6;
  } else {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "KDH_BIND=\"%s\" is not an IPv4 or IPv6 address",
                 s.bind.c_str());
    return 6;
  }
  l.settings = s;
  unsigned pollThreads = s.threads < kMaxPollThreads ? s.threads : kMaxPollThreads;
  std::unique_ptr<WorkerPool> pool(new (std::nothrow) WorkerPool(s.threads, pollThreads));
  if (pool == nullptr) return 7;
  if (!pool->start()) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "no thread for the listener's workers");
    return 8;
  }
  std::unique_ptr<HttpHeadWatch> watch(new (std::nothrow)
                                           HttpHeadWatch(s.headerTimeout, s.timeout));
  if (watch == nullptr) return 7;
  if (!watch->start()) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "no thread for the listener's head watch");
    return 8;
  }
  rlim_t files = 0;
  unsigned connections = connectionLimit(s.threads, &files);
  // The options that depend on the settings; libmicrohttpd copies what it keeps of them.
  MHD_OptionItem optional[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.cert())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.key())},
      {MHD_OPTION_END, 0, nullptr},
  };
  if (!s.tlsCert.empty()) flags |= MHD_USE_TLS;
  MHD_OptionItem* extra = s.tlsCert.empty() ? &optional[2] : &optional[0];
  MHD_Daemon* d = MHD_start_daemon(
      flags, (uint16_t)s.port, onAcceptPolicy, pool.get(), onAccess, pool.get(),
      MHD_OPTION_EXTERNAL_LOGGER, onLog, nullptr,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_THREAD_POOL_SIZE, pollThreads > 1 ? pollThreads : 0u,
      MHD_OPTION_CONNECTION_TIMEOUT, s.timeout,
      MHD_OPTION_CONNECTION_LIMIT, connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.maxPerClient,
      MHD_OPTION_URI_LOG_CALLBACK, onUri, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, onConnection, watch.get(),
      MHD_OPTION_ARRAY, extra,
      MHD_OPTION_UNESCAPE_CALLBACK, onUnescape, nullptr,
      MHD_OPTION_END);
  if (d == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "cannot listen on %s port %u", s.bind.c_str(),
                 s.port);
    return 8;
  }
  l.daemon = d;
  l.pool = pool.release();
  l.watch = watch.release();
  l.secure = !s.tlsCert.empty();
  l.generation++;
  char perClient[32] = "no limit";
  if (s.maxPerClient != 0) snprintf(perClient, sizeof perClient, "%u", s.maxPerClient);
  Trace_Printf(&traceAnchor, TRACE_STATE,
               "listening (%s) on %s port %u with %u request threads and %u poll threads; at "
               "most %u connections (open files limit %llu), %s per client; request heads "
               "within %u s",
               l.secure ? "HTTPS" : "HTTP", s.bind.c_str(), portOf(d), s.threads, pollThreads,
               connections, (unsigned long long)files, perClient, s.headerTimeout);
  return 0;
}

// Stops a listener whose services are gone: no new connection is taken, the requests still
// inside their callback finish and their answers get a moment to leave, then the threads end.
void stopListener(MHD_Daemon* d, uint64_t generation, WorkerPool* pool, HttpHeadWatch* watch) {
  Listener& l = listener();
  // No new connection is taken from here on. MHD_quiesce_daemon would do it by taking the
  // listening socket out of every poll thread's epoll set, racing with a thread that takes it
  // out itself at its connection limit (libmicrohttpd then aborts the process); the accept
  // policy drops new connections instead, and the port stays held until the daemon stops.
  pool->refuseConnections();
  {
    std::unique_lock<std::mutex> lock(l.mu);
    l.drainWaits++;
    l.changed.wait(lock, [&] { return l.running.count(generation) == 0; });
    l.drainWaits--;
  }
  for (int i = 0; i < 100; i++) {  // at most a second for the last answers to be sent
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (info == nullptr || info->num_connections == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Every callback has returned, so no connection waits for a worker's resume.
  MHD_stop_daemon(d);
  delete pool;  // its threads are idle: the callbacks have returned
  delete watch;  // every connection has closed
  std::lock_guard<std::mutex> g(l.mu);
  for (size_t i = 0; i < l.stopping.size(); i++) {
    if (l.stopping[i].daemon == d) {
      l.stopping.erase(l.stopping.begin() + (long)i);
      break;
    }
  }
  l.changed.notify_all();
  Trace_Printf(&traceAnchor, TRACE_STATE, "listener stopped");
}

// Called under the listener's mutex when its last service has gone. The stop runs on a
// thread of its own so that Http_Delete never waits (it may be called from a request).
void stopDaemon(Listener& l, std::unique_lock<std::mutex>& lock) {
  MHD_Daemon* d = l.daemon;
  if (d == nullptr) return;
  WorkerPool* pool = l.pool;
  HttpHeadWatch* watch = l.watch;
  l.daemon = nullptr;
  l.pool = nullptr;
  l.watch = nullptr;
  uint64_t generation = l.generation;
  l.stopping.push_back({d, generation, pool, watch});
  try {
    std::thread([d, generation, pool, watch] { stopListener(d, generation, pool, watch); })
        .detach();
  } catch (const std::system_error&) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "no thread to stop the listener: stopping it here");
    if (tlsDaemon != d) {
      lock.unlock();
      stopListener(d, generation, pool, watch);
      lock.lock();
    }
  }
}

// The live request for a handle; its output lock is taken by the caller.
Request* findRequest(uint64_t handle) {
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  auto it = l.live.find(handle);
  return it == l.live.end() ? nullptr : it->second;
}

}  // namespace

int Http_New(uint32_t* handle, const char* name, HttpServiceFn service, void* userData,
             int reserved1, int reserved2) {
  if (handle == nullptr || service == nullptr || !validName(name) || reserved1 != 0 ||
      reserved2 != 0) {
    return 6;
  }
  try {
    std::shared_ptr<Service> svc = std::make_shared<Service>();
    svc->name = lower(name, strlen(name));
    svc->fn = service;
    svc->userData = userData;
    Listener& l = listener();
    std::unique_lock<std::mutex> lock(l.mu);
    for (const auto& entry : l.services) {
      if (entry.second->name == svc->name) return 6;
    }
    if (l.daemon == nullptr) {
      // A listener still stopping holds the port: wait for it, unless this thread is one of
      // its own (it would wait for itself).
      for (const Stopping& st : l.stopping) {
        if (st.daemon == tlsDaemon) return 8;
      }
      l.changed.wait(lock, [&] { return l.stopping.empty() || l.daemon != nullptr; });
      if (l.daemon == nullptr) {
        int rc = startDaemon(l);
        if (rc != 0) return rc;
      }
    }
    for (const auto& entry : l.services) {
      if (entry.second->name == svc->name) return 6;
    }
    svc->generation = l.generation;
    svc->handle = l.nextHandle++;
    if (l.nextHandle == 0) l.nextHandle = 1;
    l.services[svc->handle] = svc;
    *handle = svc->handle;
    Trace_Printf(&traceAnchor, TRACE_STATE, "service %s created, handle %u", svc->name.c_str(),
                 svc->handle);
    return 0;
  } catch (const std::bad_alloc&) {
    return 7;
  } catch (const std::system_error&) {
    return 8;
  }
}

int Http_PublishService(uint32_t handle, int, int, const char* title, int,
                        const char* servicePoint, int) {
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  auto it = l.services.find(handle);
  if (it == l.services.end()) return 5;
  try {
    Service& s = *it->second;
    s.hasTitle = title != nullptr;
    s.title = title ? title : "";
    s.servicePoint = servicePoint ? servicePoint : "";
    s.published = true;
  } catch (const std::bad_alloc&) {
    return 7;
  }
  Trace_Printf(&traceAnchor, TRACE_STATE, "service %s published as %s",
               it->second->name.c_str(), servicePoint ? servicePoint : "");
  return 0;
}

int Http_Listen(uint32_t handle, int) {
  Listener& l = listener();
  std::unique_lock<std::mutex> lock(l.mu);
  std::shared_ptr<Service> svc;
  auto it = l.services.find(handle);
  if (it != l.services.end()) {
    svc = it->second;
  } else {
    auto gone = l.retired.find(handle);  // deleted before anyone listened
    if (gone == l.retired.end()) return 5;
    svc = gone->second;
  }
  // Returns once the service is gone and idle, and, when it was the listener's last, once
  // the listener has stopped (so the port is free and no thread of it runs).
  svc->listeners++;
  l.changed.wait(lock, [&] {
    if (!svc->deleted || svc->running != 0) return false;
    for (const Stopping& st : l.stopping) {
      if (st.generation == svc->generation && st.daemon != tlsDaemon) return false;
    }
    return true;
  });
  svc->listeners--;
  l.retired.erase(handle);
  return 0;
}

int Http_Delete(uint32_t handle) {
  Listener& l = listener();
  std::unique_lock<std::mutex> lock(l.mu);
  auto it = l.services.find(handle);
  if (it == l.services.end()) return 5;
  std::shared_ptr<Service> svc = it->second;
  l.services.erase(it);
  svc->deleted = true;
  try {
    l.retired[handle] = svc;
  } catch (const std::bad_alloc&) {
    // Without the record a later Http_Listen answers 5 instead of 0; nothing else is lost.
  }
  l.changed.notify_all();
  Trace_Printf(&traceAnchor, TRACE_STATE, "service %s deleted", svc->name.c_str());
  if (l.services.empty()) stopDaemon(l, lock);
  return 0;
}

int Http_Response(uint64_t request, HttpStatus status, unsigned headerCount,
                  const HttpSendHeader* headers) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  if (headerCount != 0 && headers == nullptr) return 6;
  std::lock_guard<std::mutex> g(r->out);
  if (r->moveAsked) return HTTP_MOVE_TO_WORKER;
  if (r->responded) return 6;
  int rc = 0;
  try {
    r->status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    for (const StatusLine& s : statusLines) {
      if (s.status == status) r->status = s.code;
    }
    for (unsigned i = 0; i < headerCount; i++) {
      const HttpSendHeader& h = headers[i];
      const char* name = nullptr;
      for (const HeaderName& n : responseHeaders) {
        if (n.id == h.id) name = n.name;
      }
      std::string value(h.value ? h.value : "", h.value ? h.length : 0);
      if (name == nullptr || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        rc = 6;  // never let a header text end the header block
        continue;
      }
      r->headers.emplace_back(name, value);
    }
  } catch (const std::bad_alloc&) {
    return 7;
  }
  r->responded = true;
  return rc;
}

int Http_CreateEntity(uint64_t request, HttpMediaType media, unsigned) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  std::lock_guard<std::mutex> g(r->out);
  if (r->moveAsked) return HTTP_MOVE_TO_WORKER;
  if (!r->responded) return 6;
  r->contentType = "application/octet-stream";
  for (const MediaName& m : mediaNames) {
    if (m.media == media) r->contentType = m.type;
  }
  return 0;
}

int Http_Put(uint64_t request, const void* data, unsigned long length) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  if (data == nullptr && length != 0) return 6;
  MHD_Connection* wake = nullptr;
  {
    std::unique_lock<std::mutex> lock(r->out);
    if (r->finished) return 5;
    if (r->moveAsked) return HTTP_MOVE_TO_WORKER;
    if (!r->responded || r->file >= 0) return 6;
    try {
      if (!r->streaming) {
        if (r->response == nullptr) r->response = new std::string;
        r->response->append(static_cast<const char*>(data), length);
        return 0;
      }
      // Streaming: wait while the client has not taken what is queued (a piece larger than
      // the bound goes once the queue is empty), so a slow reader holds memory bounded.
      r->drained.wait(lock, [&] {
        return r->closed || r->pendingBytes() == 0 ||
               r->pendingBytes() + length <= HTTP_STREAM_PENDING_BOUND;
      });
      if (r->closed) return 8;
      if (r->pendingPos != 0) {
        r->pending.erase(0, r->pendingPos);
        r->pendingPos = 0;
      }
      r->pending.append(static_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
      return 7;
    } catch (const std::length_error&) {
      return 7;
    }
    uint64_t held = r->pending.size();
    uint64_t peak = pendingPeak.load(std::memory_order_relaxed);
    while (held > peak && !pendingPeak.compare_exchange_weak(peak, held)) {
    }
    if (takeWake(r)) wake = r->connection;
  }
  if (wake != nullptr) MHD_resume_connection(wake);
  return 0;
}

int Http_Flush(uint64_t request) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  MHD_Connection* wake = nullptr;
  {
    std::lock_guard<std::mutex> g(r->out);
    if (r->moveAsked) return HTTP_MOVE_TO_WORKER;
    if (!r->responded || r->file >= 0) return 6;
    if (r->closed) return 8;
    if (r->trial) {
      // A trial run cannot stream from the poll thread: it ends, and a worker makes it again.
      r->moveAsked = true;
      return HTTP_MOVE_TO_WORKER;
    }
    if (r->inlineRun) return 0;  // on the listener's own thread: the answer stays collected
    if (!r->streaming) {
      r->streaming = true;
      if (r->response != nullptr) {
        r->pending.swap(*r->response);
        delete r->response;
        r->response = nullptr;
      }
      if (r->phase == Phase::Running) r->phase = Phase::Ready;
    }
    if (takeWake(r)) wake = r->connection;
  }
  if (wake != nullptr) MHD_resume_connection(wake);
  return 0;
}

uint64_t Http_PendingPeak() { return pendingPeak.load(std::memory_order_relaxed); }

int Http_PutFile(uint64_t request, int fd, uint64_t size) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  if (fd < 0) return 6;
  std::lock_guard<std::mutex> g(r->out);
  if (r->moveAsked) return HTTP_MOVE_TO_WORKER;
  if (!r->responded || r->file >= 0 || r->streaming ||
      (r->response != nullptr && !r->response->empty()))
    return 6;
  r->file = fd;
  r->fileSize = size;
  return 0;
}

int Http_OpenEntity(uint64_t request, uint32_t* entity, uint32_t* length) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  if (entity == nullptr || length == nullptr) return 6;
  std::lock_guard<std::mutex> g(r->out);
  *entity = 1;
  *length = (uint32_t)r->body.size();  // bounded by KDH_MAX_BODY, below 4 GiB
  r->readPos = 0;
  return 0;
}

int Http_Get(uint64_t request, void* buffer, uint32_t* length) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  if (length == nullptr || (buffer == nullptr && *length != 0)) return 6;
  std::lock_guard<std::mutex> g(r->out);
  size_t n = r->body.size() - r->readPos;
  if (n > *length) n = *length;
  if (n) memcpy(buffer, r->body.data() + r->readPos, n);
  r->readPos += n;
  *length = (uint32_t)n;
  return 0;
}

int Http_ActivityOptions(uint64_t request, int optionClass, const uint32_t* set,
                         uint32_t* get) {
  Request* r = findRequest(request);
  if (r == nullptr) return 5;
  if (optionClass != HTTP_OPTIONS_CONNECTION) return 6;
  std::lock_guard<std::mutex> g(r->out);
  if (get) *get = r->options;
  if (set) r->options = *set;
  return 0;
}

const char* Http_GetHeader(const HttpRequest* request, HttpHeaderId id) {
  if (request == nullptr || request->headers == nullptr) return nullptr;
  const Request* r = static_cast<const Request*>(request->headers);
  switch (id) {
    case HTTP_HEADER_PATH_INFO: return r->path.c_str();
    case HTTP_HEADER_QUERY_STRING:
      return r->uri.find('?') == std::string::npos ? nullptr : r->query.c_str();
    case HTTP_HEADER_REQUEST_METHOD: return r->method.c_str();
    case HTTP_HEADER_CLIENT: return r->client.empty() ? nullptr : r->client.c_str();
    case HTTP_HEADER_REQUEST_ID: return r->requestId.empty() ? nullptr : r->requestId.c_str();
    default: return nullptr;
  }
}

const char* Http_GetField(const HttpRequest* request, const char* name) {
  if (request == nullptr || request->headers == nullptr || name == nullptr) return nullptr;
  Request* r = static_cast<Request*>(const_cast<void*>(request->headers));
  std::lock_guard<std::mutex> g(r->out);
  if (r->connection == nullptr) return nullptr;
  return MHD_lookup_connection_value(r->connection, MHD_HEADER_KIND, name);
}

unsigned Http_ListenerPort() {
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  return portOf(l.daemon);
}

int Http_ListenerAuthority(char* out, size_t size) {
  if (out == nullptr || size == 0) return 6;
  out[0] = '\0';
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  unsigned port = portOf(l.daemon);
  if (port == 0) return 5;
  std::string host = l.settings.bind;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  snprintf(out, size, "%s:%u", host.c_str(), port);
  return 0;
}

bool Http_ListenerSecure() {
  Listener& l = listener();
  std::lock_guard<std::mutex> g(l.mu);
  return l.daemon != nullptr && l.secure;
}

void Http_SetRootHandler(HttpServiceFn handler) { rootHandler.store(handler); }

void Http_SetPlacementFilter(HttpPlacementFilter filter) {
  workerFilter.store(nullptr);
  placementFilter.store(filter);
}

void Http_SetWorkerFilter(HttpWorkerFilter filter) {
  placementFilter.store(nullptr);
  workerFilter.store(filter);
}

bool Http_MayMove(uint64_t request) {
  Request* r = findRequest(request);
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> g(r->out);
  return r->trial && !r->moveAsked;
}

unsigned Http_ResponseCode(uint64_t request) {
  Request* r = findRequest(request);
  if (r == nullptr) return 0;
  std::lock_guard<std::mutex> g(r->out);
  return r->responded ? r->status : 0;
}

uint64_t Http_BytesSent() { return bytesSent.load(std::memory_order_relaxed); }
