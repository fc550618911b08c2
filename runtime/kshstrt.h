// kshstrt: the hubs' HTTP services and the routing of their requests. One service thread per
// hub creates the hub's service, publishes it under its service point name and blocks in the
// listen loop until the stop path deletes the service; default_service takes every request of
// every service and hands it to the SOAP entry, the GET actions or the file server.
#ifndef ORVANE_RUNTIME_KSHSTRT_H
#define ORVANE_RUNTIME_KSHSTRT_H

#include <stddef.h>

#include "platform/http/http.h"

class WSQL_Hub;

// Room of a service point name, terminator included.
constexpr size_t WSQL_SERVICE_POINT_SIZE = 256;

// Starts one service thread per hub of gHubList (WSQL_KDH_StartThread). A thread that cannot
// be created is traced and its hub is not served. Always 0.
int WSQL_KDH_StartServers();

// Starts the service thread of one hub (default attributes; its id stored in the hub). 0, or
// the thread library's error (traced "Error: can't start new hub thread; rc(%d)").
int WSQL_KDH_StartThread(WSQL_Hub* hub);

// Joins the hub's service thread when one was started for it; a hub without one returns at
// once. Returns 0 or the thread library's error. Call from one thread per hub.
int WSQL_KDH_JoinThread(WSQL_Hub* hub);

// Body of a hub's service thread (argument: the WSQL_Hub*). Creates the service, publishes it
// and serves until the service is deleted; the hub's service handle is 0 again on the way out.
// A fault inside is caught (status 8). Returns null.
void* WSQL_KDH_StartServer(void* hub);

// Deletes every hub's live service, so that each service thread's listen call returns, and
// marks the gateway as stopping (a service created from then on is deleted at once).
// 2 when there is no hub list or it holds no hub; otherwise the result of Http_Delete for the
// last hub of the list, or 0 when that hub had no live service. Safe from any thread.
int WSQL_KDH_StopServer();

// Clears the stopping mark of WSQL_KDH_StopServer; the start routine calls it before it
// starts the service threads.
void WSQL_KDH_ResetStop();
// True once WSQL_KDH_StopServer has run since the last reset.
bool WSQL_KDH_Stopping();

// The hub's service handle, read and written atomically (the stop path reads it from
// another thread). 0 when the hub has no live service.
uint32_t WSQL_KDH_ServiceHandle(WSQL_Hub* hub);

// Clean-up of a service thread: the hub's service handle becomes 0.
void cleanupServer(void* hub);

// Service point name of a hub's service into out (size bytes, at most
// WSQL_SERVICE_POINT_SIZE used): KDH_SERVICEPOINT (when set and shorter than 253 less the
// length of the id) or else the local system's name, without a final "_ms", then "_" and
// KSH_SERVICEID (default "tav"). Returns out.
char* WSQL_KDH_ServicePointName(char* out, size_t size);

// The request callback of every hub service. A POST goes to the SOAP entry, a query string
// beginning with "action" to the GET actions, anything else to the file server. Returns the routine's result, or 8 after a
// caught fault. Runs on the HTTP layer's threads, several at once.
int default_service(HttpRequest* request);

// Calls visit(service name, alias, arg) for each hub of gHubList that has a live service, in
// list order (for the hosting program's start message). Returns the number visited.
extern "C" int WSQL_KDH_ListServices(void (*visit)(const char* service, const char* alias,
                                                   void* arg),
                                     void* arg);

#endif
