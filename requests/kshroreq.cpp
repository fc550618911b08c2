// kshroreq: the redirect request. The endpoint is checked against KSH_ROUTE_ALLOW before any
// byte is sent; the SOAP client (platform/soap) speaks only http and https, follows no
// redirects and has time-outs and an answer cap of its own.
#include "requests/kshroreq.h"

#include <stdlib.h>
#include <string.h>

#include "core/kshstatus.h"
#include "core/kshxmlxp.h"
#include "platform/soap/soap.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshroreq");

namespace {

KSH_DOMNode* directChild(KSH_DOMNode* node, const char* name) {
  for (KSH_DOMNode* child = node->firstChildNode(); child != nullptr;
       child = child->nextSiblingNode()) {
    if (strcmp(child->getName(), name) == 0) return child;
  }
  return nullptr;
}

// An answer without a SOAP body less its XML declaration (and a byte-order mark before it):
// inside the gateway's envelope a second declaration would make the whole answer malformed.
const char* withoutDeclaration(const char* answer) {
  const char* p = answer;
  if (strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  p += strspn(p, " \t\r\n");
  if (strncmp(p, "<?xml", 5) != 0 || strchr(" \t\r\n", p[5]) == nullptr || p[5] == '\0') {
    return answer;
  }
  const char* end = strstr(p, "?>");
  return end != nullptr ? end + 2 : answer;
}

// The body content of a SOAP answer: from the first '<' after "<SOAP-ENV:Body" up to
// "</SOAP-ENV:Body" (cut in place); the whole answer, less its XML declaration, when it has
// no such body.
const char* bodyContent(char* answer) {
  char* body = strstr(answer, "<SOAP-ENV:Body");
  if (body == nullptr) return withoutDeclaration(answer);
  char* start = strchr(body + strlen("<SOAP-ENV:Body"), '<');
  if (start == nullptr) return "";
  char* end = strstr(start, "</SOAP-ENV:Body");
  if (end != nullptr) *end = '\0';
  return start;
}

}  // namespace

WSQL_RouteRequest::WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document)
    : WSQL_MetaRequest(hub, exchange, document), reply(nullptr), replyLength(0) {}

WSQL_RouteRequest::~WSQL_RouteRequest() { free(reply); }

int WSQL_RouteRequest::parseXML() { return KSH_OK; }

int WSQL_RouteRequest::processResults() { return KSH_OK; }

int WSQL_RouteRequest::retrieveData() {
  int found = listRequests();
  if (found == KSH_NO_ROOM) return found;
  if (found != 0) return KSH_OK;
  do {
    routeRequest();
  } while (document->nextNode() == 0);
  return KSH_OK;
}

int WSQL_RouteRequest::routeRequest() {
  KSH_DOMNode* node = document->getCurrentNode();
  char* endpoint = nullptr;
  if (node == nullptr || node->getAttribute("endpoint", &endpoint) != 0 || endpoint == nullptr) {
    server->setRequestError(true, "No endpoint attribute specified for QX_Redirect request.",
                            nullptr, 0);
    return KSH_OK;
  }
  const char* why = nullptr;
  if (!Soap_EndpointAllowed(endpoint, &why)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Route to \"%s\" refused: %s", endpoint,
                 why != nullptr ? why : "not allowed");
    server->setRequestError(true,
                            "Redirect endpoint not allowed: KSH_ROUTE_ALLOW does not permit it.",
                            endpoint, 0);
    return KSH_OK;
  }
  KSH_DOMNode* envelope = directChild(node, "SOAP-ENV:Envelope");
  if (envelope == nullptr) {
    server->setRequestError(
        true, "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.", nullptr, 0);
    return KSH_OK;
  }
  KSH_XML* fragment = document->createFragment(envelope);
  char* text = nullptr;
  unsigned int length = 0;
  if (fragment == nullptr || fragment->extractDocumentXML(&text, &length) != 0 || text == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The envelope for \"%s\" could not be written",
                 endpoint);
    server->setRequestMemoryError();  // the request was not forwarded: never a success
    return KSH_OK;
  }
  free(reply);
  reply = nullptr;
  replyLength = 0;
  Trace_Printf(&traceAnchor, TRACE_STATE, "Route to \"%s\"", endpoint);
  int rc = Soap_Request(endpoint, text, static_cast<int>(length), &reply, &replyLength,
                        SOAP_POST_XML);
  if (rc != 0 || reply == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Route to \"%s\" failed: %d", endpoint, rc);
    server->setRequestError(true, "Unable to redirect SOAP request.", endpoint, 0);
    return KSH_OK;
  }
  if (server->append(bodyContent(reply)) != 0) server->setRequestMemoryError();
  return KSH_OK;
}
