// kshroreq: WSQL_RouteRequest, the QX_Redirect request. Each embedded SOAP envelope is posted
// to the endpoint its "request" element names, and the body content of every answer goes into
// the gateway's own answer. Only endpoints that KSH_ROUTE_ALLOW permits are posted to: a
// gateway that posts wherever a client says would relay into the network behind it.
#ifndef ORVANE_REQUESTS_KSHROREQ_H
#define ORVANE_REQUESTS_KSHROREQ_H

#include "requests/kshmtrq.h"

class WSQL_RouteRequest : public WSQL_MetaRequest {
 public:
  // `document`: the parsed QX_Redirect body, or a sub-request's fragment whose root (current)
  // is the QX_Redirect element. Not owned.
  WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document);
  // Releases the last answer.
  ~WSQL_RouteRequest() override;

  int parseXML() override;       // 0
  int retrieveData() override;   // routeRequest for every "request" element; 0
  int processResults() override; // 0

  // Forwards the envelope of the document's current element (its direct child
  // "SOAP-ENV:Envelope") to the element's "endpoint" attribute and appends the answer's body
  // content to the exchange's response buffer. Always 0, so that every embedded request is
  // tried; a failure records a client error: no endpoint, an endpoint KSH_ROUTE_ALLOW does
  // not permit (message naming the setting, the endpoint as detail), no envelope, or a post
  // that failed ("Unable to redirect SOAP request.", the endpoint as detail).
  int routeRequest();

 private:
  char* reply;               // answer of the last post (malloc'd by the SOAP client); owned
  unsigned int replyLength;
};

#endif
