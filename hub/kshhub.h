// kshhub: one configured hub monitoring server (TAV) of the gateway. Holds the hub's identity,
// its HTTP service handle, the connection state that the SQL client wrapper keeps per hub
// (server path, node id, shared global path, validation level, version, national-language
// capability), the user lists that decide what a client may do, and the roots of the hub's
// cache of situations, templates and nodes. What the hub knows of the local server comes from
// the runtime (WSQL_Hub::setLocalHub), which also finds hubs by alias.
#ifndef ORVANE_HUB_KSHHUB_H
#define ORVANE_HUB_KSHHUB_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/kshlst.h"
#include "hub/kshdsr.h"
#include "platform/sql/sql.h"

// Cached hub definitions (engine/kshcache.h).
class Situation;
class SitTemplate;
class ManagedObj;
class Node;
class Application;

// Access levels of verifyUser.
constexpr int HUB_ACCESS_QUERY = 1;   // query only
constexpr int HUB_ACCESS_UPDATE = 2;  // query and update
constexpr int HUB_ACCESS_NONE = 3;    // no access

// Flag bit: the hub handles national-language text.
constexpr uint32_t HUB_FLAG_NLS = 0x10;

// Room for the local server's node name, NUL included.
constexpr int HUB_LOCAL_NODE_SIZE = 65;

// The local hub monitoring server as the hubs need it: taken from the host's record by the
// gateway's start (hub/kshanchor: WSQL_SetAnchor).
struct WSQL_LocalHub {
  char nodeName[HUB_LOCAL_NODE_SIZE];  // the local server's node name, NUL-terminated
  int validate;                        // validation level of local logons: 3 validated, 1 none
  int tavVersion;                      // version of the local TAV
  int tavBuild;                        // build level of the local TAV
  bool nls;                            // the local hub handles national-language text
};

class WSQL_Hub {
 public:
  // tavName: the location-broker name; with a qualifier the TAV name becomes
  // tavName "[" qualifier "]". serviceName is kept lower-cased. Null texts count as empty.
  WSQL_Hub(const char* tavName, const char* serviceName, const char* alias,
           const char* qualifier);
  // Under the hub's lock: deletes the node status request, closes the global path, frees the
  // texts, deletes the cache and user lists (their values through the lists' destructor
  // callbacks). No request of the hub may run any more.
  virtual ~WSQL_Hub();
  WSQL_Hub(const WSQL_Hub&) = delete;
  WSQL_Hub& operator=(const WSQL_Hub&) = delete;

  // The local server for every hub of the process (copied); null: there is none. Hubs read it
  // in setServerPath, so set it before the hubs are connected. Safe from any thread.
  static void setLocalHub(const WSQL_LocalHub* local);

  // --- Identity: constant after construction, read freely. Never null. ---
  const char* getTAVName() const { return text(tavName); }
  const char* getServiceName() const { return text(serviceName); }
  const char* getAliasName() const { return text(aliasName); }

  // --- Service binding: written by the hub's service thread before its service is live,
  // read by the stop path afterwards. ---
  uint32_t* getKDHServer() { return &serviceHandle; }  // 0 when no live service
  pthread_t* getThreadID() { return &threadId; }

  // --- Connection state ---
  WSQL_Lock* getLock() { return &lock; }

  // The path text handed to Sql_CreatePath, or null until the server is known. Read it under
  // the hub's lock: setGlobalPathStatus frees it on a communication failure. Without the
  // lock, only test it against null.
  const char* getServerPath() const { return serverPath.load(std::memory_order_acquire); }
  // Forms the server path from the lookup's socket address and the server's node id: the
  // local path when nodeId is the local server's node name (setLocalHub; then validate,
  // version, build and the NLS flag come from it), else the remote path with address.
  // Call under the hub's lock, or before any other thread uses the hub. Returns the length
  // of the path formed, or -1 when memory is short (nothing changed).
  int setServerPath(const char* address, const char* nodeId);
  // The hub server's node name (null until known). A node id once set stays readable for the
  // hub's life, also after a re-connect changes it.
  const char* getNodeID() const { return nodeId.load(std::memory_order_acquire); }

  // Validation level of logons: 0 until determined, 1 none, 2 and 3 validated.
  int getValidate() const { return validate.load(std::memory_order_acquire); }
  void setValidate(int value) { validate.store(value, std::memory_order_release); }
  int getTAVVersion() const { return tavVersion.load(std::memory_order_relaxed); }
  void setTAVVersion(int value) { tavVersion.store(value, std::memory_order_relaxed); }
  int getTAVBuild() const { return tavBuild.load(std::memory_order_relaxed); }
  void setTAVBuild(int value) { tavBuild.store(value, std::memory_order_relaxed); }
  void setHubIsNLS() { flags.fetch_or(HUB_FLAG_NLS, std::memory_order_acq_rel); }
  bool isHubNLS() const { return (flags.load(std::memory_order_acquire) & HUB_FLAG_NLS) != 0; }

  // 0 while the hub has no global path, 1 once it has one. Set under the hub's lock.
  DS_SQLRequest::SQLSTATE getGlobalState() const {
    return globalState.load(std::memory_order_acquire);
  }
  void setGlobalState(DS_SQLRequest::SQLSTATE value) {
    globalState.store(value, std::memory_order_release);
  }
  // The global path handle; read and write it under the hub's lock.
  SqlHandle* getGlobalPathHdl() { return &globalPath; }

  // Reacts to a status reported by the SQL client wrapper. For a communication failure
  // (150..199), under the hub's lock: lets go of the node status request (a refresh that
  // holds it keeps it until it is done; it is released after the lock), closes the global
  // path (global state and validate back to 0) and frees the server path, so that the next
  // login looks the hub up again. Other statuses change nothing. Call without holding the
  // hub's lock. Always 0.
  int setGlobalPathStatus(int status);

  // Counters for the gateway's metrics, only ever increased (relaxed atomics, any thread):
  // communication failures reported to the hub, and re-connects that login attempted.
  uint64_t getCommFailures() const { return commFailures.load(std::memory_order_relaxed); }
  uint64_t getReconnects() const { return reconnects.load(std::memory_order_relaxed); }
  void countReconnect() { reconnects.fetch_add(1, std::memory_order_relaxed); }

  // How the hub's statements fare, for /health: every statement opened on the hub notes its
  // status (0 or a failure), `change` telling whether it writes. Failures of the hub's side
  // (not the client's: refused logons, bad SQL or values, broken keys) count as server faults
  // of the last minute; the last change's status stays until the next change. Any thread.
  void noteStatement(int status, bool change);
  struct Outcomes {
    bool written = false;   // a change was made since the start
    int lastChange = 0;     // its status: 0 done, else the failure
    time_t lastChangeAt = 0;
    uint64_t recent = 0;        // statements opened in the last minute
    uint64_t recentFaults = 0;  // of them, failed on the hub's side
  };
  Outcomes outcomes();

  // --- Users: set before the hub's service starts, read freely afterwards. ---
  // The hub owns the lists (of heap texts) and deletes them at destruction; create them with
  // a destructor callback that frees the texts (WSQL_FreeListText). Setting a list deletes the previous one.
  void setQueryUserList(LinkedList* list);
  void setUpdateUserList(LinkedList* list);
  // 2 when the hub has no user list at all (no access control); else 3 for a null user,
  // 2 for a user on the update list, 1 for one on the query list, 3 otherwise. User ids are
  // compared exactly (case-sensitive).
  int verifyUser(const char* userId) const;

  // --- The prepared node-status query kept between refreshes ---
  // Shared ownership: a refresh holds its own reference for as long as it uses the request,
  // so a communication failure on another thread (which drops the hub's reference) never
  // frees it under the reader. Neither call takes the hub's lock; use the request without
  // holding it (its failure reports take that lock). Safe from any thread.
  std::shared_ptr<DS_SQLSelect> getNodeStatusRequest() const;
  void setNodeStatusRequest(std::shared_ptr<DS_SQLSelect> request);

  // --- Node cache (defined in engine/kshcache.cpp) ---
  // The cache's own lock: every read or change of the three caches and their objects happens
  // under it, also the walk of a list the cache returned (recursive: the lookups call each
  // other). It is taken before the hub's lock (login takes that inside), never under it.
  // Objects stay valid for the hub's life; read their changing fields under the lock.
  std::recursive_mutex& getCacheLock() { return cacheLock; }
  // The cached node or node list of that name, read from the hub on first use (the first
  // call reads "*ALL_TAV" first). Null when the name is empty or too long for a node name,
  // or the hub cannot be read.
  Node* lookupCachedNode(const char* name);
  // Reads the node (its members, its server) from the hub and adds it to the cache. A name
  // the hub knows nothing of (no row at all) is not cached and gives null, so that names
  // sent by clients cannot grow the cache without bound.
  Node* lookupNode(const char* name);
  // Refreshes the online state of the members of a node list, at most every 120 seconds,
  // through the hub's prepared node-status request (made on first use). 0 or the status of
  // the failing query.
  int refreshCachedNodeStatus(const char* name);

  // --- Situation and template cache (engine/kshcache.cpp), under the cache lock ---
  // The cached templates of a situation that distribute to at least one managed object, read
  // from the hub once (a situation without any is cached with null). Null also for a name
  // that is empty or longer than 39 characters (refused, nothing cached). The list and its
  // objects belong to the cache; iterate them under the cache lock.
  LinkedList* getCachedTempsForSit(const char* sitName);
  // The templates of a situation read from the hub (then through getCachedTemplates).
  LinkedList* getTempsForSit(const char* sitName);
  // Consumes a list of fresh templates: each is replaced by the cached one of its name and
  // state or added to the template cache with its managed objects. A new list of the cached
  // templates that have managed objects, or null.
  LinkedList* getCachedTemplates(LinkedList* templates);
  // Loads a template's managed objects and their managed systems; their number (0 on failure).
  int getMOsForTemp(SitTemplate* sitTemplate);
  // Entries of the three caches (for tests and traces).
  unsigned cachedSituations();
  unsigned cachedTemplates();
  unsigned cachedNodes();

 private:
  static const char* text(const char* value) { return value != nullptr ? value : ""; }
  // Hands back the node status request (for release after the hub's lock) and closes the
  // global path; the hub's lock is held.
  std::shared_ptr<DS_SQLSelect> dropGlobalPath();
  static bool holds(const LinkedList* list, const char* userId);

  // Constant after construction (heap texts, freed at destruction).
  char* tavName;
  char* serviceName;
  char* aliasName;

  // Written by the service thread and the stop path of the runtime.
  uint32_t serviceHandle;
  pthread_t threadId;

  // The lock serialises the server lookup with setServerPath, the creation and probe of the
  // global path, setGlobalPathStatus and destruction.
  WSQL_Lock lock;

  // State below is written under `lock`; the atomics may be read without it.
  std::atomic<char*> serverPath;   // heap text; null until known
  std::atomic<char*> nodeId;       // heap text; null until known
  std::vector<char*> oldNodeIds;   // node ids replaced by a re-connect, kept for readers
  std::atomic<int> validate;
  std::atomic<int> tavVersion;
  std::atomic<int> tavBuild;
  std::atomic<uint32_t> flags;
  std::atomic<DS_SQLRequest::SQLSTATE> globalState;
  SqlHandle globalPath;
  std::atomic<uint64_t> commFailures{0};
  std::atomic<uint64_t> reconnects{0};
  // noteStatement's record, under outcomeMutex (a leaf lock): six slots of ten seconds.
  std::mutex outcomeMutex;
  Outcomes lastOutcomes;
  time_t slotStart[6] = {};
  uint64_t slotCount[6] = {};
  uint64_t slotFaults[6] = {};
  // Guarded by nodeStatusMutex (not the hub's lock).
  std::shared_ptr<DS_SQLSelect> nodeStatusRequest;
  mutable std::mutex nodeStatusMutex;

  // Cache roots: LinkedLists created by the cache with destructor callbacks that delete
  // their objects; null until first use.
  LinkedList* situationCache;  // of Situation*
  LinkedList* templateCache;   // of SitTemplate*
  LinkedList* nodeCache;       // of Node*
  std::recursive_mutex cacheLock;  // see getCacheLock

  // Set before the service starts (see setQueryUserList).
  LinkedList* queryUsers;   // of heap texts; null: none
  LinkedList* updateUsers;  // of heap texts; null: none
};

// Destructor callback for lists of heap texts (user lists): frees the text.
void WSQL_FreeListText(void* value);

#endif
