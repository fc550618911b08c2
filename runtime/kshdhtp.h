// kshdhtp: WSQL_KDHServer, the HTTP exchange bound to the HTTP service layer (platform/http).
// It supplies the transport half of WSQL_HttpServer: the request's method, query string,
// path and client, the request body, and the status, headers and body of the response.
#ifndef ORVANE_RUNTIME_KSHDHTP_H
#define ORVANE_RUNTIME_KSHDHTP_H

#include <stdint.h>

#include "platform/http/http.h"
#include "protocol/kshhttp.h"

// One exchange per request, created on the worker thread inside the service callback and
// deleted before it returns; it does not own the request record. Not thread-safe.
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
  // 0, or 8 when the client's connection has ended.
  int flushClient() override;
  // The whole body into *data (malloc'd, NUL-terminated; the caller frees it) and its size
  // into *length. An empty body leaves both as they were and gives 0. 7 without memory; the
  // layer's status when the body cannot be opened.
  int readClient(void** data, unsigned long* length) override;
  void dump() override;  // the request's fields, with the dump trace class

  // Header text by identifier, "" when absent.
  const char* getHeaderValue(HttpHeaderId id);
  HttpRequest* getRequest() const { return request; }

 private:
  HttpRequest* request;   // the layer's record; not owned
  uint32_t entity;        // body handle once opened; 0 before
  uint32_t entityLength;  // body size reported when opened
};

// The HTTP layer's worker filter (Http_SetWorkerFilter) for the hub services: SOAP POSTs and
// GET actions run on a worker (their answers may stream); file requests, /metrics and
// /health are quick and never stream, and run on the listener's thread.
bool WSQL_KDH_RunsOnWorker(const HttpRequest* request);

#endif
