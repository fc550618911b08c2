// kshexreq: WSQL_ExecuteRequest, which runs a SOAP request stored in a file of the file
// directory as if a client had posted it: as the QX_Execute method, or as an "execute"
// sub-request of a meta request. Stored requests may execute others, to a bounded depth.
#ifndef ORVANE_REQUESTS_KSHEXREQ_H
#define ORVANE_REQUESTS_KSHEXREQ_H

#include "requests/kshmtrq.h"

// Stored requests a request may run inside one another; one more is refused (a file that
// executes itself ends there, with a client fault, instead of exhausting the stack).
constexpr int WSQL_EXECUTE_MAX_DEPTH = 8;

// Stored requests being executed on the calling thread around the current request (0: the
// client posted it itself).
int WSQL_ExecuteDepth();

class WSQL_ExecuteRequest : public WSQL_MetaRequest {
 public:
  // `document`: the QX_Execute body, or the fragment of an "execute" sub-request whose root
  // (current) is the "execute" element holding the file name. Not owned.
  WSQL_ExecuteRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document);

  // Makes the first "filename" element current: 0, or 5 with the request error "Execute
  // filename tag missing." when there is none.
  int parseXML() override;
  int retrieveData() override;    // executeRequest()
  int processResults() override;  // 0: the executed request has answered already

  // Runs the file named by the current element's value through the SOAP entry on the same
  // exchange and hub. 5 for a missing name ("Execute filename missing.") or a file that
  // cannot be read ("Unable to open or read execute file.", the name as detail; also names
  // that leave the file directory); 6 past WSQL_EXECUTE_MAX_DEPTH nested executions ("Execute
  // requests nested too deeply.", client error); else the SOAP entry's result.
  int executeRequest();
};

#endif
