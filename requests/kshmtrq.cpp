// kshmtrq: the meta request frame. The pipeline of steps, the reading of request files from the
// file directory (only there), the sub-requests of a request document (QX_Get on any hub of the
// hub list, redirect, attach, insert, execute) with their id frames, and the XSLT hook.
#include "requests/kshmtrq.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "core/kshstatus.h"
#include "core/kshxmlxp.h"
#include "hub/kshanchor.h"
#include "hub/kshaudit.h"
#include "hub/kshdsr.h"
#include "hub/kshfile.h"
#include "hub/kshhub.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "requests/kshexreq.h"
#include "requests/kshroreq.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshmtrq");

namespace {

// True when `name` may name a file below the file directory: relative, and no step of it is
// empty, "." or "..".
bool relativeInside(const char* name) {
  if (name[0] == '/') return false;
  const char* step = name;
  for (;;) {
    const char* end = strchr(step, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - step) : strlen(step);
    if (n == 0 || (n == 1 && step[0] == '.') || (n == 2 && step[0] == '.' && step[1] == '.')) {
      return false;
    }
    if (end == nullptr) return true;
    step = end + 1;
  }
}

// The first element named `name` below `root` in document order, not looking inside
// "request" elements (the sub-requests' own elements). Walked without recursion: a client's
// document may nest as deep as the parser lets it.
KSH_DOMNode* findOutsideRequests(KSH_DOMNode* root, const char* name) {
  KSH_DOMNode* node = root->firstChildNode();
  while (node != nullptr) {
    if (strcmp(node->getName(), name) == 0) return node;
    KSH_DOMNode* next = strcmp(node->getName(), "request") != 0 ? node->firstChildNode() : nullptr;
    // No child to enter: the next sibling of this node or of the nearest ancestor below root.
    for (KSH_DOMNode* up = node; next == nullptr && up != root; up = up->getParent()) {
      next = up->nextSiblingNode();
      if (up->getParent() == nullptr) break;
    }
    node = next;
  }
  return nullptr;
}

// The text after a leading XML declaration (and the blanks after it), or the whole text.
const char* skipDeclaration(const char* text) {
  if (strncmp(text, "<?xml", 5) != 0) return text;
  const char* end = strstr(text, "?>");
  if (end == nullptr) return text;
  end += 2;
  while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t') ++end;
  return end;
}

}  // namespace

WSQL_MetaRequest::WSQL_MetaRequest(WSQL_Hub* h, WSQL_HttpServer* exchange, KSH_XML* doc)
    : WSQL_Request(h, exchange),
      hub(h),
      server(exchange),
      action(nullptr),
      document(doc),
      transformStatus(0),
      outputText(nullptr),
      outputLength(0),
      transformText(nullptr),
      transformLength(0),
      stylesheet(nullptr),
      subDescriptor(),
      subHub(nullptr),
      prefixName(nullptr),
      prefixText(nullptr),
      prefixLength(0),
      suffixName(nullptr),
      suffixText(nullptr),
      suffixLength(0),
      requestId(nullptr),
      commonUserid(nullptr),
      commonPassword(nullptr),
      outputStart(0),
      entryMethod(0) {}

WSQL_MetaRequest::~WSQL_MetaRequest() {
  free(prefixText);
  free(suffixText);
  free(transformText);
}

int WSQL_MetaRequest::parseXML() { return KSH_OK; }

int WSQL_MetaRequest::setupOutput() {
  if (prefixText != nullptr && server->append(prefixText) != 0) {
    server->setRequestMemoryError();
    return 1;
  }
  return KSH_OK;
}

int WSQL_MetaRequest::finishOutput() {
  if (suffixText != nullptr && server->append(suffixText) != 0) {
    server->setRequestMemoryError();
    return 1;
  }
  takeBufferText();
  return KSH_OK;
}

void WSQL_MetaRequest::takeBufferText() {
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  uint64_t length = buffer != nullptr && buffer->getBuffer() != nullptr ? buffer->getLength() : 0;
  if (length <= outputStart) {
    outputText = "";
    outputLength = 0;
    return;
  }
  // Only what this request collected: a stored request run by another one shares its buffer.
  // The buffer's storage always keeps a byte for the terminator past its content.
  outputText = buffer->getBuffer() + outputStart;
  length -= outputStart;
  outputLength = length > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(length);
}

namespace {
std::atomic<WSQL_SoapRunner> soapRunner{nullptr};
}  // namespace

void WSQL_SetSoapRunner(WSQL_SoapRunner runner) { soapRunner.store(runner); }

int WSQL_RunSoapText(WSQL_HttpServer* server, WSQL_Hub* hub, char* body,
                     unsigned long* bodyLength, WSQL_Request_t* desc, const char** action) {
  WSQL_SoapRunner runner = soapRunner.load();
  if (runner != nullptr) return runner(server, hub, body, bodyLength, desc, action);
  server->setRequestError(false, "Internal error processing request.", nullptr, 0);
  return KSH_FAULT;
}

int WSQL_MetaRequest::insertRequestData() { return KSH_OK; }

int WSQL_MetaRequest::processRequest() {
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_MetaRequest::processRequest");
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  outputStart = buffer != nullptr && buffer->getBuffer() != nullptr ? buffer->getLength() : 0;
  int rc = Recovery_Run(&frame, [&]() -> int {
    int status = parseCommonParms();
    if (status == 0 && entryMethod != 0) status = checkLogon();
    if (status == 0) status = parseXML();
    if (status == 0) status = setupOutput();
    if (status == 0) status = retrieveData();
    if (status == 0) status = finishOutput();
    if (status == 0) status = transformResults();
    if (status == 0) status = processResults();
    return status;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected in WSQL_MetaRequest: %s", frame.fault);
    server->setRequestError(false, "Internal error processing request.", nullptr, 0);
  }
  Recovery_Drop(&frame);
  if (entryMethod != 0) {
    // A request file writes, mails or forwards: its run, or its refusal, is audited.
    WSQL_Request_t audited{};
    audited.methods = entryMethod;
    WSQL_SetIdField(audited.userid, commonUserid != nullptr ? commonUserid : "");
    WSQL_AuditSoapRequest(server, hub, &audited, "start");
  }
  return rc;
}

int WSQL_MetaRequest::checkLogon() {
  if (hub == nullptr || hub->getValidate() != 3) return KSH_OK;
  const char* user = commonUserid != nullptr ? commonUserid : "";
  const char* password = commonPassword != nullptr ? commonPassword : "";
  if (*user == '\0' || *password == '\0') {
    server->setRequestError(true, "Missing Userid or Password for TAV validation.", nullptr, 0,
                            HTTP_STATUS_UNAUTHORIZED);
    return KSH_BAD_INPUT;
  }
  // A value the 16-character fields cannot hold is refused, never cut: a shortened user id or
  // password could log on as something the client did not send.
  size_t userLength = strlen(user);
  size_t passwordLength = strlen(password);
  int rc = KSH_BAD_INPUT;
  if (userLength <= WSQL_ID_FIELD_LENGTH && passwordLength <= WSQL_ID_FIELD_LENGTH) {
    std::unique_ptr<DS_SQLRequest> logon(new (std::nothrow) DS_SQLRequest(hub, nullptr));
    if (logon == nullptr) {
      server->setRequestMemoryError();
      return KSH_NO_ROOM;
    }
    char* record = logon->loginId();
    memset(record, 0, 2 * WSQL_ID_FIELD_LENGTH);
    memcpy(record, user, userLength);
    memcpy(record + WSQL_ID_FIELD_LENGTH, password, passwordLength);
    rc = logon->login(1);
    memset(record + WSQL_ID_FIELD_LENGTH, 0, WSQL_ID_FIELD_LENGTH);
  }
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request file of user %.16s refused: logon status %d",
                 user, rc);
    server->setRequestError(true, "TAV logon validation failed.", user, 0,
                            HTTP_STATUS_UNAUTHORIZED);
    return KSH_BAD_INPUT;
  }
  if (hub->verifyUser(user) != HUB_ACCESS_UPDATE) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request file of user %.16s refused: not an Update user",
                 user);
    server->setRequestError(true, "Hub User Access List Validation Failed.", nullptr, 0,
                            HTTP_STATUS_FORBIDDEN);
    return KSH_BAD_INPUT;
  }
  return KSH_OK;
}

int WSQL_MetaRequest::parseCommonParms() {
  char* value = nullptr;
  if (document->getElementValue("stylesheet", &value, nullptr) == 0) stylesheet = value;
  if (document->getElementValue("prefix", &value, nullptr) == 0) prefixName = value;
  if (document->getElementValue("suffix", &value, nullptr) == 0) suffixName = value;
  readFile(prefixName, &prefixText, &prefixLength);
  readFile(suffixName, &suffixText, &suffixLength);
  takeCommonCredentials();
  return KSH_OK;
}

void WSQL_MetaRequest::takeCommonCredentials() {
  KSH_DOMNode* root = document->getRootNode();
  if (root == nullptr) return;
  KSH_DOMNode* user = findOutsideRequests(root, "userid");
  KSH_DOMNode* password = findOutsideRequests(root, "password");
  if (user != nullptr) commonUserid = user->getValue() != nullptr ? user->getValue() : "";
  if (password != nullptr) {
    commonPassword = password->getValue() != nullptr ? password->getValue() : "";
  }
}

int WSQL_MetaRequest::readFile(const char* name, char** text, unsigned int* length) {
  if (name == nullptr || name[0] == '\0') return KSH_OK;
  const char* dir = WSQL_GetFileDirectory();
  if (dir == nullptr || dir[0] == '\0' || !relativeInside(name)) {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "Unable to open \"%s\" - not a file of the file directory",
                 name);
    return 1;
  }
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += name;
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Opening \"%s\"", path.c_str());
  // The file wrapper resolves the path and opens it only inside the file directory.
  WSQL_File file(path.c_str(), WSQL_FILE_READ);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "File size = %d", file.getFileSize());
  WSQL_ResponseBuffer* contents = nullptr;
  unsigned int size = 0;
  int rc = file.open(nullptr);
  if (rc == 0) rc = file.read(&contents, &size, nullptr);
  std::unique_ptr<WSQL_ResponseBuffer> owned(contents);
  if (rc != 0 || owned == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "Unable to open \"%s\" - %s", path.c_str(),
                 strerror(errno));
    return 1;
  }
  const char* data = owned->getBuffer() != nullptr ? owned->getBuffer() : "";
  size_t n = strnlen(data, size);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return 1;
  memcpy(copy, data, n);
  copy[n] = '\0';
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Input:  \"%s\"", copy);
  free(*text);
  *text = copy;
  *length = static_cast<unsigned int>(n);
  return KSH_OK;
}

int WSQL_MetaRequest::listRequests() {
  int found = document->getArray("request", nullptr);
  if (found == KSH_NO_ROOM) server->setRequestMemoryError();
  return found;
}

int WSQL_MetaRequest::retrieveData() {
  int found = listRequests();
  if (found == KSH_NO_ROOM) return found;
  if (found != 0) return KSH_OK;
  do {
    KSH_DOMNode* node = document->getCurrentNode();
    if (node == nullptr) break;
    requestId = nullptr;
    char* id = nullptr;
    if (node->getAttribute("id", &id) == 0) requestId = id;

    // The document's walk is left alone: the sub-request works on a copy of its element.
    KSH_XML* fragment =
        node->firstChildNode() != nullptr ? document->createFragment(node->firstChildNode()) : nullptr;
    char* name = nullptr;
    if (fragment == nullptr || fragment->getFirstChild() == nullptr ||
        fragment->getNodeTagname(&name) != 0 || name == nullptr) {
      server->setRequestError(false, "Internal error processing sub-request", nullptr, 0);
      return KSH_OK;
    }
    insertXMLTagHeader();
    runSubRequest(fragment, name);  // failures show as errors recorded on the exchange
    insertXMLTagTrailer();
  } while (document->nextNode() == 0);
  return KSH_OK;
}

int WSQL_MetaRequest::runSubRequest(KSH_XML* fragment, const char* name) {
  if (strcmp(name, "QX_Get") == 0) return getRequest(fragment);
  if (strcmp(name, "attach") == 0) return attachRequest(fragment);
  if (strcmp(name, "insert") == 0) return insertRequest(fragment);
  if (strcmp(name, "QX_Redirect") == 0) {
    std::unique_ptr<WSQL_RouteRequest> route(new (std::nothrow) WSQL_RouteRequest(hub, server, fragment));
    if (route == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to create WSQL_RouteRequest");
      server->setRequestMemoryError();
      return KSH_NO_ROOM;
    }
    return route->routeRequest();
  }
  if (strcmp(name, "execute") == 0) {
    std::unique_ptr<WSQL_ExecuteRequest> execute(
        new (std::nothrow) WSQL_ExecuteRequest(hub, server, fragment));
    if (execute == nullptr) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Unable to create WSQL_ExecuteRequest");
      server->setRequestMemoryError();
      return KSH_NO_ROOM;
    }
    return execute->executeRequest();
  }
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Sub-request \"%s\" ignored", name);
  return KSH_OK;
}

int WSQL_MetaRequest::getRequest(KSH_XML* fragment) {
  memset(&subDescriptor, 0, sizeof subDescriptor);
  action = nullptr;
  int rc = parseGetRequest(fragment);
  if (rc == 0) rc = insertRequestData();
  if (rc == 0) rc = WSQL_RunRequest(subHub, server, &subDescriptor, action);
  // A sub-request that failed without saying why (no memory, the hub) still fails the answer.
  if (rc != 0) server->setStartError(rc, nullptr);
  WSQL_AuditSoapRequest(server, hub, &subDescriptor, action);  // sub-requests that change data
  return rc;
}

int WSQL_MetaRequest::parseGetRequest(KSH_XML* fragment) {
  fragment->resetCurrentNode();
  WSQL_TakeClientHost(server, &subDescriptor);
  if (WSQL_ParseSoapRequest(server, hub, nullptr, nullptr, &subDescriptor, &action, fragment) != 0) {
    return 1;
  }
  if ((subDescriptor.elements & (ELEMENT_USERID | ELEMENT_PASSWORD)) == 0) {
    if (commonUserid != nullptr && WSQL_SetIdField(subDescriptor.userid, commonUserid) == 0) {
      subDescriptor.elements |= ELEMENT_USERID;
    }
    if (commonPassword != nullptr && WSQL_SetIdField(subDescriptor.password, commonPassword) == 0) {
      subDescriptor.elements |= ELEMENT_PASSWORD;
    }
  }
  if (subDescriptor.table == nullptr) {
    server->setRequestError(true, "Invalid or missing object or table in request string.", nullptr, 0);
    return 1;
  }
  // A QX_Get sub-request runs only actions a posted one may.
  if (!WSQL_ActionAccepted(&subDescriptor, action)) {
    server->setRequestError(true, "Invalid or missing action in query string.", nullptr, 0);
    return 1;
  }
  if (WSQL_SetupGetMethod(server, &subDescriptor) != 0) return 1;
  subHub = hub;
  if (subDescriptor.hub != nullptr) {
    subHub = searchHubList(subDescriptor.hub);
    if (subHub == nullptr) {
      server->setRequestError(true, "Invalid Hub Alias.", subDescriptor.hub, 0);
      return 1;
    }
  }
  return KSH_OK;
}

int WSQL_MetaRequest::attachRequest(KSH_XML* fragment) {
  char* name = nullptr;
  if (fragment->getNodeValue(&name, nullptr) != 0 || name == nullptr) return KSH_OK;
  char* text = nullptr;
  unsigned int length = 0;
  if (readFile(name, &text, &length) == 0 && text != nullptr) {
    int rc = server->append(text);
    free(text);
    return rc;
  }
  return server->append("\n<error>Unable to attach file</error>\n");
}

int WSQL_MetaRequest::insertRequest(KSH_XML* fragment) {
  char* xml = nullptr;
  unsigned int length = 0;
  // Everything inside the insert element, text after a child element included.
  int rc = fragment->extractContentXML(&xml, &length);
  if (rc != 0 || xml == nullptr) return rc;
  return server->append(xml);
}

int WSQL_MetaRequest::insertXMLTagHeader() {
  if (requestId == nullptr) return KSH_OK;
  int rc = server->append("<XML ID=\"");
  if (rc == 0) rc = server->appendText(requestId);  // an id cannot end the attribute
  if (rc == 0) rc = server->append("\">");
  return rc;
}

int WSQL_MetaRequest::insertXMLTagTrailer() {
  if (requestId == nullptr) return KSH_OK;
  return server->append("</XML>");
}

int WSQL_MetaRequest::transformResults() {
  if (stylesheet == nullptr) return KSH_OK;
  free(transformText);
  transformText = nullptr;
  transformLength = 0;
  const char* input = outputText != nullptr ? outputText : "";
  transformStatus = xslt.transformObject(const_cast<char*>(input), static_cast<int>(outputLength),
                                         stylesheet, &transformText, &transformLength);
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  if (transformStatus != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Transform with \"%s\" failed: %d", stylesheet,
                 transformStatus);
    server->append("<transform>FAILED</transform>");
    takeBufferText();  // the append may have moved the buffer's storage
    return KSH_OK;
  }
  if (buffer != nullptr && buffer->getBuffer() != nullptr) {
    // What was in the buffer before this request (its caller's output) stays.
    std::string before(buffer->getBuffer(), static_cast<size_t>(outputStart));
    buffer->clear();
    // An XML declaration inside the SOAP body would make the answer malformed.
    if (server->append(before.c_str()) != 0 || server->append(skipDeclaration(transformText)) != 0) {
      server->setRequestMemoryError();
    }
  }
  outputText = transformText;
  outputLength = transformLength;
  return KSH_OK;
}
