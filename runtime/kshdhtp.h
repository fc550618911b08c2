// kshdhtp: WSQL_KDHServer, the HTTP exchange bound to the HTTP service layer (platform/http).
// It supplies the transport half of WSQL_HttpServer: the request's method, query string,
// path and client, the request body, and the status, headers and body of the response.
#ifndef ORVANE_RUNTIME_KSHDHTP_H
#define ORVANE_RUNTIME_KSHDHTP_H

#include <stdint.h>

#include "platform/http/http.h"
#include "protocol/kshhttp.h"

// One exchange per request, created on the thread that runs the service callback and deleted
// before it returns; it does not own the request record. Not thread-safe.
// Status results are those of the HTTP layer (0, 5 the request is no longer live, 6 call out of
// order, 7 no memory) unless stated.
class WSQL_KDHServer : public WSQL_HttpServer {
 public:
  explicit WSQL_KDHServer(HttpRequest* request);  // response buffer of the default size
  ~WSQL_KDHServer() override;

  // Texts of the request; "" when the request has none. They live as long as the request.
  const char* getRequestMethod() override;
  const char* getQueryString() override;
  const char* getPathInfo() override;
  const char* getPathTranslated() override;  // the path info
  const char* getRequestClient() override;   // "a.b.c.d:port"
  const char* getRequestId() override;       // the layer's id of the request (X-Request-Id)
  const char* getHeaderField(const char* name) override;
  int sendFile(int fd, uint64_t size) override;  // Http_PutFile: sent from the descriptor
  unsigned getResponseCode() override;           // Http_ResponseCode

  // Status and headers, then the body opened with its media type. For a GET the connection
  // is kept open after the response.
  int writeHeaders(HttpStatus status, HttpMediaType type, unsigned contentLength,
                   unsigned headerCount, HttpSendHeader* headers) override;
  int writeClient(const void* data, unsigned long* length) override;      // *length unchanged
  int writeClientUTF8(const void* data, unsigned long* length) override;  // as writeClient
  // Sends what was written so far and keeps the body open (Http_Flush): the answer streams.
  // 0, 8 when the client's connection has ended, or HTTP_MOVE_TO_WORKER in a trial run on the
  // poll thread: the answer is dropped and made again on a worker, so nothing more is written
  // (every later write gives HTTP_MOVE_TO_WORKER without reaching the layer).
  int flushClient() override;
  // The whole body into *data (malloc'd, NUL-terminated; the caller frees it) and its size
  // into *length. An empty body leaves both as they were and gives 0. 7 without memory; the
  // layer's status when the body cannot be opened.
  int readClient(void** data, unsigned long* length) override;
  void dump() override;  // the request's fields, with the dump trace class

  // Header text by identifier, "" when absent.
  const char* getHeaderValue(HttpHeaderId id);
  HttpRequest* getRequest() const { return request; }
  // The answer of this run was dropped: it is made again from the start on a worker.
  bool movedToWorker() const { return moved; }

 private:
  HttpRequest* request;   // the layer's record; not owned
  uint32_t entity;        // body handle once opened; 0 before
  uint32_t entityLength;  // body size reported when opened
  bool moved;             // a flush answered HTTP_MOVE_TO_WORKER
};

// The HTTP layer's placement filter (Http_SetPlacementFilter) for the hub services, as
// default_service routes:
// - a SOAP POST that is a plain QX_Get (below) is a trial run on an idle poll thread
//   (HTTP_RUN_ON_LISTENER_IF_IDLE): up to its first chunk it only reads, so it may be made
//   again on a worker when its answer grows past KSH_STREAM_KB;
// - every other SOAP POST, and every GET action, runs on a worker: it may change data (a rerun
//   would change it twice), resume a persistent request, or stream;
// - file requests, other methods (405), /metrics and /health, and a POST outside the hub
//   services (the admin pages refuse it at once) are quick, never stream, and run on the poll
//   thread (HTTP_RUN_ON_LISTENER).
// A plain QX_Get: a POST without a query string whose body is at most
// WSQL_KDH_TRIAL_BODY_MAX bytes without a NUL byte, names no QX_ method but QX_Get, and holds
// none of the words persist, handle, action and sql in any case (so no element or attribute
// of those names, which are the ones that make a QX_Get persistent, resume one, change data
// or run client SQL: names in an XML body are always literal).
HttpPlacement WSQL_KDH_Placement(const HttpRequest* request);
constexpr uint32_t WSQL_KDH_TRIAL_BODY_MAX = 4096;

#endif
