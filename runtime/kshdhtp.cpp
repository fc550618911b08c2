// kshdhtp: the transport half of the HTTP exchange on the HTTP service layer, and where the
// layer runs each request of the hub services. Header texts come from the layer's request
// record; writes go straight to the layer, which collects the body and sends it when the
// service callback returns, or streams it once flushClient was called.
#include "runtime/kshdhtp.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "gateway/kshjson.h"
#include "core/kshstatus.h"
#include "platform/trace/trace.h"

// Adapts the calls of the HTTP service layer to the WSQL_HttpServer interface. Request texts are
// looked up in the request record at each call, and output is passed on by handle. A response
// needs writeHeaders before writeClient, because writeHeaders creates the entity that the body
// goes into. Reading the body keeps the entity handle and size in the object, and a handle of 0
// marks that no body has been opened yet.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshdhtp");

WSQL_KDHServer::WSQL_KDHServer(HttpRequest* req)
    : request(req), entity(0), entityLength(0), moved(false) {
  setBuffer(0);
}

WSQL_KDHServer::~WSQL_KDHServer() = default;

// Replacing null by "" lets callers compare and print the result directly, as the strcmp in
// writeHeaders does.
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
  // A failure here is traced but does not stop the method; the result returned is that of creating
  // the entity.
  int rc = Http_Response(request->handle, status, headerCount, headers);
  if (rc != KSH_OK) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Response headers of %s: status %d", getPathInfo(),
                 rc);
  }
  if (strcmp(getRequestMethod(), "GET") == 0) {
    uint32_t options = 0;
    // The options are read first and written back with one bit added, so that the other connection
    // options keep their values.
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
  if (moved) return HTTP_MOVE_TO_WORKER;
  int rc = Http_Put(request->handle, data, *length);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Wrote %lu of %lu to client, status = %d", *length,
               *length, rc);
  return rc;
}

int WSQL_KDHServer::flushClient() {
  if (request == nullptr) return KSH_BAD_INPUT;
  if (moved) return HTTP_MOVE_TO_WORKER;
  int rc = Http_Flush(request->handle);
  if (rc == HTTP_MOVE_TO_WORKER) {
    moved = true;
    Trace_Printf(&traceAnchor, TRACE_DETAIL,
                 "The answer of %s grows past a chunk: a worker makes it again", getPathInfo());
    return rc;
  }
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
  // The reading options are set before the first open only; once a handle is held, later calls go
  // straight to opening it again.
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
  // The caller should preset *data to null, since the status alone does not tell an empty body
  // from one that was read.
  if (entityLength == 0) return KSH_OK;
  // Widened before the 1 for the NUL is added, so the largest 32-bit size cannot wrap to 0.
  char* buffer = static_cast<char*>(malloc((size_t)entityLength + 1));
  if (buffer == nullptr) return KSH_NO_ROOM;
  uint32_t got = 0;
  while (got < entityLength) {
    // Passes in the room left and gets back the bytes delivered. A body of 10000 bytes arriving as
    // 4096, 4096 and 1808 moves `got` to 4096, 8192 and 10000.
    uint32_t n = entityLength - got;
    rc = Http_Get(request->handle, buffer + got, &n);
    if (rc != KSH_OK || n == 0) break;
    got += n;
  }
  if (rc != KSH_OK) {
    free(buffer);
    return rc;
  }
  // `got` is at most entityLength, so the NUL fits in the extra byte. If delivery stops early
  // without an error, the caller receives the shorter size.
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
    // Printed by its length, so the path needs no terminating NUL.
    Trace_Printf(&traceAnchor, TRACE_DUMP, "Path = %.*s", (int)request->pathLength,
                 request->path);
  }
}

namespace {

// Occurrences of `word` in the n bytes of text.
size_t countOf(const char* text, size_t n, const char* word) {
  size_t w = strlen(word), count = 0;
  const char* end = text + n;
  for (const char* at = text; at < end; at += w, count++) {
    at = static_cast<const char*>(memmem(at, static_cast<size_t>(end - at), word, w));
    if (at == nullptr) break;
  }
  return count;
}

// A plain QX_Get (see WSQL_KDH_Placement). Anything doubtful is not one: it then runs on a
// worker, as every SOAP request did.
bool plainQuery(const HttpRequest* request) {
  if (Http_GetHeader(request, HTTP_HEADER_QUERY_STRING) != nullptr) return false;
  uint32_t entity = 0, length = 0;
  if (Http_OpenEntity(request->handle, &entity, &length) != KSH_OK || length == 0 ||
      length > WSQL_KDH_TRIAL_BODY_MAX) {
    return false;
  }
  char body[WSQL_KDH_TRIAL_BODY_MAX];
  uint32_t got = length;
  int rc = Http_Get(request->handle, body, &got);
  Http_OpenEntity(request->handle, &entity, &length);  // the callback reads from the start
  if (rc != KSH_OK || got != length || memchr(body, '\0', got) != nullptr) return false;
  size_t methods = countOf(body, got, "QX_");
  if (methods == 0 || methods != countOf(body, got, "QX_Get")) return false;
  for (uint32_t i = 0; i < got; i++) body[i] = static_cast<char>(tolower((unsigned char)body[i]));
  for (const char* word : {"persist", "handle", "action", "sql"}) {
    if (countOf(body, got, word) != 0) return false;
  }
  return true;
}

}  // namespace

HttpPlacement WSQL_KDH_Placement(const HttpRequest* request) {
  // As default_service routes: a POST to the SOAP entry, a query string beginning with
  // "action" to the GET actions, anything else to the file server.
  const char* method = Http_GetHeader(request, HTTP_HEADER_REQUEST_METHOD);
  if (method != nullptr && strcmp(method, "POST") == 0) {
    if (request->userData == nullptr) return HTTP_RUN_ON_LISTENER;
    return plainQuery(request) ? HTTP_RUN_ON_LISTENER_IF_IDLE : HTTP_RUN_ON_WORKER;
  }
  const char* query = Http_GetHeader(request, HTTP_HEADER_QUERY_STRING);
  if (query != nullptr && strncmp(query, "action", 6) == 0 && request->userData != nullptr) {
    return HTTP_RUN_ON_WORKER;
  }
  // The JSON face: a read of rows may be tried on the poll thread as a plain QX_Get is (it is
  // harmless to make again); everything else of it (a change, a listing, a stream) runs on a
  // worker.
  if (request->userData != nullptr && WSQL_IsJsonPath(request->path, true)) {
    return WSQL_IsJsonRowRead(request->path) ? HTTP_RUN_ON_LISTENER_IF_IDLE : HTTP_RUN_ON_WORKER;
  }
  return HTTP_RUN_ON_LISTENER;
}
