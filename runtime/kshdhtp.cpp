// kshdhtp: the transport half of the HTTP exchange on the HTTP service layer. Header texts come
// from the layer's request record; writes go straight to the layer, which collects the body
// and sends it when the service callback returns, or streams it once flushClient was called.
#include "runtime/kshdhtp.h"

#include <stdlib.h>
#include <string.h>

#include "core/kshstatus.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshdhtp");

WSQL_KDHServer::WSQL_KDHServer(HttpRequest* req) : request(req), entity(0), entityLength(0) {
  setBuffer(0);
}

WSQL_KDHServer::~WSQL_KDHServer() = default;

const char* WSQL_KDHServer::getHeaderValue(HttpHeaderId id) {
  const char* value = Http_GetHeader(request, id);
  return value != nullptr ? value : "";
}

const char* WSQL_KDHServer::getRequestMethod() { return getHeaderValue(HTTP_HEADER_REQUEST_METHOD); }
const char* WSQL_KDHServer::getQueryString() { return getHeaderValue(HTTP_HEADER_QUERY_STRING); }
const char* WSQL_KDHServer::getPathInfo() { return getHeaderValue(HTTP_HEADER_PATH_INFO); }
const char* WSQL_KDHServer::getPathTranslated() { return getHeaderValue(HTTP_HEADER_PATH_INFO); }
const char* WSQL_KDHServer::getRequestClient() { return getHeaderValue(HTTP_HEADER_CLIENT); }
const char* WSQL_KDHServer::getRequestId() { return getHeaderValue(HTTP_HEADER_REQUEST_ID); }
const char* WSQL_KDHServer::getHeaderField(const char* name) {
  return Http_GetField(request, name);
}

int WSQL_KDHServer::sendFile(int fd, uint64_t size) {
  return request != nullptr ? Http_PutFile(request->handle, fd, size) : KSH_NOT_FOUND;
}

unsigned WSQL_KDHServer::getResponseCode() {
  return request != nullptr ? Http_ResponseCode(request->handle) : 0;
}

int WSQL_KDHServer::writeHeaders(HttpStatus status, HttpMediaType type, unsigned contentLength,
                                 unsigned headerCount, HttpSendHeader* headers) {
  if (request == nullptr) return KSH_NOT_FOUND;
  int rc = Http_Response(request->handle, status, headerCount, headers);
  if (rc != KSH_OK) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Response headers of %s: status %d", getPathInfo(),
                 rc);
  }
  if (strcmp(getRequestMethod(), "GET") == 0) {
    uint32_t options = 0;
    if (Http_ActivityOptions(request->handle, HTTP_OPTIONS_CONNECTION, nullptr, &options) ==
        KSH_OK) {
      options |= HTTP_OPTION_KEEP_ALIVE;
      Http_ActivityOptions(request->handle, HTTP_OPTIONS_CONNECTION, &options, nullptr);
    }
  }
  return Http_CreateEntity(request->handle, type, contentLength);
}

int WSQL_KDHServer::writeClient(const void* data, unsigned long* length) {
  if (request == nullptr || length == nullptr) return KSH_BAD_INPUT;
  int rc = Http_Put(request->handle, data, *length);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Wrote %lu of %lu to client, status = %d", *length,
               *length, rc);
  return rc;
}

int WSQL_KDHServer::flushClient() {
  if (request == nullptr) return KSH_BAD_INPUT;
  int rc = Http_Flush(request->handle);
  if (rc != KSH_OK) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Flushing the answer of %s failed with %d",
                 getPathInfo(), rc);
  }
  return rc;
}

int WSQL_KDHServer::writeClientUTF8(const void* data, unsigned long* length) {
  return writeClient(data, length);
}

int WSQL_KDHServer::readClient(void** data, unsigned long* length) {
  if (request == nullptr || data == nullptr || length == nullptr) return KSH_BAD_INPUT;
  if (entity == 0) {
    uint32_t options = 0;
    if (Http_ActivityOptions(request->handle, HTTP_OPTIONS_CONNECTION, nullptr, &options) ==
        KSH_OK) {
      options |= HTTP_OPTION_READ_BODY | HTTP_OPTION_KEEP_ALIVE;
      Http_ActivityOptions(request->handle, HTTP_OPTIONS_CONNECTION, &options, nullptr);
    }
  }
  // Opened on every call so that a second read gets the body from its start again.
  int rc = Http_OpenEntity(request->handle, &entity, &entityLength);
  if (rc != KSH_OK) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to open entity, rc=%x", (unsigned)rc);
    return rc;
  }
  if (entityLength == 0) return KSH_OK;
  char* buffer = static_cast<char*>(malloc((size_t)entityLength + 1));
  if (buffer == nullptr) return KSH_NO_ROOM;
  uint32_t got = 0;
  while (got < entityLength) {
    uint32_t n = entityLength - got;
    rc = Http_Get(request->handle, buffer + got, &n);
    if (rc != KSH_OK || n == 0) break;
    got += n;
  }
  if (rc != KSH_OK) {
    free(buffer);
    return rc;
  }
  buffer[got] = '\0';
  *data = buffer;
  *length = got;
  return KSH_OK;
}

void WSQL_KDHServer::dump() {
  if (request == nullptr || !Trace_On(&traceAnchor, TRACE_DUMP)) return;
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Request version = %0x", request->version);
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Request code = %x", request->code);
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Request Method = %s", getRequestMethod());
  WSQL_HttpServer::dump();  // the query string, with password values masked
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Path Info = %s", getPathInfo());
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Path Translated = %s", getPathTranslated());
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Entity Type = %u", request->entityType);
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Request Client = %s", getRequestClient());
  if (request->path != nullptr) {
    Trace_Printf(&traceAnchor, TRACE_DUMP, "Path = %.*s", (int)request->pathLength,
                 request->path);
  }
}

bool WSQL_KDH_RunsOnWorker(const HttpRequest* request) {
  // As default_service routes: a POST to the SOAP entry, a query string beginning with
  // "action" to the GET actions, anything else to the file server.
  const char* method = Http_GetHeader(request, HTTP_HEADER_REQUEST_METHOD);
  const char* query = Http_GetHeader(request, HTTP_HEADER_QUERY_STRING);
  if (method != nullptr && strcmp(method, "POST") == 0) return true;
  return query != nullptr && strncmp(query, "action", 6) == 0 && request->userData != nullptr;
}
