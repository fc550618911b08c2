// kshhub: the hub object, its server path rules, the discarding of a broken connection and
// the user check. The connection fields are driven by the SQL client wrapper (kshdsr); the
// cache roots are filled by the hub's cache (kshcache).
#include "hub/kshhub.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshhub");

namespace {

const char kLocalPath[] = "QX/DS:{SERVER=SRVR01 USER=KSH}";
const char kRemotePath[] =
    "NCS:{SOCKET=%s} QX/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}";

// The hub whose lock this thread holds while it drops the global path. The node status
// request is released after the lock, but a report made under it must still not take the
// (non-recursive) lock again.
thread_local const WSQL_Hub* droppingHub = nullptr;

class HubLockGuard {
 public:
  explicit HubLockGuard(WSQL_Hub* hub) : hub_(hub), previous_(droppingHub) {
    hub_->getLock()->Lock();
    droppingHub = hub_;
  }
  ~HubLockGuard() {
    droppingHub = previous_;
    hub_->getLock()->Unlock();
  }
  HubLockGuard(const HubLockGuard&) = delete;
  HubLockGuard& operator=(const HubLockGuard&) = delete;

 private:
  WSQL_Hub* hub_;
  const WSQL_Hub* previous_;
};

// The local server handed over by the runtime; `localKnown` is false when there is none.
std::mutex localMutex;
bool localKnown = false;
WSQL_LocalHub localHub;

// True, with a copy of the local server in *out, when nodeId is the local server's node name.
bool isLocalNode(const char* nodeId, WSQL_LocalHub* out) {
  std::lock_guard<std::mutex> guard(localMutex);
  if (!localKnown || strcmp(localHub.nodeName, nodeId) != 0) return false;
  *out = localHub;
  return true;
}

}  // namespace

void WSQL_Hub::setLocalHub(const WSQL_LocalHub* local) {
  std::lock_guard<std::mutex> guard(localMutex);
  localKnown = local != nullptr;
  if (local == nullptr) return;
  localHub = *local;
  localHub.nodeName[sizeof localHub.nodeName - 1] = '\0';
}

WSQL_Hub::WSQL_Hub(const char* tav, const char* service, const char* alias,
                   const char* qualifier)
    : tavName(nullptr),
      serviceName(nullptr),
      aliasName(nullptr),
      serviceHandle(0),
      threadId(),
      serverPath(nullptr),
      nodeId(nullptr),
      validate(0),
      tavVersion(0),
      tavBuild(0),
      flags(0),
      globalState(DS_SQLRequest::SQL_INIT),
      globalPath(),
      nodeStatusRequest(),
      situationCache(nullptr),
      templateCache(nullptr),
      nodeCache(nullptr),
      queryUsers(nullptr),
      updateUsers(nullptr) {
  const char* base = text(tav);
  if (qualifier != nullptr) {
    size_t size = strlen(base) + strlen(qualifier) + 3;
    tavName = static_cast<char*>(malloc(size));
    if (tavName != nullptr) snprintf(tavName, size, "%s[%s]", base, qualifier);
  } else {
    tavName = WSQL_Strdup(base, 0);
  }
  serviceName = WSQL_Strdup(text(service), 0);
  if (serviceName != nullptr) {
    for (char* p = serviceName; *p != '\0'; p++) {
      *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
  }
  aliasName = WSQL_Strdup(text(alias), 0);
  if (tavName == nullptr || serviceName == nullptr || aliasName == nullptr) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "No memory for the names of hub %s; the hub keeps empty names.", base);
  }
}

WSQL_Hub::~WSQL_Hub() {
  std::shared_ptr<DS_SQLSelect> statusRequest;
  {
    HubLockGuard guard(this);
    statusRequest = dropGlobalPath();
    delete situationCache;
    delete templateCache;
    delete nodeCache;
    situationCache = templateCache = nodeCache = nullptr;
  }
  statusRequest.reset();  // its drop may report to this hub: outside the lock
  free(tavName);
  free(serviceName);
  free(aliasName);
  free(serverPath.exchange(nullptr));
  free(nodeId.exchange(nullptr));
  for (char* old : oldNodeIds) free(old);
  delete queryUsers;
  delete updateUsers;
}

std::shared_ptr<DS_SQLSelect> WSQL_Hub::getNodeStatusRequest() const {
  std::lock_guard<std::mutex> guard(nodeStatusMutex);
  return nodeStatusRequest;
}

void WSQL_Hub::setNodeStatusRequest(std::shared_ptr<DS_SQLSelect> request) {
  std::shared_ptr<DS_SQLSelect> previous;
  {
    std::lock_guard<std::mutex> guard(nodeStatusMutex);
    previous = std::move(nodeStatusRequest);
    nodeStatusRequest = std::move(request);
  }
  // `previous` is released here, outside the mutex: its destructor may report to the hub.
}

std::shared_ptr<DS_SQLSelect> WSQL_Hub::dropGlobalPath() {
  std::shared_ptr<DS_SQLSelect> statusRequest;
  {
    std::lock_guard<std::mutex> guard(nodeStatusMutex);
    statusRequest = std::move(nodeStatusRequest);
    nodeStatusRequest.reset();
  }
  if (statusRequest != nullptr) {
    Trace_Printf(&traceAnchor, TRACE_STATE,
                 "Dropping Global Node Status Request to TAV %s(%s) set to %s", getTAVName(),
                 text(getNodeID()), text(getServerPath()));
  }
  if (getGlobalState() != DS_SQLRequest::SQL_INIT || globalPath.object != nullptr) {
    Trace_Printf(&traceAnchor, TRACE_STATE, "Dropping Global Path to TAV %s(%s) set to %s",
                 getTAVName(), text(getNodeID()), text(getServerPath()));
    if (Sql_HandleValid(globalPath)) Sql_DestroyPath(globalPath);
    globalPath = SqlHandle();
    setGlobalState(DS_SQLRequest::SQL_INIT);
    setValidate(0);
  }
  return statusRequest;
}

int WSQL_Hub::setServerPath(const char* address, const char* node) {
  const char* id = text(node);
  char* newNode = nullptr;
  const char* current = getNodeID();
  if (current == nullptr || strcmp(current, id) != 0) {
    newNode = WSQL_Strdup(id, 0);
    if (newNode == nullptr) return -1;
  }

  char* path = nullptr;
  WSQL_LocalHub localServer;
  bool local = isLocalNode(id, &localServer);
  if (local) {
    path = WSQL_Strdup(kLocalPath, 0);
  } else {
    int size = snprintf(nullptr, 0, kRemotePath, text(address)) + 1;
    path = static_cast<char*>(malloc(size));
    if (path != nullptr) snprintf(path, size, kRemotePath, text(address));
  }
  if (path == nullptr) {
    free(newNode);
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory for the server path of TAV %s.",
                 getTAVName());
    return -1;
  }

  if (newNode != nullptr) {
    // Readers may still hold the previous node id; it stays allocated until destruction.
    char* previous = nodeId.exchange(newNode);
    try {
      if (previous != nullptr) oldNodeIds.push_back(previous);
    } catch (const std::bad_alloc&) {
      // Left allocated: a reader may still hold it.
    }
  }
  if (local) {
    setValidate(localServer.validate);
    setTAVVersion(localServer.tavVersion);
    setTAVBuild(localServer.tavBuild);
    if (localServer.nls) setHubIsNLS();
  }
  free(serverPath.exchange(path));
  Trace_Printf(&traceAnchor, TRACE_STATE, "Path to TAV %s(%s) set to %s", getTAVName(),
               text(getNodeID()), path);
  return static_cast<int>(strlen(path));
}

void WSQL_Hub::noteStatement(int status, bool change) {
  // A query cancelled or past its deadline, and the client's own faults, are no failure of
  // the hub's.
  bool fault = status != 0 && status != SQL_END_OF_DATA && status != SQL_CANCELLED &&
               !KSH_IsRequestFault(status);
  time_t now = time(nullptr);
  time_t start = now - now % 10;
  int slot = static_cast<int>((now / 10) % 6);
  std::lock_guard<std::mutex> guard(outcomeMutex);
  if (slotStart[slot] != start) {
    slotStart[slot] = start;
    slotCount[slot] = 0;
    slotFaults[slot] = 0;
  }
  slotCount[slot]++;
  if (fault) slotFaults[slot]++;
  if (change && (status == 0 || fault)) {
    lastOutcomes.written = true;
    lastOutcomes.lastChange = status;
    lastOutcomes.lastChangeAt = now;
  }
}

WSQL_Hub::Outcomes WSQL_Hub::outcomes() {
  time_t now = time(nullptr);
  std::lock_guard<std::mutex> guard(outcomeMutex);
  Outcomes out = lastOutcomes;
  for (int i = 0; i < 6; i++) {
    if (slotStart[i] + 60 <= now) continue;  // older than the last minute
    out.recent += slotCount[i];
    out.recentFaults += slotFaults[i];
  }
  return out;
}

int WSQL_Hub::setGlobalPathStatus(int status) {
  if (!DS_IsCommFailure(status)) return 0;
  // A report made while this thread drops the global path (the node status request's
  // destructor) finds the work already under way.
  if (droppingHub == this) return 0;
  commFailures.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<DS_SQLSelect> statusRequest;
  {
    HubLockGuard guard(this);
    statusRequest = dropGlobalPath();
    free(serverPath.exchange(nullptr));
  }
  // Released without the lock: the last reference's drop may report to this hub again. A
  // refresh still holding the request keeps it, and its next call finds the path gone.
  statusRequest.reset();
  return 0;
}

void WSQL_Hub::setQueryUserList(LinkedList* list) {
  if (list == queryUsers) return;
  delete queryUsers;
  queryUsers = list;
}

void WSQL_Hub::setUpdateUserList(LinkedList* list) {
  if (list == updateUsers) return;
  delete updateUsers;
  updateUsers = list;
}

bool WSQL_Hub::holds(const LinkedList* list, const char* userId) {
  if (list == nullptr) return false;
  LinkedListIter iter(const_cast<LinkedList*>(list));
  while (void* value = iter.Next()) {
    if (strcmp(static_cast<const char*>(value), userId) == 0) return true;
  }
  return false;
}

int WSQL_Hub::verifyUser(const char* userId) const {
  if (queryUsers == nullptr && updateUsers == nullptr) return HUB_ACCESS_UPDATE;
  if (userId == nullptr) return HUB_ACCESS_NONE;
  if (holds(updateUsers, userId)) return HUB_ACCESS_UPDATE;
  if (holds(queryUsers, userId)) return HUB_ACCESS_QUERY;
  return HUB_ACCESS_NONE;
}

void WSQL_FreeListText(void* value) { free(value); }
