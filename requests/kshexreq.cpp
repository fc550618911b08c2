// kshexreq: the execute request. The stored text goes through the SOAP entry, so it may be any
// request the gateway accepts, itself an execute or a meta request with execute sub-requests;
// a per-thread depth count (every execution runs on its exchange's thread) bounds the nesting.
#include "requests/kshexreq.h"

#include <stdlib.h>

#include <memory>

#include "core/kshstatus.h"
#include "core/kshxmlxp.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "requests/kshmtrq.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshexreq");

namespace {

thread_local int executeDepth = 0;

struct DepthGuard {
  DepthGuard() { ++executeDepth; }
  ~DepthGuard() { --executeDepth; }
};

}  // namespace

int WSQL_ExecuteDepth() { return executeDepth; }

WSQL_ExecuteRequest::WSQL_ExecuteRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange,
                                         KSH_XML* document)
    : WSQL_MetaRequest(hub, exchange, document) {}

int WSQL_ExecuteRequest::parseXML() {
  if (document->getElementValue("filename", nullptr, nullptr) != 0) {
    server->setRequestError(true, "Execute filename tag missing.", nullptr, 0);
    return KSH_NOT_FOUND;
  }
  return KSH_OK;
}

int WSQL_ExecuteRequest::retrieveData() { return executeRequest(); }

int WSQL_ExecuteRequest::processResults() { return KSH_OK; }

int WSQL_ExecuteRequest::executeRequest() {
  char* name = nullptr;
  if (document->getNodeValue(&name, nullptr) != 0 || name == nullptr) {
    server->setRequestError(true, "Execute filename missing.", nullptr, 0);
    return KSH_NOT_FOUND;
  }
  if (executeDepth >= WSQL_EXECUTE_MAX_DEPTH) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Execute of \"%s\" refused at depth %d", name,
                 executeDepth);
    server->setRequestError(true, "Execute requests nested too deeply.", name, 0);
    return KSH_BAD_INPUT;
  }
  char* text = nullptr;
  unsigned int length = 0;
  if (readFile(name, &text, &length) != 0 || text == nullptr) {
    server->setRequestError(true, "Unable to open or read execute file.", name, 0);
    return KSH_NOT_FOUND;
  }
  std::unique_ptr<char, decltype(&free)> owned(text, &free);
  Trace_Printf(&traceAnchor, TRACE_STATE, "Executing \"%s\"", name);
  DepthGuard depth;
  WSQL_Request_t desc{};
  const char* executedAction = nullptr;
  unsigned long bodyLength = length;
  return WSQL_RunSoapText(server, hub, text, &bodyLength, &desc, &executedAction);
}
