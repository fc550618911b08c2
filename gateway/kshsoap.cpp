// kshsoap: the POST reader and the SOAP entry. The entry runs its steps in order while the
// outcome is 0: grammar, hub by alias, hub contact, method present, credentials, the method's
// checks and completion, then the run (a sub-request object, or the request engine). Every
// refusal is recorded on the exchange, which turns the answer into a SOAP fault.
#include "gateway/kshsoap.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "core/kshutil.h"
#include "core/kshxmlxp.h"
#include "core/kshxmltext.h"
#include "engine/kshreq.h"
#include "gateway/kshmetrics.h"
#include "hub/kshanchor.h"
#include "hub/kshaudit.h"
#include "hub/kshdsr.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "requests/kshemail.h"
#include "requests/kshexprt.h"
#include "requests/kshexreq.h"
#include "requests/kshroreq.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshsoap");

namespace {

constexpr unsigned int kScratchSize = 4096;
constexpr long kDefaultMaxRequestElements = 250000;

// Nesting of the SOAP entry on this thread: an execute request runs its stored requests
// through the entry again, and only the outermost call holds a place among the running
// requests.
thread_local int soapDepth = 0;

// KSH_MAX_REQUEST_ELEMENTS, the only setting of this unit: elements one request document may
// hold (0: the XML model's own cap). A body of the largest size the listener takes then
// cannot cost hundreds of megabytes of tree.
uint64_t maxRequestElements() {
  long value = Base_GetEnvRange("KSH_MAX_REQUEST_ELEMENTS", kDefaultMaxRequestElements, 0, INT32_MAX);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Parses the body into `document` under the element cap. True when parsed; false with
// *refused when the body is refused (the client error is recorded: too many elements, not
// well-formed as the grammar reports it, or no memory), so that it is parsed, and its parse
// error traced, once; false alone when there is no cap (the grammar parses the body).
bool parseCapped(WSQL_HttpServer* server, KSH_XML* document, const char* body,
                 unsigned long length, uint64_t cap, bool* refused) {
  *refused = false;
  if (cap == 0 || length > UINT_MAX) return false;
  int parsed = document->parseMessage(body, static_cast<unsigned int>(length));
  if (parsed == 0) return true;
  *refused = true;
  const char* why = document->getParseError();
  if (parsed == KSH_NO_ROOM) {
    server->setRequestMemoryError();
  } else if (why != nullptr && strstr(why, "elements in one document") != nullptr) {
    char message[160];
    snprintf(message, sizeof message,
             "Request too large: its XML holds more than KSH_MAX_REQUEST_ELEMENTS (%llu) "
             "elements.", static_cast<unsigned long long>(cap));
    server->setRequestError(true, message, nullptr, WSQL_LIMIT_ERROR_CODE);
  } else {
    server->setRequestError(true, "XML parse error",
                            why != nullptr ? why : "the body is not well-formed XML", 0);
  }
  return false;
}

// Records a client error and gives the refusal outcome.
int refuse(WSQL_HttpServer* server, const char* message, const char* detail = nullptr) {
  server->setRequestError(true, message, detail, 0);
  return WSQL_SOAP_REFUSED;
}

// Hub contact: a hub without a server path is looked up and logged on through its global path.
int contactHub(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (hub->getServerPath() != nullptr) return 0;
  std::unique_ptr<DS_SQLRequest> request(new (std::nothrow) DS_SQLRequest(hub, nullptr));
  if (request == nullptr) {
    server->setRequestMemoryError();
    return WSQL_SOAP_REFUSED;
  }
  request->useGlobalPath();
  int rc = request->login(0);
  if (rc == 0) return 0;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Login to TAV %s failed: %d", hub->getTAVName(), rc);
  if (rc == KSH_NOT_NLS && !hub->isHubNLS()) {
    return refuse(server, "HUB Version is incompatible.", hub->getTAVName());
  }
  return refuse(server, "Unable to contact TAV server.");
}

// Status checks of QX_Alert, QX_Acknowledge, QX_Reset and QX_Resurface.
int checkStatusMethod(WSQL_HttpServer* server, const WSQL_Request_t* desc, uint32_t method) {
  if ((desc->elements & ELEMENT_RESULTS) != 0) {
    if ((desc->elements & ELEMENT_TIMESTAMP) == 0) {
      return refuse(server, "Missing timestamp for results in QX status method.");
    }
    if ((desc->elements & ELEMENT_DATA) != 0) {
      return refuse(server, "Results and data cannot both be specified in QX status method.");
    }
  }
  if (method == METHOD_ACKNOWLEDGE && desc->expire != nullptr && atoi(desc->expire) <= 0) {
    return refuse(server, "Invalid QX_Alert expire value.");
  }
  return 0;
}

int checkThresholds(WSQL_HttpServer* server, const WSQL_Request_t* desc) {
  uint32_t e = desc->elements;
  bool target = (e & ELEMENT_TARGET) != 0;
  if ((e & ELEMENT_OVERRIDES) != 0) {
    return target ? 0 : refuse(server, "Must specify a target with QX Thresholds method");
  }
  bool name = (e & ELEMENT_NAME) != 0;
  bool thresholds = (e & ELEMENT_THRESHOLD_NAME) != 0 && (e & ELEMENT_THRESHOLD_VALUE) != 0;
  if (!target) return refuse(server, "Must specify a target with QX Thresholds method");
  if (!name) return refuse(server, "Must specify a situation name with QX Thresholds method");
  if (!thresholds) {
    return refuse(server, "Must specify Threshold Name/Value with QX Thresholds method.");
  }
  bool keyName = (e & ELEMENT_KEY_NAME) != 0;
  bool keyValue = (e & ELEMENT_KEY_VALUE) != 0;
  if (keyName && !keyValue) {
    return refuse(server, "Must specify a key value with key name for QX Thresholds method");
  }
  if (keyValue && !keyName) {
    return refuse(server, "Must specify a key name with key value for QX Thresholds method");
  }
  return 0;
}

int setupDefaults(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* desc, char* scratch,
                  uint32_t method) {
  const char* node = hub != nullptr ? hub->getNodeID() : nullptr;
  return WSQL_SetupMethodDefaults(server, node, desc, scratch, kScratchSize, method);
}

// Status-method checks (status and activation methods), then the method defaults.
int checkNamedObject(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* desc,
                     char* scratch, uint32_t method) {
  if ((desc->elements & ELEMENT_NAME) == 0) return refuse(server, "Invalid or missing object name.");
  if ((method == METHOD_ACTIVATE || method == METHOD_DEACTIVATE) &&
      (desc->elements & ELEMENT_TYPE) == 0) {
    return refuse(server, "Invalid or missing object name.");
  }
  return setupDefaults(server, hub, desc, scratch, method);
}

// The method's checks and completion, chosen by the exact method value.
int completeMethod(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* desc, char* scratch,
                   uint32_t method) {
  if (method == METHOD_GET || method == (METHOD_GET | METHOD_ACTION)) {
    return WSQL_SetupGetMethod(server, desc);
  }
  int rc = 0;
  switch (method) {
    case METHOD_WTO:
      if ((desc->elements & ELEMENT_DATA) == 0) {
        return refuse(server, "Must specify data for QX WTO method");
      }
      return setupDefaults(server, hub, desc, scratch, method);
    case METHOD_ALERT:
      if ((desc->elements & ELEMENT_SOURCE) == 0) {
        return refuse(server, "Invalid or missing source name for QX_Alert.");
      }
      rc = checkStatusMethod(server, desc, method);
      return rc != 0 ? rc : checkNamedObject(server, hub, desc, scratch, method);
    case METHOD_ACKNOWLEDGE:
    case METHOD_RESET:
    case METHOD_RESURFACE:
      rc = checkStatusMethod(server, desc, method);
      return rc != 0 ? rc : checkNamedObject(server, hub, desc, scratch, method);
    case METHOD_THRESHOLDS:
      rc = checkThresholds(server, desc);
      return rc != 0 ? rc : setupDefaults(server, hub, desc, scratch, method);
    case METHOD_ACTIVATE:
    case METHOD_DEACTIVATE:
      return checkNamedObject(server, hub, desc, scratch, method);
    default:
      return 0;
  }
}

// The value a status method's row gives column `column` (SITNAME, ORIGINNODE, ...), or "".
const char* statusValue(const WSQL_Request_t* desc, const char* column) {
  for (int i = 0; i < desc->valueCount && i < WSQL_MAX_COLUMNS; i++) {
    if (desc->columns[i] != nullptr && WSQL_CaseCompare(desc->columns[i], column) == 0) {
      return desc->values[i] != nullptr ? desc->values[i] : "";
    }
  }
  return "";
}

// What a status method did, in words ("alert raised for Linux_CPU_Busy_Crit on web01.lnx"),
// as an element of its own inside the answer's table after its DATA, so that the RC row stays
// as clients read it and no client meets a second element beside the table (the table's
// content is open to more elements). Built without taking memory, so that a status written
// gets the same answer whatever memory is left; a text too long for one line is left out.
void addStatusMessage(WSQL_HttpServer* server, const WSQL_Request_t* desc, uint32_t method) {
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  static const char kTableEnd[] = "</TABLE>\n";
  static const char kOpen[] = "<MESSAGE>";
  static const char kClose[] = "</MESSAGE>\n";
  const size_t endLength = sizeof kTableEnd - 1;
  if (buffer == nullptr || buffer->getLength() < endLength) return;
  uint64_t length = buffer->getLength();
  if (memcmp(buffer->getBuffer() + length - endLength, kTableEnd, endLength) != 0) return;

  char text[512];
  int n = WSQL_StatusMessage(desc, method, text, sizeof text);
  if (n <= 0) return;
  size_t formed = KSH_TextForm(nullptr, text, static_cast<size_t>(n));
  size_t insert = sizeof kOpen - 1 + formed + sizeof kClose - 1;
  uint64_t room = 0;
  if (buffer->reserve(insert, &room) == nullptr) return;
  char* end = buffer->getBuffer() + length - endLength;  // the reserve may have moved the text
  memmove(end + insert, end, endLength);
  memcpy(end, kOpen, sizeof kOpen - 1);
  KSH_TextForm(end + sizeof kOpen - 1, text, static_cast<size_t>(n));
  memcpy(end + sizeof kOpen - 1 + formed, kClose, sizeof kClose - 1);
  buffer->commit(insert);
}

// The sub-request kinds, by the first method bit that is set: the request object reads the
// parsed document itself and answers into the exchange.
int runSubRequest(WSQL_HttpServer* server, WSQL_Hub* hub, KSH_XML* document, uint32_t methods) {
  std::unique_ptr<WSQL_MetaRequest> request;
  uint32_t kind;
  if ((methods & METHOD_EMAIL) != 0) {
    kind = METHOD_EMAIL;
    request.reset(new (std::nothrow) WSQL_EMailRequest(hub, server, document));
  } else if ((methods & METHOD_EXPORT) != 0) {
    kind = METHOD_EXPORT;
    request.reset(new (std::nothrow) WSQL_ExportRequest(hub, server, document));
  } else if ((methods & METHOD_REDIRECT) != 0) {
    kind = METHOD_REDIRECT;
    request.reset(new (std::nothrow) WSQL_RouteRequest(hub, server, document));
  } else {
    kind = METHOD_EXECUTE;
    request.reset(new (std::nothrow) WSQL_ExecuteRequest(hub, server, document));
  }
  if (request == nullptr) {
    server->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  // The request file logs on itself before it writes, mails or forwards anything.
  request->requireLogon(kind);
  return request->processRequest();
}

}  // namespace

int WSQL_StatusMessage(const WSQL_Request_t* desc, uint32_t method, char* text, size_t size) {
  const char* verb = method == METHOD_ALERT         ? "raised"
                     : method == METHOD_ACKNOWLEDGE ? "acknowledged"
                     : method == METHOD_RESET       ? "reset"
                     : method == METHOD_RESURFACE   ? "resurfaced"
                                                    : nullptr;
  if (desc == nullptr || text == nullptr || size == 0 || verb == nullptr) return 0;
  const char* name = desc->sitName != nullptr ? desc->sitName : statusValue(desc, "SITNAME");
  const char* source = statusValue(desc, "ORIGINNODE");
  const char* item = statusValue(desc, "ATOMIZE");
  const char* expire =
      method == METHOD_ACKNOWLEDGE && desc->expire != nullptr ? desc->expire : "";
  int n = snprintf(text, size, "alert %s for %s%s%s%s%s%s%s", verb, name,
                   *source != '\0' ? " on " : "", source, *item != '\0' ? ", item " : "", item,
                   *expire != '\0' ? ", acknowledgement expiry " : "", expire);
  if (n <= 0 || static_cast<size_t>(n) >= size) return 0;
  return n;
}

int WSQL_StartSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, char* body,
                          unsigned long* bodyLength, WSQL_Request_t* desc, const char** action) {
  if (server == nullptr || desc == nullptr || action == nullptr) return KSH_BAD_INPUT;
  int outcome = 0;
  KSH_XML document;

  WSQL_TakeClientHost(server, desc);
  // The smaller of this cap and the XML model's own one holds; a cap the model's own setting
  // reaches first is reported as the parser reports it.
  uint64_t cap = maxRequestElements();
  uint64_t modelCap = document.getMaxElements();
  if (cap != 0 && modelCap != 0 && modelCap <= cap) cap = 0;
  if (cap != 0) document.setLimits(cap, document.getMaxBytes());
  bool refused = false;
  if (body != nullptr &&
      parseCapped(server, &document, body,
                  bodyLength != nullptr ? *bodyLength : strlen(body), cap, &refused)) {
    outcome = WSQL_ParseSoapRequest(server, hub, nullptr, nullptr, desc, action, &document);
  } else if (refused) {
    outcome = WSQL_SOAP_REFUSED;
  } else {
    outcome = WSQL_ParseSoapRequest(server, hub, body, bodyLength, desc, action, &document);
  }
  WSQL_MetricsNoteMethod(WSQL_MethodName(desc->methods));

  struct Depth {
    Depth() { soapDepth++; }
    ~Depth() { soapDepth--; }
  } depth;
  return WSQL_RunDescribedRequest(server, hub, desc, *action, outcome, soapDepth == 1, &document,
                                  nullptr);
}

int WSQL_RunDescribedRequest(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* desc,
                             const char* action, int outcome, bool outermost, KSH_XML* document,
                             WSQL_RowSink* sink) {
  if (server == nullptr || desc == nullptr) return KSH_BAD_INPUT;
  int result = 0;
  if (action == nullptr) action = "";
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[kScratchSize]());
  if (scratch == nullptr) {
    server->setRequestMemoryError();
    return KSH_NO_ROOM;
  }

  // One place among the running requests for the whole exchange (user and client address).
  WSQL_ActiveSlot slot;
  if (outcome == 0 && outermost && !slot.admit(server, desc->userid)) {
    outcome = WSQL_SOAP_REFUSED;
  }

  if (outcome == 0 && desc->hub != nullptr) {
    WSQL_Hub* named = searchHubList(desc->hub);
    if (named == nullptr) {
      outcome = refuse(server, "Invalid Hub Alias.");
    } else {
      hub = named;
    }
  }
  if (outcome == 0 && hub == nullptr) outcome = refuse(server, "Invalid Hub Alias.");
  if (outcome == 0) outcome = contactHub(server, hub);

  uint32_t method = WSQL_RequestMethod(desc);
  if (outcome == 0 && method == 0) {
    outcome = refuse(server, "Invalid or missing QX method in string.");
  }
  if (outcome == 0 && !WSQL_IsSubRequest(desc) && hub->getValidate() == 3 &&
      (desc->elements & (ELEMENT_USERID | ELEMENT_PASSWORD)) == 0) {
    server->setRequestError(true, "Missing Userid or Password for TAV validation.", nullptr, 0,
                            HTTP_STATUS_UNAUTHORIZED);
    outcome = WSQL_SOAP_NO_CREDENTIALS;
  }
  if (outcome == 0) outcome = completeMethod(server, hub, desc, scratch.get(), method);
  // A browser page of another origin may not change data through a client's browser (its
  // logon, its loopback address). Scripts and SOAP clients send no origin.
  if (outcome == 0 && outermost && WSQL_OriginOf(server) == WSQL_ORIGIN_FOREIGN &&
      WSQL_SoapRequestChanges(desc, action)) {
    server->setRequestError(true,
                            "Cross-origin request refused: a page of another origin may not "
                            "change data (KSH_ALLOWED_ORIGINS lists the origins that may).",
                            nullptr, 0, HTTP_STATUS_FORBIDDEN);
    outcome = WSQL_SOAP_REFUSED;
  }

  if (outcome == 0) {
    if ((desc->methods & METHODS_SUBREQUEST) != 0) {
      if (document != nullptr) {
        result = runSubRequest(server, hub, document, desc->methods);
      } else {
        refuse(server, "Invalid or missing QX method in string.");
      }
    } else if (desc->table == nullptr && method != METHOD_SQL) {
      refuse(server, "Invalid or missing object or table in request string.");
    } else if (!WSQL_ActionAccepted(desc, action)) {
      refuse(server, "Invalid or missing action in query string.");
    } else {
      // Only the rows of a client's own QX_Get may stream: a stored request's answer, or a
      // sub-request's rows, go into an answer built around them.
      if (outermost && (method == METHOD_GET || method == (METHOD_GET | METHOD_ACTION))) {
        server->allowStreaming(sink != nullptr ? WSQL_STREAM_JSON : WSQL_STREAM_SOAP);
      }
      result = WSQL_RunRequest(hub, server, desc, action, sink);
      // The JSON face's status answer says it itself (WSQL_StatusMessage).
      if (result == 0 && sink == nullptr && !server->isRequestErrorSet() &&
          WSQL_IsStatusMethod(desc)) {
        addStatusMessage(server, desc, method);
      }
    }
  }
  if (result != 0) server->setStartError(result, nullptr);
  // Requests that change hub data; a request file audits its own run (with its own user).
  if (!WSQL_IsSubRequest(desc)) WSQL_AuditSoapRequest(server, hub, desc, action);
  return result;
}

namespace {
// text/xml or application/soap+xml, with or without parameters (any case).
bool xmlContentType(const char* type) {
  if (type == nullptr) return false;
  while (*type == ' ' || *type == '\t') ++type;
  for (const char* accepted : {"text/xml", "application/soap+xml"}) {
    size_t n = strlen(accepted);
    if (WSQL_NCaseCompare(type, accepted, n) != 0) continue;
    char next = type[n];
    if (next == '\0' || next == ';' || next == ' ' || next == '\t') return true;
  }
  return false;
}

// Stored requests (the execute request) run through this entry; registered when the module is
// loaded.
struct RunnerRegistration {
  RunnerRegistration() { WSQL_SetSoapRunner(WSQL_StartSoapRequest); }
} runnerRegistration;
}  // namespace

int WSQL_ParsePostRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_BAD_INPUT;
  server->dump();
  // A SOAP request is XML. A page of another origin may post text/plain (or a form) without
  // the browser asking the gateway first; an XML type it may not.
  if (!xmlContentType(server->getHeaderField("Content-Type"))) {
    server->setRequestError(true,
                            "Unsupported content type: post a SOAP request as text/xml or "
                            "application/soap+xml.",
                            nullptr, 0, HTTP_STATUS_UNSUPPORTED_MEDIA);
    server->WriteSoapResponse();
    return WSQL_SOAP_REFUSED;
  }
  void* data = nullptr;
  unsigned long length = 0;
  int rc = server->readClient(&data, &length);
  // The body belongs to this call whatever happens below.
  std::unique_ptr<void, decltype(&free)> body(data, &free);
  if (rc != 0) {
    server->setRequestError(false, "Unable to extract client data from posted request.", nullptr,
                            0);
  } else {
    WSQL_Request_t desc{};
    const char* action = nullptr;
    // An empty body is parsed as the empty text, which the grammar refuses as not XML.
    static char empty[] = "";
    char* text = data != nullptr ? static_cast<char*>(data) : empty;
    rc = WSQL_StartSoapRequest(server, hub, text, &length, &desc, &action);
  }
  server->WriteSoapResponse();
  return rc;
}
