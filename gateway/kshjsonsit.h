// kshjsonsit: the situation resources of the JSON face: the situations of a type or of a
// managed system with their current status, the situation events (the live stream of status
// changes is kshjsonstream's) and the open situations as Prometheus metrics. Each reads the
// hub through the request engine as the SOAP face's requests do.
#ifndef ORVANE_GATEWAY_KSHJSONSIT_H
#define ORVANE_GATEWAY_KSHJSONSIT_H

class WSQL_HttpServer;
class WSQL_Hub;
class WSQL_JsonRequest;

// GET /<hub>/api/v1/situations[?type=|system=]: writes the answer into the exchange's buffer
// or records the error. Returns the request's status.
int WSQL_JsonSituations(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request);

// GET /<hub>/api/v1/events: the situation events with their managed objects.
int WSQL_JsonEvents(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request);

// GET /<hub>/api/v1/metrics: the open situations in the Prometheus text format. Writes its
// own answer (also its errors).
int WSQL_JsonOpenMetrics(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request);

#endif
