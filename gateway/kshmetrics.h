// kshmetrics: the gateway's operational counters and its two administration pages on the
// main listener: GET /metrics (the Prometheus text format 0.0.4: requests by interface,
// method and outcome, a latency histogram, active and persistent requests, hub path states,
// communication failures, re-connects, bytes sent) and GET /health (JSON; 200 when every hub
// path is up, 503 naming the failing hubs). Both answer administration clients only.
#ifndef ORVANE_GATEWAY_KSHMETRICS_H
#define ORVANE_GATEWAY_KSHMETRICS_H

#include <stdint.h>

#include <string>

#include "platform/http/http.h"

class WSQL_HttpServer;

// Outcome of one request.
enum WSQL_Outcome : int {
  WSQL_OUTCOME_OK = 0,            // answered without a fault
  WSQL_OUTCOME_CLIENT_FAULT = 1,  // refused for what the client sent (a client fault, 4xx)
  WSQL_OUTCOME_SERVER_FAULT = 2   // failed on the gateway's or the hub's side (5xx, a fault)
};

// Interfaces whose requests are counted.
enum WSQL_Interface : int {
  WSQL_INTERFACE_SOAP = 0,
  WSQL_INTERFACE_GET = 1,
  WSQL_INTERFACE_JSON = 2   // the JSON face (/api/v1/); its method is the SOAP method it runs
};

// Counts one finished request. `method` names the SOAP method or GET action (null:
// "unknown"); `seconds` is its latency. Safe from any thread.
void WSQL_MetricsRecord(WSQL_Interface interface, const char* method, WSQL_Outcome outcome,
                        double seconds);

// Names the SOAP method of the request this thread serves (the first name noted counts, so a
// stored request run inside QX_Execute leaves the outer method). No effect outside a
// WSQL_RequestMetrics scope.
void WSQL_MetricsNoteMethod(const char* method);

// One request served on this thread, from routing to answer: counted as active while it
// lives, recorded by finish() (or, when it ends without finish after begin, as a server
// fault: a caught fault). Create it on the request's thread; not shared.
class WSQL_RequestMetrics {
 public:
  WSQL_RequestMetrics();
  ~WSQL_RequestMetrics();
  WSQL_RequestMetrics(const WSQL_RequestMetrics&) = delete;
  WSQL_RequestMetrics& operator=(const WSQL_RequestMetrics&) = delete;

  // The request goes to `interface`; from here on it is counted.
  void begin(WSQL_Interface interface);
  // Records the request's outcome: the exchange's recorded error (client or server fault),
  // else for a GET action its handler's `status` (1, 5 and 6 are the client's, any other
  // failure the server's) and the status of its answer (4xx client, 5xx or none server).
  // The GET action's name is read from the exchange's query items.
  void finish(WSQL_HttpServer* server, int status);

 private:
  WSQL_Interface interface_ = WSQL_INTERFACE_SOAP;
  bool begun_ = false;
  bool finished_ = false;
  double start_ = 0;
  std::string method_;  // noted SOAP method; empty until noted
  WSQL_RequestMetrics* previous_ = nullptr;  // the scope this one nests in, if any
  friend void WSQL_MetricsNoteMethod(const char* method);
};

// The exposition text of every metric now. Safe from any thread.
std::string WSQL_MetricsText();

// Health of the hubs into *body (a JSON object: "status" "up" or "down", "failing" with the
// aliases of the hubs that are down, and per hub its alias, TAV name, "up", the login status
// when its path is down, "last_write" (its last change: "ok", the failure's "status",
// "seconds_ago") once it made one, and "statements_last_minute" and
// "server_faults_last_minute"). A hub is down when its path is down, when its last change
// failed (until one succeeds), or when at least 5 of its statements of the last minute, more
// than half, failed on its side. A hub without a path is contacted (logged on through its
// global path) first. Returns 200 when every hub is up (also with no hub: 503 then, naming
// none, as there is nothing to serve), else 503.
int WSQL_HealthCheck(std::string* body);

// The listener's root handler: GET /metrics and GET /health for administration clients
// (WSQL_IsAdminClient: loopback, or KSH_ADMIN_CLIENTS), 403 for other clients, a non-GET 405;
// GET /favicon.ico for any client: the file directory's favicon.svg (the icon the pages name);
// other paths are left unanswered (the listener's 404). Installed with Http_SetRootHandler.
int WSQL_AdminService(HttpRequest* request);

// Escapes a label value of the text format: backslash, double quote and line feed.
std::string WSQL_MetricsLabel(const char* value);

#endif
