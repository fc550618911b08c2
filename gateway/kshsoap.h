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

// What a status method did, in words, for its answer: "alert raised for NAME on SYSTEM, item
// ITEM" (acknowledged, reset, resurfaced; an acknowledgement's expiry after it), written into
// text (size bytes, terminated). Its length, or 0 for a method that is not one of the four or
// a text that does not fit (nothing is then meant to be said). Takes no memory.
int WSQL_StatusMessage(const WSQL_Request_t* desc, uint32_t method, char* text, size_t size);

// The SOAP entry after its grammar, shared with the JSON face so that both run a request the
// same way: `outcome` is the parse's result (not 0: only the metrics and the audit line
// follow). Takes a place among the running requests (when `outermost`), finds and contacts
// the hub, checks the method and the credentials (a validating hub without them: client
// error with page status 401), completes the descriptor (method defaults, Get setup),
// refuses a change sent by a page of another origin, and runs the request: a sub-request
// method as its request object on `document` (null: refused), any other through the request
// engine, with its rows written by `sink` when it is given (the outermost QX_Get's answer
// then streams as JSON). Writes the audit line. Returns as WSQL_StartSoapRequest does. Runs on
// the exchange's thread.
class KSH_XML;
class WSQL_RowSink;
int WSQL_RunDescribedRequest(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* desc,
                             const char* action, int outcome, bool outermost, KSH_XML* document,
                             WSQL_RowSink* sink);

#endif
