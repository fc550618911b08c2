// kshstrt: service threads and request routing of the gateway. Each hub's thread creates,
// publishes and serves the hub's HTTP service until the stop path deletes it; default_service
// wraps each request in a WSQL_KDHServer and routes it. The settings KSH_SERVICEID,
// KSH_SERVICETITLE and KDH_SERVICEPOINT are read here, when a service is created.
#include "runtime/kshstrt.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/kshstatus.h"
#include "gateway/kshgact.h"
#include "gateway/kshjson.h"
#include "gateway/kshjsonstream.h"
#include "gateway/kshmetrics.h"
#include "gateway/kshsoap.h"
#include "hub/kshanchor.h"
#include "hub/kshfile.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/gen/gen.h"
#include "platform/recovery/recovery.h"
#include "protocol/kshhttp.h"
#include "platform/trace/trace.h"
#include "runtime/kshdhtp.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshstrt");

namespace {

// Set by WSQL_KDH_StopServer. A service thread that creates its service after the stop path
// has walked the hubs sees it and deletes its own service, so a stop that overtakes the start
// never leaves a listen loop behind.
std::atomic<bool> stopping{false};

// Hubs whose service thread was started and not yet joined. A hub whose thread could not be
// created is never joined.
std::mutex threadsMutex;
std::set<WSQL_Hub*> startedThreads;

void storeHandle(WSQL_Hub* hub, uint32_t handle) {
  __atomic_store_n(hub->getKDHServer(), handle, __ATOMIC_SEQ_CST);
}

// Runs cleanupServer when the service thread ends, however it ends.
struct ServiceCleanup {
  WSQL_Hub* hub;
  ~ServiceCleanup() { cleanupServer(hub); }
};

void* serviceThread(void* arg) { return WSQL_KDH_StartServer(arg); }

// The listener's root: the JSON face's hub list and description, /metrics and /health.
int rootService(HttpRequest* request) {
  if (request == nullptr) return KSH_BAD_INPUT;
  if (!WSQL_IsJsonPath(request->path, false)) return WSQL_AdminService(request);
  Gen_CreateErrorContext();
  Trace_RequestTag tag(Http_GetHeader(request, HTTP_HEADER_REQUEST_ID));
  WSQL_RequestMetrics metrics;
  Recovery_Frame frame;
  Recovery_Push(&frame, "rootService");
  int result = Recovery_Run(&frame, [&]() -> int {
    WSQL_KDHServer server(request);
    metrics.begin(WSQL_INTERFACE_JSON);
    int rc = WSQL_JsonService(&server, nullptr);
    metrics.finish(&server, rc);
    return rc;
  });
  Recovery_Drop(&frame);
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected in the JSON root: %s", frame.fault);
    result = KSH_FAULT;
  }
  return result;
}

// A hub service takes GET (and HEAD), and POST for SOAP: any other method gets 405 with the
// methods it may use.
int refuseMethod(WSQL_KDHServer* server) {
  static const char kAllowed[] = "GET, HEAD, POST";
  static const char kPage[] =
      "<HTML><HEAD><TITLE>Method Not Allowed</TITLE></HEAD><BODY><H3>Method Not Allowed</H3>"
      "<P>This service takes GET, HEAD and POST.</P></BODY></HTML>";
  HttpSendHeader allow = {HTTP_HEADER_ALLOW, sizeof kAllowed - 1, kAllowed};
  server->writeHeaders(HTTP_STATUS_BAD_METHOD, HTTP_MEDIA_HTML, 0, 1, &allow);
  unsigned long length = sizeof kPage - 1;
  server->writeClient(kPage, &length);
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Method %.16s of %.256s refused: 405",
               server->getRequestMethod(), server->getPathInfo());
  return KSH_OK;
}

}  // namespace

void WSQL_KDH_ResetStop() {
  stopping.store(false);
  WSQL_SetStopping(false);
  WSQL_JsonStartStreams();
}
bool WSQL_KDH_Stopping() { return stopping.load(); }

uint32_t WSQL_KDH_ServiceHandle(WSQL_Hub* hub) {
  return hub != nullptr ? __atomic_load_n(hub->getKDHServer(), __ATOMIC_SEQ_CST) : 0;
}

void cleanupServer(void* hub) {
  if (hub != nullptr) storeHandle(static_cast<WSQL_Hub*>(hub), 0);
}

int WSQL_KDH_StartThread(WSQL_Hub* hub) {
  if (hub == nullptr) return KSH_BAD_INPUT;
  std::lock_guard<std::mutex> guard(threadsMutex);
  int rc = pthread_create(hub->getThreadID(), nullptr, serviceThread, hub);
  if (rc != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Error: can't start new hub thread; rc(%d)", rc);
    return rc;
  }
  startedThreads.insert(hub);
  return 0;
}

int WSQL_KDH_JoinThread(WSQL_Hub* hub) {
  {
    std::lock_guard<std::mutex> guard(threadsMutex);
    if (startedThreads.erase(hub) == 0) return 0;
  }
  return pthread_join(*hub->getThreadID(), nullptr);
}

int WSQL_KDH_StartServers() {
  Http_SetRootHandler(rootService);  // /api/v1/, /metrics and /health on the main listener
  Http_SetPlacementFilter(WSQL_KDH_Placement);  // files, admin pages, short queries: inline
  WSQL_HubListWalk([](WSQL_Hub* hub) {
    WSQL_KDH_StartThread(hub);  // a failure is traced; the other hubs are still served
    return 0;
  });
  return 0;
}

char* WSQL_KDH_ServicePointName(char* out, size_t size) {
  if (out == nullptr || size == 0) return out;
  if (size > WSQL_SERVICE_POINT_SIZE) size = WSQL_SERVICE_POINT_SIZE;
  const char* id = Base_GetEnv("KSH_SERVICEID", "tav");
  size_t idLength = strlen(id);
  // Room for the first component: 253 less the id (a "_" and the terminator follow).
  size_t room = idLength < 253 ? 253 - idLength : 0;
  if (room > size) room = size;
  char point[WSQL_SERVICE_POINT_SIZE] = "";
  const char* configured = Base_GetEnv("KDH_SERVICEPOINT", nullptr);
  if (configured != nullptr && strlen(configured) < room) {
    memcpy(point, configured, strlen(configured) + 1);
  } else if (room == 0 || Base_Info(BASE_INFO_SYSTEM_NAME, point, room) != 0) {
    point[0] = '\0';
  }
  const char* last = strrchr(point, '_');
  if (last != nullptr && strcmp(last, "_ms") == 0) point[last - point] = '\0';
  std::string name = point;
  if (!name.empty()) name += "_";
  name += id;
  // An id that leaves no room is cut at the area's end.
  size_t n = name.size() < size ? name.size() : size - 1;
  memcpy(out, name.data(), n);
  out[n] = '\0';
  return out;
}

void* WSQL_KDH_StartServer(void* arg) {
  WSQL_Hub* hub = static_cast<WSQL_Hub*>(arg);
  if (hub == nullptr) return nullptr;
  Gen_CreateErrorContext();
  ServiceCleanup cleanup{hub};
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_KDH_StartServer");
  int status = Recovery_Run(&frame, [&]() -> int {
    uint32_t handle = 0;
    int rc = Http_New(&handle, hub->getServiceName(), default_service, hub, 0, 0);
    if (rc != 0) return rc;
    storeHandle(hub, handle);
    if (stopping.load()) {
      // The stop path may have walked the hubs before this handle was stored.
      Http_Delete(handle);
    }
    char point[WSQL_SERVICE_POINT_SIZE];
    WSQL_KDH_ServicePointName(point, sizeof point);
    const char* title = Base_GetEnv("KSH_SERVICETITLE", "Orvane Web Services");
    if (strcmp(title, "*") == 0) title = nullptr;
    Http_PublishService(handle, 0, 0, title, 0, point, 0);
    Trace_Printf(&traceAnchor, TRACE_STATE, "Listening for requests for %s", hub->getAliasName());
    return Http_Listen(handle, 0);
  });
  Recovery_Drop(&frame);
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected in the service thread of hub %s: %s",
                 hub->getAliasName(), frame.fault);
    status = KSH_FAULT;
  }
  if (gAnchor != nullptr) {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "anchor = %p anchor->parm[0] = %.48s",
                 static_cast<void*>(gAnchor), gAnchor->parm);
  }
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Thread for hub %s is exiting with status %x",
               hub->getAliasName(), static_cast<unsigned>(status));
  return nullptr;
}

int WSQL_KDH_StopServer() {
  stopping.store(true);
  WSQL_SetStopping(true);
  // A status stream runs until it is told to end: the services' deletion waits for it.
  WSQL_JsonStopStreams();
  Http_SetRootHandler(nullptr);
  // The handles are taken under the list's lock and deleted outside it: a delete may wait
  // for running requests, and those may look hubs up in the list.
  std::vector<std::pair<WSQL_Hub*, uint32_t>> services;
  bool listed = false;
  WSQL_HubListWalk([&](WSQL_Hub* hub) {
    listed = true;
    services.emplace_back(hub, WSQL_KDH_ServiceHandle(hub));
    return 0;
  });
  if (!listed) return 2;
  int rc = 0;
  WSQL_Hub* current = nullptr;
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_KDH_StopServer");
  Recovery_Run(&frame, [&]() -> int {
    for (const auto& service : services) {
      current = service.first;
      rc = service.second != 0 ? Http_Delete(service.second) : 0;
    }
    return 0;
  });
  Recovery_Drop(&frame);
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Stop Server fault. list = %p hub = %p",
                 static_cast<void*>(gHubList), static_cast<void*>(current));
  }
  return rc;
}

int default_service(HttpRequest* request) {
  if (request == nullptr) return KSH_BAD_INPUT;
  WSQL_Hub* hub = static_cast<WSQL_Hub*>(request->userData);
  Gen_CreateErrorContext();
  // Every trace line of this request names the id its client sees in X-Request-Id.
  Trace_RequestTag tag(Http_GetHeader(request, HTTP_HEADER_REQUEST_ID));
  // Copies for the fault message: the exchange and its texts are gone by then.
  char alias[256] = "";
  char path[512] = "";
  bool haveAlias = false, havePath = false;
  WSQL_RequestMetrics metrics;  // counts SOAP requests and GET actions, also a faulted one
  Recovery_Frame frame;
  Recovery_Push(&frame, "default_service");
  int result = Recovery_Run(&frame, [&]() -> int {
    if (hub != nullptr) {
      Trace_Printf(&traceAnchor, TRACE_STATE, "Processing request for %s", hub->getAliasName());
      snprintf(alias, sizeof alias, "%s", hub->getAliasName());
      haveAlias = true;
    }
    WSQL_KDHServer server(request);
    snprintf(path, sizeof path, "%s", server.getPathInfo());
    havePath = true;
    // The JSON face answers every method itself (as problem documents).
    if (WSQL_IsJsonPath(server.getPathInfo(), true)) {
      // A read of rows may be a trial on the poll thread, counted once it has answered (as a
      // SOAP request's below).
      bool trial = Http_MayMove(request->handle);
      if (!trial) metrics.begin(WSQL_INTERFACE_JSON);
      int rc = WSQL_JsonService(&server, hub);
      if (server.movedToWorker()) return rc;
      if (trial) metrics.begin(WSQL_INTERFACE_JSON);
      metrics.finish(&server, rc);
      return rc;
    }
    const char* method = server.getRequestMethod();
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0 &&
        strcmp(method, "POST") != 0) {
      return refuseMethod(&server);
    }
    if (strcmp(method, "POST") == 0) {
      // A trial run on the poll thread may be dropped (its answer grows into chunks) and made
      // again on a worker: only the run that answers is counted, so a trial is counted once
      // it has answered (it does not show among the active requests while it runs).
      bool trial = Http_MayMove(request->handle);
      if (!trial) metrics.begin(WSQL_INTERFACE_SOAP);
      int rc = WSQL_ParsePostRequest(&server, hub);
      if (server.movedToWorker()) return rc;
      if (trial) metrics.begin(WSQL_INTERFACE_SOAP);
      metrics.finish(&server, rc);
      return rc;
    }
    if (strncmp(server.getQueryString(), "action", 6) == 0) {
      metrics.begin(WSQL_INTERFACE_GET);
      int rc = WSQL_ParseRequest(&server, hub);
      metrics.finish(&server, rc);
      return rc;
    }
    return WSQL_FileServer::serveFile(&server, hub);
  });
  Recovery_Drop(&frame);
  if (frame.faulted) {
    result = KSH_FAULT;
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Abend detected in default_service: %s", frame.fault);
    if (haveAlias && havePath) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "System Error Request %s for %s", path, alias);
    }
  }
  return result;
}

extern "C" int WSQL_KDH_ListServices(void (*visit)(const char*, const char*, void*), void* arg) {
  int count = 0;
  WSQL_HubListWalk([&](WSQL_Hub* hub) {
    if (WSQL_KDH_ServiceHandle(hub) != 0) {
      if (visit != nullptr) visit(hub->getServiceName(), hub->getAliasName(), arg);
      count++;
    }
    return 0;
  });
  return count;
}
