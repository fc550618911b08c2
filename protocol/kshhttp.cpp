// kshhttp: the response buffer and the transport-independent half of an HTTP exchange:
// escaping, header lines, the SOAP envelopes, the HTML error page, the JSON answers and their
// problem documents, the error state, and the streaming of large row answers in chunks. Settings: KSH_SOAP_NAMESPACE (the SOAP success
// element's namespace), KSH_STREAM_KB (buffered rows past which an answer streams).
#include "protocol/kshhttp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "core/kshcgi.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "core/kshxmltext.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshhttp");

namespace {

constexpr uint64_t kDefaultBufferSize = 10240;
constexpr uint64_t kMinimumCapacity = 16;
// The largest object the language allows; a capacity beyond it is refused, not attempted.
constexpr uint64_t kMaximumCapacity = static_cast<uint64_t>(PTRDIFF_MAX);

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kEnvelopeStart[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"  "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>";
const char kSuccessEnd[] = "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
const char kBodyEnd[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
const char kErrorPage[] =
    "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2><TABLE>"
    "<TR><TH>Error Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>%d</TD><TD>%d</TD>"
    "<TD>%s</TD></TABLE></BODY></HTML>";
// Answers are made for one request: a cache must ask again before it reuses one.
const char kCacheValue[] = "no-cache";


// The one place KSH_STREAM_KB is read: kilobytes of buffered rows past which an answer that
// may stream goes to the client in chunks (0: never streams).
constexpr long kDefaultStreamKB = 1024;
uint64_t streamThresholdBytes() {
  long kb = Base_GetEnvRange("KSH_STREAM_KB", kDefaultStreamKB, 0, 1l << 30);
  if (kb == 0) return 0;
  return static_cast<uint64_t>(kb) * 1024;
}

// Entity for an XML special character, or null for any other character.
const char* xmlEntity(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

// Appends text escaped, with the bytes XML cannot carry written as U+FFFD; returns how many
// bytes were replaced.
size_t appendEscapedTo(std::string& out, const char* text) {
  if (text == nullptr) return 0;
  size_t replaced = 0;
  const char* p = text;
  while (*p != '\0') {
    size_t run = strcspn(p, "\"&'<>");
    if (run != 0) {
      replaced += KSH_AppendXmlChars(out, p, run);
      p += run;
      continue;
    }
    out += xmlEntity(*p);
    ++p;
  }
  return replaced;
}

// Copy of a query string with the value of every "password" item replaced, for tracing.
std::string maskPasswords(const char* query) {
  std::string out;
  if (query == nullptr) return out;
  const char* p = query;
  while (*p != '\0') {
    const char* end = strchr(p, '&');
    size_t itemLength = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    const char* eq = static_cast<const char*>(memchr(p, '=', itemLength));
    if (eq != nullptr && static_cast<size_t>(eq - p) == 8 && WSQL_NCaseCompare(p, "password", 8) == 0) {
      out.append(p, 9);
      out += "xxxxxxx";
    } else {
      out.append(p, itemLength);
    }
    if (end == nullptr) break;
    out += '&';
    p = end + 1;
  }
  return out;
}

}  // namespace

size_t WSQL_AppendXmlEscaped(std::string& out, const char* text) {
  return appendEscapedTo(out, text);
}

bool WSQL_HttpLegacyStatus() {
  return WSQL_CaseCompare(Base_GetEnv("KSH_HTTP_LEGACY_STATUS", "NO"), "YES") == 0;
}

HttpStatus WSQL_ErrorAnswerStatus(HttpStatus status) {
  return WSQL_HttpLegacyStatus() ? HTTP_STATUS_NORMAL : status;
}

// The one place the namespace setting is read.
namespace {
std::atomic<bool> gatewayStopping{false};
}  // namespace

void WSQL_SetStopping(bool stopping) { gatewayStopping.store(stopping); }
bool WSQL_Stopping() { return gatewayStopping.load(); }

const char* WSQL_SoapNamespace() { return Base_GetEnv("KSH_SOAP_NAMESPACE", "urn:orvane:listsit"); }

// ---------------------------------------------------------------------------------------
// WSQL_ResponseBuffer

WSQL_ResponseBuffer::WSQL_ResponseBuffer(uint64_t size)
    : buffer(nullptr), length(0), maxLength(0), mark(0), spanRoom(0), dirty(0), spanOpen(0),
      replacedNoted(0) {
  uint64_t capacity = size != 0 ? size : kDefaultBufferSize;
  if (capacity <= kMaximumCapacity) buffer = static_cast<char*>(calloc(capacity, 1));
  if (buffer != nullptr) {
    maxLength = capacity - 1;
  } else {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Unable to obtain %llu bytes for a response buffer; free memory and retry.",
                 static_cast<unsigned long long>(capacity));
  }
}

WSQL_ResponseBuffer::~WSQL_ResponseBuffer() { free(buffer); }

uint64_t WSQL_ResponseBuffer::getLength() {
  if (dirty) recalc();
  return length;
}

uint64_t WSQL_ResponseBuffer::freeSpace() { return maxLength - getLength(); }

WSQL_ResponseBuffer::operator char*() {
  if (buffer == nullptr) return nullptr;
  settle();
  dirty = 1;
  mark = length;
  return buffer + length;
}

uint64_t WSQL_ResponseBuffer::recalc() {
  if (!dirty || buffer == nullptr) return 0;
  // Measured from the offset the pointer was handed out at, not from the last measured end:
  // the caller may still be writing there (a length asked for before the write, or a second
  // write at the same pointer), and a measurement must not make that text invisible. The
  // search stops at the terminator byte, so a caller that wrote too far cannot make the
  // length run past the storage.
  uint64_t before = length;
  length = mark + strnlen(buffer + mark, maxLength - mark);
  buffer[length] = '\0';
  return length > before ? length - before : 0;
}

void WSQL_ResponseBuffer::settle() {
  if (dirty) recalc();
  dirty = 0;
  spanOpen = 0;
}

char* WSQL_ResponseBuffer::reserve(uint64_t n, uint64_t* room) {
  settle();
  if (buffer == nullptr || n > maxLength - length) {
    if (reallocBuffer(n) != 0) return nullptr;
  }
  spanOpen = 1;
  spanRoom = maxLength - length;
  if (room != nullptr) *room = spanRoom;
  return buffer + length;
}

int WSQL_ResponseBuffer::commit(uint64_t written) {
  if (!spanOpen || written > spanRoom) return 1;
  length += written;
  buffer[length] = '\0';
  spanOpen = 0;
  return 0;
}

int WSQL_ResponseBuffer::append(const char* data, uint64_t n) {
  settle();
  uint64_t used = length;
  // Without storage even an empty append must grow it: the terminator needs a byte.
  if (buffer == nullptr || n > maxLength - used) {
    if (reallocBuffer(n) != 0) return 1;
  }
  if (n != 0) memcpy(buffer + used, data, n);
  length = used + n;
  // Terminated explicitly: after clear() the bytes beyond the content are stale.
  buffer[length] = '\0';
  return 0;
}

namespace {
// Adapts a response buffer to KSH_AppendXmlChars, keeping the first append failure.
struct BufferAppender {
  WSQL_ResponseBuffer* buffer;
  int rc;
  void append(const char* data, size_t n) {
    if (rc == 0 && n != 0) rc = buffer->append(data, n);
  }
};
}  // namespace

void WSQL_ResponseBuffer::noteReplaced(const char* what, size_t count) {
  if (count == 0 || replacedNoted != 0) return;
  replacedNoted = 1;
  Trace_Printf(&traceAnchor, TRACE_ERROR,
               "%s holds %llu byte(s) XML cannot carry (control or invalid UTF-8); the answer "
               "shows U+FFFD in their place.",
               what != nullptr && *what != '\0' ? what : "A value",
               static_cast<unsigned long long>(count));
}

int WSQL_ResponseBuffer::appendEscaped(const char* text, const char* what) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p != '\0') {
    size_t run = strcspn(p, "\"&'<>");
    if (run != 0) {
      if (KSH_XmlCarries(p, run)) {
        if (append(p, run) != 0) return 1;
      } else {
        BufferAppender sink = {this, 0};
        noteReplaced(what, KSH_AppendXmlChars(sink, p, run));
        if (sink.rc != 0) return 1;
      }
      p += run;
      continue;
    }
    const char* entity = xmlEntity(*p);
    if (append(entity, strlen(entity)) != 0) return 1;
    ++p;
  }
  return 0;
}

int WSQL_ResponseBuffer::reallocBuffer(uint64_t extra) {
  if (extra > kMaximumCapacity || maxLength > kMaximumCapacity - extra ||
      maxLength + extra > kMaximumCapacity / 2) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Response buffer cannot grow by %llu bytes beyond %llu; the answer is too large.",
                 static_cast<unsigned long long>(extra),
                 static_cast<unsigned long long>(maxLength));
    return 1;
  }
  // Text a caller formatted in place is content too: count it before the storage moves. The
  // old storage goes, so an end pointer or span handed out is void from here on.
  settle();
  uint64_t capacity = (maxLength + extra) * 2;
  if (capacity < kMinimumCapacity) capacity = kMinimumCapacity;
  // Grown in place where the heap can (a large buffer is remapped, not copied); the new room
  // is not cleared, the content stays terminated.
  char* grown = static_cast<char*>(realloc(buffer, capacity));
  if (grown == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Unable to grow the response buffer to %llu bytes; free memory and retry.",
                 static_cast<unsigned long long>(capacity));
    return 1;
  }
  buffer = grown;
  buffer[length] = '\0';
  maxLength = capacity - 1;
  return 0;
}

void WSQL_ResponseBuffer::clear() {
  length = 0;
  dirty = 0;
  spanOpen = 0;
  replacedNoted = 0;
  if (buffer != nullptr) buffer[0] = '\0';
}

// ---------------------------------------------------------------------------------------
// WSQL_HttpServer

WSQL_HttpServer::WSQL_HttpServer()
    : respBuffer(nullptr),
      queryItems{},
      xmlHeaders(nullptr),
      numQueryItems(0),
      requestStatus(0),
      errorMessage(nullptr),
      errorDetail(nullptr),
      errorCode(0),
      errorHttpStatus(HTTP_STATUS_NORMAL),
      queryCopy(nullptr),
      streamThreshold(0),
      rowsBuffered(0),
      rowsSent(0),
      closeRowsText(nullptr),
      closeAnswerText(nullptr),
      streamKind(WSQL_STREAM_NONE),
      streamStarted(0),
      streamFailed(0),
      streamMovedAway(0),
      holdState(kNotHeld),
      holdLimit(0),
      heldStatus(HTTP_STATUS_NORMAL) {}

WSQL_HttpServer::~WSQL_HttpServer() {
  delete respBuffer;
  delete xmlHeaders;  // frees the lines through the list's destructor callback
  free(errorMessage);
  free(errorDetail);
  free(queryCopy);
}

int WSQL_HttpServer::writeText(const char* text, size_t n) {
  if (holdState == kHeadHeld) {
    try {
      heldText.append(text, n);
    } catch (const std::bad_alloc&) {
      return KSH_NO_ROOM;
    }
    return 0;
  }
  unsigned long len = n;
  return writeClient(text, &len);
}

int WSQL_HttpServer::writeBuffer(bool utf8) {
  if (respBuffer == nullptr) return 1;
  unsigned long len = respBuffer->getLength();
  int rc = 0;
  if (holdState == kHeadHeld) {
    rc = writeText(respBuffer->getBuffer(), len);
  } else if (len != 0) {
    rc = utf8 ? writeClientUTF8(respBuffer->getBuffer(), &len)
              : writeClient(respBuffer->getBuffer(), &len);
  }
  respBuffer->clear();
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Writing the response of %s failed with %d.",
                 getPathInfo(), rc);
    return KSH_BAD_INPUT;
  }
  return 0;
}

int WSQL_HttpServer::writeClientBuffer() { return writeBuffer(false); }

int WSQL_HttpServer::writeClientBufferUTF8() { return writeBuffer(true); }

int WSQL_HttpServer::flushClient() { return 0; }

const char* WSQL_HttpServer::getRequestId() { return ""; }

const char* WSQL_HttpServer::getHeaderField(const char*) { return nullptr; }

int WSQL_HttpServer::sendFile(int, uint64_t) { return 1; }

unsigned WSQL_HttpServer::getResponseCode() { return 0; }

void WSQL_HttpServer::allowStreaming(WSQL_StreamKind kind) {
  if (streamStarted) return;  // the answer streaming keeps its kind to its end
  streamKind = kind;
  streamThreshold = kind != WSQL_STREAM_NONE ? streamThresholdBytes() : 0;
}

int WSQL_HttpServer::streamRows(const char* closeRows, const char* closeAnswer) {
  if (streamKind == WSQL_STREAM_NONE || respBuffer == nullptr) return 0;
  if (streamFailed) return KSH_FAULT;
  rowsBuffered++;
  closeRowsText = closeRows;
  closeAnswerText = closeAnswer;
  // Before the first chunk an error still makes the answer the fault alone (nothing is sent
  // yet); after it, the engine stops and the answer ends with the fault.
  if (isRequestErrorSet()) return streamStarted ? KSH_FAULT : 0;
  if (streamStarted && WSQL_Stopping()) {
    // A stop ends the answer here, at a row: the rows sent, then the fault.
    setRequestError(false, "The gateway is stopping: the answer ends after the rows sent.", nullptr, 0);
    return KSH_FAULT;
  }
  if (holdState == kHoldAsked) {
    if (respBuffer->getLength() < holdLimit) return 0;  // still to be rendered whole
    holdState = kNotHeld;
    Trace_Printf(&traceAnchor, TRACE_STATE,
                 "Answer of %s passed %llu bytes: it is sent as XML, not rendered",
                 getPathInfo(), static_cast<unsigned long long>(holdLimit));
  }
  if (streamThreshold == 0 || respBuffer->getLength() < streamThreshold) return 0;
  if (!streamStarted) {
    if (streamKind == WSQL_STREAM_SOAP) {
      startSoapResponse();
    } else if (streamKind == WSQL_STREAM_JSON) {
      HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, sizeof kCacheValue - 1, kCacheValue};
      writeHeaders(HTTP_STATUS_NORMAL, HTTP_MEDIA_JSON, 0, 1, &cache);
    } else {
      HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, sizeof kCacheValue - 1, kCacheValue};
      writeXMLHeader(1, &cache);
    }
    streamStarted = 1;
  }
  int rc = writeBuffer(streamKind == WSQL_STREAM_GET);
  if (rc == 0) rc = flushClient();
  if (rc == HTTP_MOVE_TO_WORKER) {
    // Nothing has reached the client: the rows stop and the answer is dropped, unwritten.
    streamFailed = 1;
    streamMovedAway = 1;
    setRequestError(false, "The answer is made again on a worker thread.", nullptr, 0);
    return KSH_FAULT;
  }
  if (rc != 0) {
    streamFailed = 1;
    setRequestError(false, "The client's connection ended before the answer was sent.", nullptr,
                    0);
    return KSH_FAULT;
  }
  rowsSent = rowsBuffered;
  return 0;
}

int WSQL_HttpServer::endStreamWithError() {
  if (respBuffer != nullptr) respBuffer->clear();  // the rows not sent yet are dropped
  if (streamMovedAway) {
    Trace_Printf(&traceAnchor, TRACE_DETAIL,
                 "Answer of %s dropped after %llu row(s): it is made again", getPathInfo(),
                 static_cast<unsigned long long>(rowsBuffered));
    return 0;
  }
  Trace_Printf(&traceAnchor, TRACE_ERROR,
               "Streamed answer of %s for %s ended after %llu row(s) sent: %s", getPathInfo(),
               getRequestClient(), static_cast<unsigned long long>(rowsSent),
               errorMessage != nullptr ? errorMessage : "the request failed");
  if (streamFailed) return 0;  // the connection has ended: nothing can follow
  std::string text = closeRowsText != nullptr ? closeRowsText : "";
  if (streamKind == WSQL_STREAM_SOAP) {
    // The fault follows the closed success element, inside the body.
    text += "</SOAP-CHK:Success>";
    appendFault(&text);
    text += kBodyEnd;
  } else if (streamKind == WSQL_STREAM_JSON) {
    // The rows are closed; the error follows them as a member of the answer's object.
    text += ",\"error\":";
    appendProblem(&text);
    if (closeAnswerText != nullptr) text += closeAnswerText;
  } else {
    text += "<error>";
    if (appendEscapedTo(text, errorMessage) != 0) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "The error text holds byte(s) XML cannot carry; the answer shows U+FFFD.");
    }
    text += "</error>\n";
    if (closeAnswerText != nullptr) text += closeAnswerText;
  }
  writeText(text.data(), text.size());
  return 0;
}

void WSQL_HttpServer::dump() {
  if (!Trace_On(&traceAnchor, TRACE_DUMP)) return;
  std::string query = maskPasswords(getQueryString());
  Trace_Printf(&traceAnchor, TRACE_DUMP, "Request method: %s query: %s",
               getRequestMethod(), query.c_str());
}

int WSQL_HttpServer::returnError(HttpStatus status, const char* message, unsigned code) {
  if (message == nullptr) message = "";
  dropHeldAnswer();  // the page is the answer
  if (streamStarted) {
    // The XML answer is on its way: a page cannot follow it (it ended with its own error).
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Error page of %s not sent after a streamed answer: %s",
                 getPathInfo(), message);
    return 0;
  }
  // The message may carry a hub's text about the client's request: escaped, it stays text.
  std::string shown;
  appendEscapedTo(shown, message);
  std::vector<char> page(shown.size() + 240);
  int n = snprintf(page.data(), page.size(), kErrorPage,
                   static_cast<int>(static_cast<uint32_t>(status) - HTTP_STATUS_BASE),
                   static_cast<int>(code), shown.c_str());
  if (n < 0) return 0;
  size_t written = static_cast<size_t>(n) < page.size() ? static_cast<size_t>(n) : page.size() - 1;
  writeHeaders(WSQL_ErrorAnswerStatus(status), HTTP_MEDIA_HTML, 0, 0, nullptr);
  writeText(page.data(), written);
  return 0;
}

int WSQL_HttpServer::writeXMLHeader(unsigned headerCount, HttpSendHeader* headers) {
  return writeXMLHead(HTTP_STATUS_NORMAL, headerCount, headers);
}

void WSQL_HttpServer::holdAnswer(uint64_t maxBytes) {
  if (streamStarted || holdState != kNotHeld) return;
  holdState = kHoldAsked;
  holdLimit = maxBytes;
}

int WSQL_HttpServer::releaseHeldAnswer() {
  if (holdState != kHeadHeld) {
    holdState = kNotHeld;
    return 0;
  }
  holdState = kNotHeld;
  std::vector<HttpSendHeader> headers;
  for (const auto& h : heldHeaders) {
    headers.push_back({h.first, static_cast<uint32_t>(h.second.size()), h.second.c_str()});
  }
  int rc = writeHeaders(heldStatus, HTTP_MEDIA_XML, 0, static_cast<unsigned>(headers.size()),
                        headers.empty() ? nullptr : headers.data());
  std::string text;
  text.swap(heldText);
  unsigned long len = text.size();
  int written = len != 0 ? writeClientUTF8(text.data(), &len) : 0;
  heldHeaders.clear();
  return rc != 0 ? rc : written;
}

void WSQL_HttpServer::dropHeldAnswer() {
  holdState = kNotHeld;
  heldHeaders.clear();
  std::string().swap(heldText);
}

int WSQL_HttpServer::writeXMLHead(HttpStatus status, unsigned headerCount,
                                  HttpSendHeader* headers) {
  int rc = 0;
  if (holdState == kHoldAsked) {
    try {
      heldStatus = status;
      heldHeaders.clear();
      for (unsigned i = 0; i < headerCount && headers != nullptr; i++) {
        heldHeaders.emplace_back(headers[i].id, std::string(headers[i].value, headers[i].length));
      }
      holdState = kHeadHeld;
    } catch (const std::bad_alloc&) {
      dropHeldAnswer();  // sent as it comes instead
    }
  }
  if (holdState != kHeadHeld) rc = writeHeaders(status, HTTP_MEDIA_XML, 0, headerCount, headers);
  writeText(kXmlDeclaration, sizeof kXmlDeclaration - 1);
  if (xmlHeaders != nullptr) {
    LinkedListIter iter(xmlHeaders);
    while (const char* line = static_cast<const char*>(iter.Next())) {
      writeText(line, strlen(line));
    }
  }
  return rc;
}

void WSQL_HttpServer::setBuffer(unsigned long size) {
  delete respBuffer;
  respBuffer = new (std::nothrow) WSQL_ResponseBuffer(size);
  if (respBuffer != nullptr && respBuffer->getBuffer() == nullptr) {
    delete respBuffer;
    respBuffer = nullptr;
  }
}

int WSQL_HttpServer::append(const char* text) {
  if (respBuffer == nullptr) return 1;
  if (text == nullptr) return 0;
  return respBuffer->append(text, strlen(text));
}

int WSQL_HttpServer::appendUTF8(const char* text) { return append(text); }

int WSQL_HttpServer::appendText(const char* text) {
  if (respBuffer == nullptr) return 1;
  return respBuffer->appendEscaped(text);
}

int WSQL_HttpServer::appendTextUTF8(const char* text) { return appendText(text); }

int WSQL_HttpServer::parseQueryString() {
  free(queryCopy);
  queryCopy = nullptr;
  numQueryItems = 0;
  const char* query = getQueryString();
  if (query == nullptr || *query == '\0') return 0;
  // Split in a copy of our own: the query text belongs to the transport.
  queryCopy = WSQL_Strdup(query, 0);
  if (queryCopy == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to decode the query string of %s.",
                 getPathInfo());
    return 0;
  }
  numQueryItems = WSQL_ParseQueryString(queryCopy, queryItems, WSQL_MAX_QUERY_ITEMS);
  return numQueryItems;
}

const char* WSQL_HttpServer::getQueryValue(const char* name) const {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < numQueryItems; ++i) {
    if (queryItems[2 * i] != nullptr && strcmp(queryItems[2 * i], name) == 0) {
      return queryItems[2 * i + 1];
    }
  }
  return nullptr;
}

int WSQL_HttpServer::addXMLHeader(char* line) {
  if (line == nullptr) return KSH_NO_ROOM;
  if (xmlHeaders == nullptr) {
    xmlHeaders = new (std::nothrow) LinkedList(static_cast<WSQL_Lock*>(nullptr), free);
    if (xmlHeaders == nullptr) {
      free(line);
      return KSH_NO_ROOM;
    }
  }
  if (xmlHeaders->AppendEntry(line) != 0) {
    free(line);
    return KSH_NO_ROOM;
  }
  return 0;
}

int WSQL_HttpServer::addRawXMLHeader(const char* text) {
  if (text == nullptr) return KSH_NO_ROOM;
  return addXMLHeader(WSQL_Strdup(text, 0));
}

int WSQL_HttpServer::addXSLReference(const char* href) {
  // The reference usually comes from the client ("xsl"); escaped, it cannot close the
  // pseudo-attribute or the processing instruction.
  std::string line = "<?xml-stylesheet type=\"text/xsl\" href=\"";
  if (appendEscapedTo(line, href) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Item xsl holds bytes XML cannot carry; the reference shows U+FFFD in their place.");
  }
  line += "\" ?>\n";
  return addXMLHeader(WSQL_Strdup(line.c_str(), 0));
}

void WSQL_HttpServer::setRequestError(bool clientError, const char* message, const char* detail,
                                      unsigned code, HttpStatus httpStatus) {
  if (requestStatus >= WSQL_REQUEST_SERVER_ERROR) return;
  errorMessage = message != nullptr ? WSQL_Strdup(message, 0) : nullptr;
  errorDetail = detail != nullptr ? WSQL_Strdup(detail, 0) : nullptr;
  errorCode = code;
  errorHttpStatus = httpStatus;
  requestStatus |= clientError ? WSQL_REQUEST_CLIENT_ERROR : WSQL_REQUEST_SERVER_ERROR;
}

void WSQL_HttpServer::setRequestMemoryError() {
  setRequestError(false, "Unable to obtain memory.", nullptr, 0);
}

void WSQL_HttpServer::setStartError(int status, const char* cause) {
  if (isRequestErrorSet()) return;
  char message[64];
  snprintf(message, sizeof message, "Unable to start request (%d)", status);
  bool client = KSH_IsRequestFault(status);
  if (cause != nullptr && *cause == '\0') cause = nullptr;
  HttpStatus page = HTTP_STATUS_NORMAL;
  if (status == KSH_SQL_LOGON_READ_ONLY) page = HTTP_STATUS_FORBIDDEN;
  if (status == KSH_SQL_UNKNOWN_TABLE) page = HTTP_STATUS_NOT_FOUND;
  setRequestError(client, message, client ? cause : nullptr, 0, page);
}

HttpStatus WSQL_HttpServer::getErrorHttpStatus() const {
  if (errorHttpStatus != HTTP_STATUS_NORMAL) return errorHttpStatus;
  return isClientError() ? HTTP_STATUS_BAD_REQUEST : HTTP_STATUS_REQUEST_FAILED;
}

bool WSQL_HttpServer::isRequestErrorSet() const {
  return (requestStatus & (WSQL_REQUEST_CLIENT_ERROR | WSQL_REQUEST_SERVER_ERROR)) != 0;
}

int WSQL_HttpServer::WriteSoapResponse() {
  try {
    if (streamStarted) {
      if (isRequestErrorSet() || streamFailed) return endStreamWithError();
      if (writeClientBuffer() != 0) return KSH_BAD_INPUT;
      return finishSoapResponse();
    }
    if (isRequestErrorSet()) return writeSoapErrorResponse();
    int rc = startSoapResponse();
    if (rc != 0) return rc;
    if (writeClientBuffer() != 0) return KSH_BAD_INPUT;
    return finishSoapResponse();
  } catch (const std::bad_alloc&) {
    // The envelope's text could not be built (its header is out, none of its text): a fault of
    // fixed text, which needs no memory, ends the answer instead.
    static const char kNoMemoryFault[] =
        "<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Server</faultcode>\n<faultstring>Unable to obtain "
        "memory.</faultstring></SOAP-ENV:Fault>";
    static const char kSuccessClose[] = "</SOAP-CHK:Success>";
    if (streamFailed) return KSH_NO_ROOM;
    if (streamStarted) {
      writeText(kSuccessClose, sizeof kSuccessClose - 1);
    } else {
      writeText(kEnvelopeStart, sizeof kEnvelopeStart - 1);
    }
    writeText(kNoMemoryFault, sizeof kNoMemoryFault - 1);
    writeText(kBodyEnd, sizeof kBodyEnd - 1);
    return KSH_NO_ROOM;
  }
}

int WSQL_HttpServer::startSoapResponse() {
  HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, sizeof kCacheValue - 1, kCacheValue};
  writeXMLHeader(1, &cache);
  std::string text = kEnvelopeStart;
  text += "<SOAP-CHK:Success xmlns:SOAP-CHK = \"";
  appendEscapedTo(text, WSQL_SoapNamespace());
  text += "\" xmlns=\"urn:vorlan-soap:attributes\">";
  writeText(text.data(), text.size());
  return 0;
}

int WSQL_HttpServer::finishSoapResponse() {
  writeText(kSuccessEnd, sizeof kSuccessEnd - 1);
  return 0;
}

void WSQL_HttpServer::appendFault(std::string* text) {
  bool client = isClientError();
  // Message and detail often carry client input (a parser message, a table or user name):
  // escaped, they stay text and cannot add markup to the fault.
  *text += "<SOAP-ENV:Fault>";
  *text += client ? "\n<faultcode>SOAP-ENV:Client</faultcode>"
                  : "\n<faultcode>SOAP-ENV:Server</faultcode>";
  *text += "\n<faultstring>";
  size_t replaced = appendEscapedTo(*text, errorMessage);
  *text += "</faultstring>";
  // The detail is one detail entry, a namespace-qualified element (SOAP 1.1): toolkits that
  // read a detail only as its entries (JAX-WS) see its text too.
  std::string detail;
  if (client && errorDetail != nullptr && *errorDetail != '\0') {
    replaced += appendEscapedTo(detail, errorDetail);
  } else if (!client) {
    // A server error keeps its own detail to the trace; the client gets the request's id, by
    // which an operator finds that trace.
    const char* id = getRequestId();
    if (id != nullptr && *id != '\0') {
      detail = "request id ";
      replaced += appendEscapedTo(detail, id);
    }
  }
  if (!detail.empty()) {
    *text += "\n<detail><message xmlns=\"";
    appendEscapedTo(*text, WSQL_SoapNamespace());
    *text += "\">" + detail + "</message></detail>\n";
  }
  if (replaced != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "The fault text holds %llu byte(s) XML cannot carry; the answer shows U+FFFD "
                 "in their place.",
                 static_cast<unsigned long long>(replaced));
  }
  *text += "</SOAP-ENV:Fault>";
}

int WSQL_HttpServer::writeSoapErrorResponse() {
  // SOAP 1.1 over HTTP answers a fault with 500, whatever its faultcode; a body that is not
  // of an XML type was no SOAP request at all (415).
  HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, sizeof kCacheValue - 1, kCacheValue};
  HttpStatus status = errorHttpStatus == HTTP_STATUS_UNSUPPORTED_MEDIA
                          ? HTTP_STATUS_UNSUPPORTED_MEDIA
                          : HTTP_STATUS_REQUEST_FAILED;
  writeXMLHead(WSQL_ErrorAnswerStatus(status), 1, &cache);
  std::string text = kEnvelopeStart;
  appendFault(&text);
  text += kBodyEnd;
  writeText(text.data(), text.size());
  return 0;
}

// ------------------------------------------------------------------------------------------
// JSON answers
// ------------------------------------------------------------------------------------------

namespace {

struct StatusReason {
  HttpStatus status;
  unsigned code;
  const char* reason;
};
const StatusReason kStatusReasons[] = {
    {HTTP_STATUS_NORMAL, 200, "OK"},
    {HTTP_STATUS_BAD_REQUEST, 400, "Bad Request"},
    {HTTP_STATUS_UNAUTHORIZED, 401, "Unauthorized"},
    {HTTP_STATUS_FORBIDDEN, 403, "Forbidden"},
    {HTTP_STATUS_NOT_FOUND, 404, "Not Found"},
    {HTTP_STATUS_BAD_METHOD, 405, "Method Not Allowed"},
    {HTTP_STATUS_UNSUPPORTED_MEDIA, 415, "Unsupported Media Type"},
    {HTTP_STATUS_REQUEST_FAILED, 500, "Internal Server Error"},
    {HTTP_STATUS_UNAVAILABLE, 503, "Service Unavailable"},
    {HTTP_STATUS_MOVED, 301, "Moved Permanently"},
};

const StatusReason& statusReason(HttpStatus status) {
  for (const StatusReason& s : kStatusReasons) {
    if (s.status == status) return s;
  }
  return kStatusReasons[7];  // 500
}

}  // namespace

unsigned WSQL_HttpStatusCode(HttpStatus status) { return statusReason(status).code; }

HttpStatus WSQL_HttpServer::getJsonErrorStatus() const {
  if (errorMessage != nullptr && strncmp(errorMessage, "Server busy", 11) == 0) {
    return HTTP_STATUS_UNAVAILABLE;
  }
  return getErrorHttpStatus();
}

void WSQL_HttpServer::appendProblem(std::string* text) {
  const StatusReason& s = statusReason(getJsonErrorStatus());
  *text += "{\"type\":\"about:blank\",\"title\":\"";
  *text += s.reason;
  *text += "\",\"status\":" + std::to_string(s.code) + ",\"detail\":";
  WSQL_AppendJson(text, errorMessage != nullptr ? errorMessage : "The request failed.");
  // As in a SOAP fault: a client error shows its detail, a server error only the request id.
  if (isClientError() && errorDetail != nullptr && *errorDetail != '\0') {
    *text += ",\"cause\":";
    WSQL_AppendJson(text, errorDetail);
  }
  const char* id = getRequestId();
  if (id != nullptr && *id != '\0') {
    *text += ",\"requestId\":";
    WSQL_AppendJson(text, id);
  }
  *text += "}";
}

int WSQL_HttpServer::writeJsonErrorResponse(const char* realm) {
  std::string text;
  appendProblem(&text);
  text += "\n";
  HttpSendHeader headers[2] = {{HTTP_HEADER_CACHE_CONTROL, sizeof kCacheValue - 1, kCacheValue}};
  unsigned count = 1;
  std::string challenge;
  HttpStatus status = getJsonErrorStatus();
  if (status == HTTP_STATUS_UNAUTHORIZED && realm != nullptr) {
    challenge = std::string("Basic realm=\"") + realm + "\", charset=\"UTF-8\"";
    headers[count++] = {HTTP_HEADER_WWW_AUTHENTICATE, static_cast<uint32_t>(challenge.size()),
                        challenge.c_str()};
  }
  writeHeaders(status, HTTP_MEDIA_PROBLEM_JSON, 0, count, headers);
  writeText(text.data(), text.size());
  return 0;
}

int WSQL_HttpServer::WriteJsonResponse() {
  try {
    if (streamStarted) {
      if (isRequestErrorSet() || streamFailed) return endStreamWithError();
      return writeBuffer(true) != 0 ? KSH_BAD_INPUT : 0;
    }
    if (isRequestErrorSet()) return writeJsonErrorResponse();
    HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, sizeof kCacheValue - 1, kCacheValue};
    writeHeaders(HTTP_STATUS_NORMAL, HTTP_MEDIA_JSON, 0, 1, &cache);
    return writeBuffer(true) != 0 ? KSH_BAD_INPUT : 0;
  } catch (const std::bad_alloc&) {
    return KSH_NO_ROOM;
  }
}
