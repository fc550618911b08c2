// kshsoap: the POST reader and the SOAP entry. A POST body is read whole, parsed into a
// request descriptor by the SOAP grammar, checked per method, completed by the method setups
// and run by the request engine; the answer is always a SOAP envelope or a SOAP fault.
#ifndef ORVANE_GATEWAY_KSHSOAP_H
#define ORVANE_GATEWAY_KSHSOAP_H

#include "protocol/kshprs.h"

class WSQL_HttpServer;
class WSQL_Hub;

// Outcome codes of the SOAP entry's checks (never sent; the recorded fault carries them).
constexpr int WSQL_SOAP_REFUSED = 400;         // a client error was recorded
constexpr int WSQL_SOAP_NO_CREDENTIALS = 401;  // userid and password missing on a validating hub

// Reads the request body (readClient), hands it to WSQL_StartSoapRequest with a zero-filled
// descriptor and answers with WriteSoapResponse: the success envelope around what the request
// wrote, or the fault for the first recorded error ("Unable to extract client data from posted
// request." when the body cannot be read). Returns the read status or the SOAP entry's result.
// Runs on the exchange's thread.
int WSQL_ParsePostRequest(WSQL_HttpServer* server, WSQL_Hub* hub);

// The SOAP entry: parses `body` (*bodyLength bytes) into `desc`, finds the hub the request
// names (by alias; otherwise `hub`, the service point's), contacts it when it has no server
// path yet, checks the method, the credentials and the method's required elements, completes
// the descriptor (method defaults, Get setup) and runs the request: a sub-request method as
// its request object, any other as a request of the engine (resumed by handle, or new).
// *action receives the action text. Errors meant for the client are recorded on `server`
// (only the first is kept); the caller writes the answer. Returns the request's result (0
// also when a check refused the request: the recorded fault tells the client); when it is
// not 0 and nothing was recorded, a server error "Unable to start request (%d)" is recorded.
// Limits: a body of more elements than KSH_MAX_REQUEST_ELEMENTS (default 250000; read on each
// call, 0 leaves only the XML model's caps) is refused with a client fault naming the setting
// before the grammar sees it, and the outermost call holds a place among the requests running
// at once (KSH_MAX_ACTIVE, WSQL_ActiveSlot) or is refused with the "Server busy" client fault.
// Runs on the exchange's thread.
int WSQL_StartSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, char* body,
                          unsigned long* bodyLength, WSQL_Request_t* desc, const char** action);

#endif
