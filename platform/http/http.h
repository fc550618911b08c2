// The HTTP service layer: the value and record types the gateway passes (status values, media
// types, header identifiers, the extra-header record) and the Http_* operations, a small layer
// of our own over libmicrohttpd (http.cpp). One listener serves the process: it starts with the
// first service created and stops when the last one is deleted; each service is reached under
// the path prefix /<service name>/ and "/" lists the published services. Service callbacks
// run on the layer's own worker threads, or on the poll thread that read the request where the
// placement filter allows it; an answer is sent whole when its callback returns, or streamed
// from a worker while it runs once the callback calls Http_Flush.
#ifndef ORVANE_PLATFORM_HTTP_H
#define ORVANE_PLATFORM_HTTP_H

#include <stddef.h>
#include <stdint.h>

// Status of a response. The library numbers its own statuses from HTTP_STATUS_BASE; the
// binding maps each to the HTTP status line it stands for. HTTP_STATUS_NORMAL is a plain,
// successful response.
enum HttpStatus : uint32_t {
  HTTP_STATUS_NORMAL = 0,
  HTTP_STATUS_BASE = 0x7C4C8000,
  HTTP_STATUS_BAD_REQUEST = 0x7C4C8016,     // paired with the "Error 400" page
  HTTP_STATUS_UNAUTHORIZED = 0x7C4C8017,    // paired with the "Error 401" page
  HTTP_STATUS_FORBIDDEN = 0x7C4C8018,       // 403: the client may not use the page
  HTTP_STATUS_REQUEST_FAILED = 0x7C4C8019,  // a request that could not be started
  HTTP_STATUS_UNAVAILABLE = 0x7C4C801A,     // 503: what the page reports is down
  HTTP_STATUS_BAD_METHOD = 0x7C4C801B,      // 405: the page takes no such method
  HTTP_STATUS_NOT_FOUND = 0x7C4C801C,       // 404: nothing is there (a file, a table)
  HTTP_STATUS_MOVED = 0x7C4C801D,           // 301: the page lives at HTTP_HEADER_LOCATION
  HTTP_STATUS_UNSUPPORTED_MEDIA = 0x7C4C801E  // 415: the body is not of a type the page takes
};

// Media type of a response body (the binding turns it into a Content-Type).
enum HttpMediaType : uint32_t {
  HTTP_MEDIA_TEXT = 2,         // text/plain
  HTTP_MEDIA_HTML = 6,         // text/html
  HTTP_MEDIA_STYLESHEET = 16,  // text/css
  HTTP_MEDIA_XML = 17,         // text/xml
  HTTP_MEDIA_OTHER = 44,       // application/octet-stream
  HTTP_MEDIA_PDF = 60,         // application/pdf
  HTTP_MEDIA_METRICS = 70,     // text/plain; version=0.0.4 (the metrics text format)
  HTTP_MEDIA_JSON = 71,        // application/json
  HTTP_MEDIA_JAVASCRIPT = 72,  // text/javascript (a page's script)
  HTTP_MEDIA_SVG = 73,         // image/svg+xml (the pages' icon)
  HTTP_MEDIA_PROBLEM_JSON = 74,  // application/problem+json (an error of the JSON face)
  HTTP_MEDIA_EVENT_STREAM = 75   // text/event-stream (Server-Sent Events)
};

// Header identifiers: request headers read by the binding and response headers sent with
// HttpSendHeader.
enum HttpHeaderId : uint32_t {
  HTTP_HEADER_LAST_MODIFIED = 18,   // response: Last-Modified
  HTTP_HEADER_PATH_INFO = 46,       // request: path
  HTTP_HEADER_QUERY_STRING = 48,    // request: raw query string
  HTTP_HEADER_REQUEST_METHOD = 50,  // request: "GET", "POST", ...
  HTTP_HEADER_CLIENT = 52,          // request: the client's address
  HTTP_HEADER_CACHE_CONTROL = 59,   // response: Cache-Control
  HTTP_HEADER_REQUEST_ID = 60,      // request: the request's id (below)
  HTTP_HEADER_ALLOW = 61,           // response: Allow (with a 405)
  HTTP_HEADER_LOCATION = 62,        // response: Location (with a 301)
  HTTP_HEADER_CONTENT_TYPE_OPTIONS = 63,  // response: X-Content-Type-Options
  HTTP_HEADER_SECURITY_POLICY = 64,       // response: Content-Security-Policy
  HTTP_HEADER_VARY = 65,                  // response: Vary (an answer chosen by Accept)
  HTTP_HEADER_WWW_AUTHENTICATE = 66       // response: WWW-Authenticate (with a 401)
};

// Every request has an id, sent back as "X-Request-Id" on every answer (the layer's own pages
// too): the client's X-Request-Id when it sends one of 1 to 64 printable ASCII characters
// without blanks, else one the layer makes (16 hex digits, unique in the process). Read it
// with Http_GetHeader(request, HTTP_HEADER_REQUEST_ID).
constexpr size_t HTTP_REQUEST_ID_MAX = 64;

// One extra response header. The text need not be NUL-terminated; `length` counts its bytes.
// The record and its text belong to the caller and must live until the headers are written.
struct HttpSendHeader {
  uint32_t id;        // an HttpHeaderId
  uint32_t length;    // bytes of `value`
  const char* value;  // header text
};

// The record of one request handed to a service's callback. It and every text it points to
// live until the callback returns.
struct HttpRequest {
  uint64_t handle;        // first argument of every Http_ call made for this request
  const void* headers;    // the layer's header table; read it with Http_GetHeader
  uint32_t code;          // HTTP_METHOD_* of the request
  uint32_t version;       // HTTP version, 0x10 * major + minor (0x11 for HTTP/1.1)
  const char* path;       // the request path, percent-decoded ("%00" is kept as it is), without
                          // the query string
  uint32_t pathLength;    // bytes of path (path is NUL-terminated too)
  uint32_t reserved1;
  uint32_t entityType;    // HTTP_ENTITY_NONE, or HTTP_ENTITY_BODY when a body was sent
  uint32_t reserved2;
  void* userData;         // the value given to Http_New for the service
};

static_assert(offsetof(HttpRequest, handle) == 0, "request record layout");
static_assert(offsetof(HttpRequest, headers) == 8, "request record layout");
static_assert(offsetof(HttpRequest, code) == 16, "request record layout");
static_assert(offsetof(HttpRequest, version) == 20, "request record layout");
static_assert(offsetof(HttpRequest, path) == 24, "request record layout");
static_assert(offsetof(HttpRequest, pathLength) == 32, "request record layout");
static_assert(offsetof(HttpRequest, entityType) == 40, "request record layout");
static_assert(offsetof(HttpRequest, userData) == 48, "request record layout");

enum HttpMethodCode : uint32_t {
  HTTP_METHOD_OTHER = 0,
  HTTP_METHOD_GET = 1,
  HTTP_METHOD_HEAD = 2,
  HTTP_METHOD_POST = 3,
  HTTP_METHOD_PUT = 4,
  HTTP_METHOD_DELETE = 5
};

enum : uint32_t { HTTP_ENTITY_NONE = 0, HTTP_ENTITY_BODY = 1 };

// Option class of Http_ActivityOptions and its bits. The word starts at 0 for each request.
enum : int { HTTP_OPTIONS_CONNECTION = 4 };
enum : uint32_t {
  HTTP_OPTION_READ_BODY = 0x1,   // the body is to be read (informational)
  HTTP_OPTION_KEEP_ALIVE = 0x2   // keep the connection open after this response; without it
                                 // the response carries "Connection: close"
};

// A service's callback, run for every request of the service once its body has arrived, on
// one of the listener's KDH_THREADS worker threads (the connection waits meanwhile; the
// listener's own poll threads, min(KDH_THREADS, 4), keep serving other connections), or on
// the poll thread that read it, as the placement filter says (HttpPlacement below). Several
// calls (of one service or of several) may run at once. It answers through Http_Response,
// Http_CreateEntity and Http_Put (and Http_Flush to stream) before it returns; its result is
// only traced. A request answered with nothing gets a 500 page.
typedef int (*HttpServiceFn)(HttpRequest* request);

// Status results of the operations below: 0 success; 5 unknown service or request handle (or
// a request whose callback has returned); 6 bad argument, a setting out of range, or a call out
// of order (Http_Put before Http_Response, a second Http_Response); 7 no memory; 8 the listener
// could not be started (the address is in use or cannot be bound), or it is stopping, or (for
// a streamed response) the client's connection has ended; HTTP_MOVE_TO_WORKER (9) a trial run
// on the poll thread reached its first Http_Flush and is to return at once (HttpPlacement).
//
// Settings, read when the listener starts (with the first service): KDH_PORT (8620; 0 picks a
// free port, see Http_ListenerPort), KDH_BIND (127.0.0.1; an IPv4 or IPv6 address), KDH_THREADS
// (8, worker threads that run callbacks, 1 to 256; trial runs on idle poll threads come on top,
// at most min(KDH_THREADS, 4) - 1 of them at once), KDH_MAX_BODY (16 MiB, bytes of a request
// body; a larger one gets 413 and is not read), KDH_TIMEOUT (30, seconds a connection may stay
// idle, 1 to 86400; a connection waiting for its callback is not idle), KDH_MAX_PER_CLIENT
// (64, connections one client address may hold at once, 0 to 1000000, 0: no limit; one more
// is closed as soon as it is accepted), KDH_HEADER_TIMEOUT (10, seconds, 1 to 86400, within
// which a connection must have sent its whole request head from its accept, or, on a kept
// connection, KDH_TIMEOUT + KDH_HEADER_TIMEOUT from the answer before; a later one is
// closed, however often it sends a byte), KDH_TLS_CERT and KDH_TLS_KEY (both unset: plain
// HTTP; both naming PEM files, a certificate (chain) and its unencrypted private key: HTTPS;
// a pair that cannot be read or does not belong together stops the start with a traced
// error naming the file). The connections in all are bounded by the open files limit, whose
// soft value the start raises to the hard one: all the limit's files but those the process
// keeps for its hub files, logs and workers (min(half, 256 + 4 * KDH_THREADS)).
// Every operation is safe from any thread.

// Creates a service named `name` (1 to 64 letters, digits, '_', '-' or '.', at least one a
// letter or digit; unique without
// regard to case) whose requests go to `service` with `userData` in the request record. The
// two last arguments must be 0. Stores the new handle (never 0, never reused) in *handle.
int Http_New(uint32_t* handle, const char* name, HttpServiceFn service, void* userData,
             int reserved1, int reserved2);

// Publishes the service in the "/" listing under `servicePoint` with `title` (null: none).
// Texts are copied. The zero arguments are reserved.
int Http_PublishService(uint32_t handle, int reserved1, int reserved2, const char* title,
                        int reserved3, const char* servicePoint, int reserved4);

// Blocks the calling thread until the service is deleted and none of its requests is still
// running, so that what userData points to may then be released (and, when it was the last
// service, until the listener has stopped). A service deleted before this call returns at
// once. 0, or 5 for an unknown handle (or one already listened for after its deletion).
int Http_Listen(uint32_t handle, int reserved);

// Ends the service: new requests for it get 404 and Http_Listen returns once its running
// requests have finished. With the last service the listener stops (at once, or when the
// request that called this has been answered). May be called from a service's callback.
int Http_Delete(uint32_t handle);

// Sets the response's status and extra headers (HTTP_HEADER_LAST_MODIFIED,
// HTTP_HEADER_CACHE_CONTROL, HTTP_HEADER_ALLOW, HTTP_HEADER_LOCATION,
// HTTP_HEADER_CONTENT_TYPE_OPTIONS, HTTP_HEADER_SECURITY_POLICY,
// HTTP_HEADER_WWW_AUTHENTICATE; a header of another
// identifier, or whose text holds a CR, LF or NUL, is not sent and makes the result 6). Once
// per request.
int Http_Response(uint64_t request, HttpStatus status, unsigned headerCount,
                  const HttpSendHeader* headers);

// Opens the response body with its media type. contentLength is advisory (0: unknown): the
// body is collected and sent with its exact length when the callback returns, unless the
// callback streams it (Http_Flush).
int Http_CreateEntity(uint64_t request, HttpMediaType media, unsigned contentLength);

// Appends `length` bytes to the response body (after Http_Response). Once the response
// streams (Http_Flush), the bytes are queued for the client: while more than
// HTTP_STREAM_PENDING_BOUND bytes wait for it, the call blocks until the client has taken
// them (a larger piece goes once the queue is empty), and it fails with 8 when the client's
// connection has ended (gone away, or idle past KDH_TIMEOUT); nothing more is sent then.
int Http_Put(uint64_t request, const void* data, unsigned long length);

// Bytes a streamed response may hold waiting for a slow client before Http_Put blocks.
constexpr uint64_t HTTP_STREAM_PENDING_BOUND = 256 * 1024;

// Sends what has been put so far and makes the body open-ended: the status and headers of
// Http_Response go out at once with the body so far, the bytes of later Http_Put calls follow
// as they come (HTTP/1.1 chunked transfer; HTTP/1.0 a body ended by closing the connection),
// and the body ends when the callback returns. Later calls only hand on what is queued.
// 0; 5 not live; 6 before Http_Response or with a file body (Http_PutFile); 8 the client's
// connection has ended; HTTP_MOVE_TO_WORKER in a trial run on the poll thread (HttpPlacement).
// A callback that runs on the poll thread otherwise (HTTP_RUN_ON_LISTENER, or no worker could
// take it) keeps its answer collected and gets 0.
int Http_Flush(uint64_t request);

// The most bytes one streamed response has held waiting for its client since the process
// started (what Http_Put's bound keeps small). Safe from any thread.
uint64_t Http_PendingPeak();

// Makes the first `size` bytes of the open file `fd` the whole response body, sent from the
// descriptor when the callback returns (after Http_Response, before any Http_Put; later
// Http_Put calls get 6). On 0 the layer owns fd and closes it; on any other result the caller
// still does. The file must hold `size` bytes when it is sent: a shorter one ends the connection.
int Http_PutFile(uint64_t request, int fd, uint64_t size);

// Opens the request body: *entity becomes its handle (1) and *length its size in bytes. The
// next Http_Get reads from the start of the body again.
int Http_OpenEntity(uint64_t request, uint32_t* entity, uint32_t* length);

// Copies up to *length bytes of the request body, from where the last read ended, into
// buffer and sets *length to the number copied (0 at the end).
int Http_Get(uint64_t request, void* buffer, uint32_t* length);

// Reads (*get, when not null) and then sets (*set, when not null) the request's option word
// of `optionClass` (only HTTP_OPTIONS_CONNECTION exists; another class gives 6).
int Http_ActivityOptions(uint64_t request, int optionClass, const uint32_t* set,
                         uint32_t* get);

// Text of request header `id` (HTTP_HEADER_PATH_INFO, _QUERY_STRING, _REQUEST_METHOD,
// _CLIENT, _REQUEST_ID), or null when the request has none. The client is "a.b.c.d:port" for IPv4 and
// "[address]:port" for IPv6; the query string is the raw text after '?'. The text lives as
// long as the request record.
const char* Http_GetHeader(const HttpRequest* request, HttpHeaderId id);

// Value of the request header field `name` (case-insensitive), or null. Lives as the record.
const char* Http_GetField(const HttpRequest* request, const char* name);

// The port the listener is bound to, or 0 when no listener runs.
unsigned Http_ListenerPort();

// True when the running listener speaks HTTPS (KDH_TLS_CERT and KDH_TLS_KEY); false when it
// speaks plain HTTP or none runs.
bool Http_ListenerSecure();

// The listener's address as a URL authority, "host:port" ("[v6]:port" for IPv6; an
// unspecified bind address such as 0.0.0.0 shows as the loopback address), into out (size
// bytes, terminated, cut to fit). 0, or 5 when no listener runs.
int Http_ListenerAuthority(char* out, size_t size);

// Sets the handler of requests whose path names no service (every path but "/" outside the
// service prefixes); null removes it. It runs as a service callback does, with a null
// userData, and answers through the same operations; a request it leaves unanswered gets the
// 404 page, as every such request does without a handler. The listener's stop waits for its
// running calls. Safe from any thread.
void Http_SetRootHandler(HttpServiceFn handler);

// Where a request's callback runs. The hop to a worker and back costs a hand-over to another
// thread each way (a wake-up, a suspend and a resume of the connection); a short callback is
// cheaper run where its request was read. But a poll thread also serves the other connections
// it holds, so it must never wait long on anything: not on a slow client, not on a long query.
enum HttpPlacement : uint32_t {
  // On a worker: the callback may wait as long as it needs and may stream.
  HTTP_RUN_ON_WORKER = 0,
  // On the poll thread, for a callback that is always quick and never streams (a static file,
  // say): its Http_Flush keeps the answer collected.
  HTTP_RUN_ON_LISTENER = 1,
  // As a trial run on the poll thread when that keeps no one else waiting: the thread holds no
  // other connection just then (no other client can wait behind it, and while it runs the
  // callback new connections go to the other poll threads) and another poll thread is left
  // that runs no trial; else on a worker. Only for a callback that may be run again from its
  // start up to its first Http_Flush: nothing has reached the client by then, and what it did
  // until then must be harmless to do twice (a read, say). In a trial run that flush answers
  // HTTP_MOVE_TO_WORKER and the callback is to return at once; every later Http_Response,
  // Http_CreateEntity, Http_Put, Http_PutFile and Http_Flush of the run gets
  // HTTP_MOVE_TO_WORKER too and is dropped (the body still reads). The layer then drops what
  // the run answered and runs the callback again from its start on a worker, where its answer
  // streams (when no worker takes it: again on the poll thread, its answer collected). A trial
  // run that never flushes is answered from the poll thread, without a hop at all.
  HTTP_RUN_ON_LISTENER_IF_IDLE = 2
};

// The result of the calls of a trial run that has to move (HTTP_RUN_ON_LISTENER_IF_IDLE).
constexpr int HTTP_MOVE_TO_WORKER = 9;

// Sets the placement filter: it is called on the poll thread with the record of each request
// whose body has arrived (Http_GetHeader, Http_GetField, Http_OpenEntity and Http_Get work on
// it; the callback's Http_OpenEntity reads the body from its start again) and says where the
// request's callback runs. It must be quick: it runs on the poll thread. null (the default):
// every callback runs on a worker. Replaces a filter set with Http_SetWorkerFilter. Safe from
// any thread.
typedef HttpPlacement (*HttpPlacementFilter)(const HttpRequest* request);
void Http_SetPlacementFilter(HttpPlacementFilter filter);

// The two-way form of the placement filter: true places a request on a worker, false on the
// poll thread (HTTP_RUN_ON_LISTENER). Replaces a filter set with Http_SetPlacementFilter; null
// runs every callback on a worker. Safe from any thread.
typedef bool (*HttpWorkerFilter)(const HttpRequest* request);
void Http_SetWorkerFilter(HttpWorkerFilter filter);

// True while the request's callback runs as a trial on the poll thread and has not been told
// to move yet: the run may still be dropped and made again on a worker. False on a worker,
// for any other run on the poll thread, once the run was told to move, and for a handle that
// is not live.
bool Http_MayMove(uint64_t request);

// The HTTP status code Http_Response set for a live request (200, 400, 500, ...), or 0 when
// it has none yet or the handle is not live.
unsigned Http_ResponseCode(uint64_t request);

// Bytes of response bodies handed to the listener since the process started (every answer:
// services, the listing, error pages). Safe from any thread.
uint64_t Http_BytesSent();

#endif
