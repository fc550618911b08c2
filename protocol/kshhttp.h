// kshhttp: one HTTP exchange as the gateway sees it (WSQL_HttpServer) and the growable buffer
// its response body is built in (WSQL_ResponseBuffer). The exchange does the escaping, XML
// header lines, SOAP envelopes, HTML error page, JSON answers and problem documents,
// first-error-only error state and the streaming of large row answers; the transport operations belong to the class that binds it
// to the HTTP service library.
#ifndef ORVANE_PROTOCOL_KSHHTTP_H
#define ORVANE_PROTOCOL_KSHHTTP_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "core/kshlst.h"
#include "platform/http/http.h"

// Growable character buffer. The storage is zero-filled when it is allocated (growth keeps the
// content and its terminator, not the bytes beyond) and one byte beyond maxLength is always
// kept for a terminator, so the content is always a NUL-terminated text. Status results: 0 success, 1 no storage or the storage could not
// grow (the content is then left as it was). Not thread-safe: one exchange, one thread.
class WSQL_ResponseBuffer {
 public:
  // Capacity `size` bytes, or 10240 when size is 0. When the storage cannot be obtained
  // the buffer is empty with no capacity (getBuffer() is null); appends then try to grow it.
  explicit WSQL_ResponseBuffer(uint64_t size);
  ~WSQL_ResponseBuffer();
  WSQL_ResponseBuffer(const WSQL_ResponseBuffer&) = delete;
  WSQL_ResponseBuffer& operator=(const WSQL_ResponseBuffer&) = delete;

  char* getBuffer() const { return buffer; }  // the storage; owned by the buffer
  uint64_t getLength();                        // content length (recalculated when dirty)
  uint64_t getMaxLength() const { return maxLength; }
  uint64_t freeSpace();                        // maxLength - getLength()

  // Pointer to the end of the content, for a caller that formats directly into the buffer:
  // it may write at most freeSpace() characters and a terminator there. The buffer is then
  // marked dirty at that offset and stays so until the buffer itself next changes (append,
  // growth, clear, reserve) or a new end pointer is taken: every getLength(), freeSpace() or
  // recalc() in between measures the text from that offset again, so asking for the room
  // before writing, or the length between two writes at the same pointer, loses nothing.
  // The pointer is void once the buffer changes. Null without storage.
  operator char*();

  // Measures the text written at the dirty offset (bounded by the storage) and returns the
  // number of characters that adds to the length measured before. The dirty mark stays.
  uint64_t recalc();

  // Write span for a caller that knows how much it wrote (binary-safe, no terminator
  // needed): reserve() makes room for at least n characters after the content (growing as
  // append does) and returns the write position, with the room in *room (may be null); the
  // caller writes there and commit(written) adds exactly `written` characters. Queries in
  // between do not disturb the span. reserve returns null when the buffer cannot grow (the
  // content is kept). commit returns 0, or 1 when no span is open, the buffer changed since
  // reserve (the span is void), or written exceeds the room (nothing is added then).
  char* reserve(uint64_t n, uint64_t* room);
  int commit(uint64_t written);

  // Appends n bytes, growing with reallocBuffer(n) when they do not fit. 0 or 1.
  int append(const char* data, uint64_t n);

  // Appends `text` with the five XML special characters replaced by their entities
  // (&quot; &amp; &apos; &lt; &gt;) and every byte XML cannot carry (control byte, invalid
  // UTF-8, U+FFFE/U+FFFF) written as U+FFFD, which noteReplaced reports under `what` (the
  // item or column the text came from; may be null). 0, or 1 when the buffer could not
  // grow: what was written up to then stays, terminated.
  int appendEscaped(const char* text, const char* what = nullptr);

  // Records that `count` bytes of `what` were written as U+FFFD: the first time since the
  // buffer was made or cleared (once per answer) writes an error trace line naming `what`.
  void noteReplaced(const char* what, size_t count);

  // New capacity (maxLength + extra) * 2 (at least 16), the content kept (the storage grown
  // in place where the heap can). 0, or 1 when the capacity would overflow or memory cannot
  // be obtained (the old storage is kept).
  int reallocBuffer(uint64_t extra);

  // Empties the content; the storage is kept (only its first byte is reset).
  void clear();

 private:
  void settle();       // folds directly written text into the content, ends any span

  char* buffer;        // storage of maxLength + 1 bytes; owned (calloc/free)
  uint64_t length;     // characters of content
  uint64_t maxLength;  // capacity less the terminator byte
  uint64_t mark;       // while dirty: the offset the end pointer was taken at
  uint64_t spanRoom;   // while a span is open: the room reserve() handed out
  uint8_t dirty;       // a caller was handed the end pointer; measured again on each use
  uint8_t spanOpen;    // reserve() was called and neither commit nor a change followed
  uint8_t replacedNoted;  // a replacement was traced for the current answer
};

// The gateway's SOAP namespace (KSH_SOAP_NAMESPACE, default "urn:orvane:listsit"): that of the
// success element, of the method elements in the served WSDL, and the one a prefixed method
// element must be in. The text lives as long as the process environment is unchanged.
const char* WSQL_SoapNamespace();

// The gateway is stopping (set by the runtime's stop, cleared for a new start): an answer that
// streams ends at its next row with the fault "The gateway is stopping..." after the rows sent.
// Safe from any thread.
void WSQL_SetStopping(bool stopping);
bool WSQL_Stopping();

// Appends `text` to `out` with the five XML special characters written as entities and every
// byte XML cannot carry as U+FFFD; returns how many bytes were replaced. Null appends nothing.
size_t WSQL_AppendXmlEscaped(std::string& out, const char* text);

// KSH_HTTP_LEGACY_STATUS=YES: faults, error pages and missing files answer 200, as they did
// before they carried their own status (for old clients that read only a 200 answer).
bool WSQL_HttpLegacyStatus();
// The status an error answer is sent with: `status`, or a plain 200 under
// KSH_HTTP_LEGACY_STATUS=YES.
HttpStatus WSQL_ErrorAnswerStatus(HttpStatus status);

// Number of name/value pairs kept from a query string.
constexpr int WSQL_MAX_QUERY_ITEMS = 20;

// Answers that may be streamed to the client while their rows are fetched
// (WSQL_HttpServer::allowStreaming).
enum WSQL_StreamKind : uint8_t {
  WSQL_STREAM_NONE = 0,  // the answer is built whole, then sent
  WSQL_STREAM_SOAP = 1,  // a QX_Get success answer inside the SOAP success envelope
  WSQL_STREAM_GET = 2,   // the answer of a GET query action
  WSQL_STREAM_JSON = 3   // a JSON answer of the JSON face
};

// The HTTP status code a status value stands for (200, 400, 401, 403, 404, 405, 415, 500,
// 503, 301); 500 for one it does not know.
unsigned WSQL_HttpStatusCode(HttpStatus status);

// Bits of WSQL_HttpServer::getRequestStatus().
constexpr uint32_t WSQL_REQUEST_CLIENT_ERROR = 0x80000000;  // a client error is recorded
constexpr uint32_t WSQL_REQUEST_SERVER_ERROR = 0x40000000;  // a server error is recorded

// One HTTP exchange. Abstract: a derived class supplies the transport operations and calls
// setBuffer() at construction. An exchange lives for one request and is used only by the
// thread that serves it; it has no lock.
//
// Status results of the operations implemented here: 0 success; 1 no response buffer, or it
// could not grow; 6 writing the buffered body failed; 7 no memory for a header line or its
// list. The envelope writers and the error page do not check the transport's results and
// return 0.
class WSQL_HttpServer {
 public:
  WSQL_HttpServer();
  // Releases the response buffer, the XML header lines and the error strings.
  virtual ~WSQL_HttpServer();
  WSQL_HttpServer(const WSQL_HttpServer&) = delete;
  WSQL_HttpServer& operator=(const WSQL_HttpServer&) = delete;

  // --- Transport (supplied by the binding). Texts belong to the exchange. ---
  virtual const char* getRequestMethod() = 0;   // "GET", "POST", ...
  virtual const char* getQueryString() = 0;     // raw query string, "" when none
  virtual const char* getPathInfo() = 0;        // request path; names the request in traces
  virtual const char* getPathTranslated() = 0;  // translated path
  virtual const char* getRequestClient() = 0;   // client address; host is the text up to ':'
  // The id the client sees in X-Request-Id (also in the trace lines and the audit record of
  // the request, and in the detail of a server fault); "" when the transport gives none.
  virtual const char* getRequestId();
  // Value of the request header field `name` (case-insensitive), or null when the request has
  // none (here, and for a transport without header fields: always null).
  virtual const char* getHeaderField(const char* name);
  // Sends the status line and headers and opens the body. contentLength 0 leaves the
  // length open. Returns 0 or the binding's error status.
  virtual int writeHeaders(HttpStatus status, HttpMediaType type, unsigned contentLength,
                           unsigned headerCount, HttpSendHeader* headers) = 0;

  // Writes the buffered body with writeClient and empties the buffer. 0, 1 without a
  // buffer, 6 when the write failed.
  virtual int writeClientBuffer();

  // Writes *length raw body bytes. Returns 0 or the binding's error status.
  virtual int writeClient(const void* data, unsigned long* length) = 0;
  // Reads the whole request body into *data (allocated by the callee with malloc; the
  // caller frees it) and its size into *length. Returns 0 or the binding's error status.
  virtual int readClient(void** data, unsigned long* length) = 0;
  // As writeClient, for body bytes to be sent as UTF-8.
  virtual int writeClientUTF8(const void* data, unsigned long* length) = 0;

  // As writeClientBuffer, writing through writeClientUTF8.
  virtual int writeClientBufferUTF8();

  // Sends what has been written so far and keeps the body open for more (a streamed answer).
  // 0, or the binding's error status (the client's connection ended), or HTTP_MOVE_TO_WORKER
  // when the binding drops this answer to make it again elsewhere (nothing more is to be
  // written). Here: nothing to send, 0; a binding that cannot stream keeps this default and
  // its answers stay whole.
  virtual int flushClient();

  // Sends the first `size` bytes of the open file `fd` as the whole body, after writeHeaders.
  // 0 when the transport took it (it then owns fd, closes it and sends the bytes from it);
  // else the caller still owns fd and writes the body itself. Here: never taken (1).
  virtual int sendFile(int fd, uint64_t size);

  // The HTTP status code of the answer once its headers were given (200, 404, ...), or 0
  // when it has none yet or the transport cannot tell. Here: 0.
  virtual unsigned getResponseCode();

  // Traces the request method and query string (password values masked).
  virtual void dump();

  // Sends the HTML error page showing `status` (less the library's status base), `code`
  // and `message`, with that status (WSQL_ErrorAnswerStatus) and the HTML media type.
  // `message` is shown escaped. Returns 0.
  virtual int returnError(HttpStatus status, const char* message, unsigned code);

  // Sends the headers (plain status, XML media type, open length, the given extra headers),
  // the XML declaration and every registered header line in the order added. Returns the
  // result of writeHeaders.
  virtual int writeXMLHeader(unsigned headerCount, HttpSendHeader* headers);

  // Replaces the response buffer by a new one of `size` bytes (10240 when 0). When no storage
  // can be obtained the exchange has no buffer and the append operations return 1.
  virtual void setBuffer(unsigned long size);

  virtual int append(const char* text);         // text unchanged. 0 or 1
  virtual int appendUTF8(const char* text);     // the same as append
  virtual int appendText(const char* text);     // text XML-escaped. 0 or 1
  virtual int appendTextUTF8(const char* text); // the same as appendText

  // --- Query string ---
  // Decodes a copy of getQueryString() into the query items (at most WSQL_MAX_QUERY_ITEMS);
  // returns their number. The items point into the exchange's own copy.
  int parseQueryString();
  char** getQueryItems() { return queryItems; }  // names at [2i], values at [2i+1]
  int getNumQueryItems() const { return numQueryItems; }
  // Value of the first item named exactly `name` (case-sensitive), or null.
  const char* getQueryValue(const char* name) const;

  WSQL_ResponseBuffer* getBuffer() { return respBuffer; }  // may be null; owned here

  // --- Lines after the XML declaration ---
  // Takes ownership of `line` (malloc'd; freed by the exchange, also on failure). 0 or 7.
  int addXMLHeader(char* line);
  // Registers a copy of `text`. 0 or 7.
  int addRawXMLHeader(const char* text);
  // Registers an xml-stylesheet line for `href`; the reference is XML-escaped so that it
  // cannot end the line's markup. 0 or 7.
  int addXSLReference(const char* href);

  // --- Request error state: only the first error recorded is kept ---
  // Records copies of message and detail (null stays null) and `code`, as a client error or
  // a server error, unless an error is already recorded. `httpStatus` is the status a GET
  // action's error page answers with for it (HTTP_STATUS_UNAUTHORIZED for a refused logon,
  // HTTP_STATUS_FORBIDDEN for an access refusal, HTTP_STATUS_NOT_FOUND for an unknown table);
  // HTTP_STATUS_NORMAL leaves it to the kind: 400 for a client error, 500 for a server error.
  // A SOAP fault always answers 500.
  void setRequestError(bool clientError, const char* message, const char* detail,
                       unsigned code, HttpStatus httpStatus = HTTP_STATUS_NORMAL);
  // Records "Unable to start request (status)" for a request whose run ended with `status`
  // and recorded nothing: a client error with `cause` (the hub's message) as its detail when
  // the status says the request itself was at fault (KSH_IsRequestFault), else a server error.
  void setStartError(int status, const char* cause);
  void setRequestMemoryError();  // server error "Unable to obtain memory."
  bool isRequestErrorSet() const;
  bool isClientError() const { return (requestStatus & WSQL_REQUEST_CLIENT_ERROR) != 0; }
  uint32_t getRequestStatus() const { return requestStatus; }
  const char* getErrorMessage() const { return errorMessage; }  // null when none
  const char* getErrorDetail() const { return errorDetail; }    // null when none
  unsigned getErrorCode() const { return errorCode; }
  HttpStatus getErrorHttpStatus() const;  // the page status of the recorded error (above)

  // --- Streamed answers ---
  // An answer of `kind` may stream: once the buffered rows pass KSH_STREAM_KB, streamRows
  // sends the head of the answer and the buffer, and every later pass sends the buffer again.
  // Set by the SOAP entry (a top-level QX_Get) and the GET query action before the rows are
  // written; never for faults, status methods or sub-requests. No effect once streaming.
  void allowStreaming(WSQL_StreamKind kind);
  // Called by the request engine after each whole row appended to the buffer. closeRows is
  // the text that closes the engine's elements open around the rows (written before the
  // fault when the answer fails later); closeAnswer what follows the fault (GET: the
  // answer's root). Both are static texts. 0 while the answer may go on; 8 once the stream
  // has failed (a write or flush error: the client is gone) or an error is recorded after
  // the first chunk, and the engine then stops fetching. Below the threshold it does nothing.
  // A flush the binding answers with HTTP_MOVE_TO_WORKER ends the answer the same way, as a
  // broken stream that writes nothing more and traces no error (the answer is made again).
  int streamRows(const char* closeRows, const char* closeAnswer);
  bool isStreaming() const { return streamStarted != 0; }  // the head has been sent
  bool streamBroken() const { return streamFailed != 0; }  // a chunk could not be sent
  bool streamMoved() const { return streamMovedAway != 0; }  // the answer is made elsewhere
  uint64_t streamedRows() const { return rowsSent; }       // rows sent with the chunks

  // Ends a streamed answer that failed after its first chunk: the rows still buffered are
  // dropped, closeRows is written, then the error (SOAP: a SOAP-ENV:Fault element after the
  // closed success element, inside the body; GET: an <error> element), then the rest of the
  // document, so that it stays well-formed. Traces the request, the rows sent and the cause.
  // Writes nothing when the connection has ended. 0.
  int endStreamWithError();

  // --- Held answers (a GET answer rendered on the server before it is sent) ---
  // Keeps the answer instead of sending it: the XML head (status, headers, declaration and
  // header lines) and the body the engine writes are held while the buffered rows stay below
  // `maxBytes`. Past it the hold ends by itself and the answer goes on as XML, streaming as
  // any other (what was held so far is nothing: the head is written only with the first
  // chunk or at the end). Set before the rows are written; no effect once streaming.
  void holdAnswer(uint64_t maxBytes);
  // True when the whole answer is held: it was written completely and never left the hold.
  bool answerHeld() const { return holdState == kHeadHeld; }
  // The held XML as it would have gone out (from the declaration on). Empty when none.
  const std::string& heldAnswer() const { return heldText; }
  // Sends the held answer as it was written (its status, headers and XML) and ends the hold.
  // 0, or the transport's status. Nothing held: 0 and nothing sent.
  int releaseHeldAnswer();
  // Drops the held answer unsent (another answer, e.g. its HTML rendering, replaces it).
  void dropHeldAnswer();

  // --- SOAP answers ---
  // The success envelope around the buffered body, or the fault for the recorded error. A
  // streamed answer gets only its rest: the buffer and the envelope's end, or, after a
  // failure, endStreamWithError.
  // 0, or 6 when the buffered body could not be written (the envelope is then not closed).
  int WriteSoapResponse();
  int startSoapResponse();      // headers and the opening text of the success envelope. 0
  int finishSoapResponse();     // the closing text of the success envelope. 0
  int writeSoapErrorResponse(); // headers and the whole fault envelope, texts escaped. 0

  // --- JSON answers ---
  // The buffered JSON body with status 200 and the JSON media type, or the problem document
  // of the recorded error. A streamed answer gets only its rest: the buffer, or, after a
  // failure, endStreamWithError. 0, or 6 when the buffer could not be written.
  int WriteJsonResponse();
  // Headers (the error's status, application/problem+json, and for a 401 a Basic challenge
  // naming `realm`) and the problem document of the recorded error. 0.
  int writeJsonErrorResponse(const char* realm = nullptr);
  // The problem document (RFC 9457) of the recorded error, appended to *text: type, title
  // (the status's reason), status, detail (the error's message), the client error's own
  // detail as "cause", and the request's id. Texts are JSON-escaped.
  void appendProblem(std::string* text);
  // The status the JSON face answers the recorded error with: the error's page status,
  // 503 for "Server busy" (KSH_MAX_ACTIVE).
  HttpStatus getJsonErrorStatus() const;

 private:
  int writeText(const char* text, size_t length);  // writeClient of a text
  // writeXMLHeader with the given status.
  int writeXMLHead(HttpStatus status, unsigned headerCount, HttpSendHeader* headers);
  int writeBuffer(bool utf8);
  void appendFault(std::string* text);  // the SOAP-ENV:Fault element of the recorded error

  WSQL_ResponseBuffer* respBuffer;            // owned; may be null
  char* queryItems[2 * WSQL_MAX_QUERY_ITEMS];  // point into queryCopy
  LinkedList* xmlHeaders;                     // owned, lines owned by the list; lazy
  int32_t numQueryItems;
  uint32_t requestStatus;                     // WSQL_REQUEST_* bits
  char* errorMessage;                         // owned copy; may be null
  char* errorDetail;                          // owned copy; may be null
  uint32_t errorCode;
  HttpStatus errorHttpStatus;                 // given with the recorded error; NORMAL: by kind
  char* queryCopy;                            // owned copy of the query string, split in place

  // Streaming state of the one answer (see allowStreaming).
  uint64_t streamThreshold;   // bytes of buffered rows that start a chunk; 0: never
  uint64_t rowsBuffered;      // rows handed to streamRows
  uint64_t rowsSent;          // of them, rows sent with a chunk
  const char* closeRowsText;    // static texts given by the engine with the rows
  const char* closeAnswerText;
  uint8_t streamKind;         // WSQL_StreamKind
  uint8_t streamStarted;      // the head and a first chunk went out
  uint8_t streamFailed;       // a chunk could not be written or flushed
  uint8_t streamMovedAway;    // the binding dropped the answer to make it again elsewhere

  // Held answer (see holdAnswer).
  static constexpr uint8_t kNotHeld = 0;    // written as it comes
  static constexpr uint8_t kHoldAsked = 1;  // to be held once its head is written
  static constexpr uint8_t kHeadHeld = 2;   // head and body go to heldText
  uint8_t holdState;
  uint64_t holdLimit;         // buffered bytes past which the hold ends
  HttpStatus heldStatus;
  std::vector<std::pair<uint32_t, std::string>> heldHeaders;  // copies of the head's headers
  std::string heldText;
};

#endif
