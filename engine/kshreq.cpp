// kshreq: the request registry and lifecycle. Requests are registered under alias handles on
// one list; a scout thread deletes persistent requests that expired; completions of
// asynchronous requests arrive through Exit; terminate cancels and ends what is left.
// The request's other jobs have their own units (kshreq.h).
#include "engine/kshreq.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub/kshhub.h"
#include "platform/alias/alias.h"
#include "platform/base/base.h"
#include "platform/recovery/recovery.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshreq");

namespace {

constexpr int kDefaultExpiry = 3600;
constexpr int kScoutSeconds = 60;
constexpr unsigned kCancelWaitSeconds = 1;
constexpr unsigned kActiveGraceSeconds = 10;
constexpr unsigned kPostStop = 1;
constexpr unsigned kPostGone = 4;
constexpr int kTimedOut = 110;

// Defaults of the limits: far above what normal use reaches.
constexpr long kDefaultMaxRows = 500000;
constexpr long kDefaultMaxSeconds = 300;
constexpr long kDefaultMaxActive = 16;
constexpr long kDefaultMaxPersisted = 100;
// A persistent request holds its statements and buffers (some 10 KB): 10000 of them stay near
// 100 MB, and a hub that does not validate logons takes any user id, so the per-user limit
// alone bounds nothing. One address may front many users (a proxy, the console's host).
constexpr long kDefaultMaxPersistedPerAddress = 1000;
constexpr long kDefaultMaxPersistedTotal = 10000;

// A limit setting: a number of 0 or more (0: no limit).
long limitSetting(const char* name, long defaultValue) {
  return Base_GetEnvRange(name, defaultValue, 0, INT32_MAX / 2);
}

// Equality of two 16-byte fields that does not stop at the first difference.
bool sameField(const char* a, const char* b) {
  unsigned diff = 0;
  for (int i = 0; i < WSQL_ID_FIELD_LENGTH; i++) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// The address of a client text ("a.b.c.d:port", "[v6]:port" or a bare address).
std::string clientAddressOf(const char* client) {
  if (client == nullptr) return std::string();
  if (*client == '[') {
    const char* close = strchr(client, ']');
    return close != nullptr ? std::string(client + 1, static_cast<size_t>(close - client - 1))
                            : std::string(client);
  }
  const char* colon = strchr(client, ':');
  if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
    return std::string(client, static_cast<size_t>(colon - client));
  }
  return std::string(client);
}

void dropCount(std::unordered_map<std::string, long>* counts, const std::string& key) {
  auto it = counts->find(key);
  if (it != counts->end() && --it->second <= 0) counts->erase(it);
}

}  // namespace

// The process-wide registry. The mutex is held to insert a request and to take one out, and
// for the walks that must see the list whole (the scout's sweep, terminate), never through a request's destruction: a request is taken out first (off the list,
// out of liveRequests, its handle released), and only then destroyed, outside the mutex, so
// no walk, resume or completion ever reaches a request being destroyed. Lock order: mutex,
// then a request's completion mutex; exitMutex is taken alone or inside the mutex, never
// around a statement operation (dropping a statement waits for a running completion
// callback, which takes exitMutex).
struct WSQL_RequestRegistry {
  // --- Changed by initialize and terminate (under controlMutex) ---
  static std::atomic<bool> live;      // list, mutex and timer exist
  static bool running;                // the scout runs
  static pthread_t requestListThreadID;
  // --- Under requestListMutex ---
  static LinkedList* requestList;     // WSQL_Request*, not owned by the list
  static pthread_mutex_t requestListMutex;
  // Requests taken out of the registry that terminate waits for (REQSTATE_TERM_WAIT) and
  // that have not posted requestListTimer yet: the registry's objects outlive them.
  static unsigned owedPosts;
  static WaitEvent requestListTimer;
  static std::atomic<int> requestExpiry;
  static std::mutex exitMutex;        // serialises handle resolution in Exit with release
  // The registered requests, under exitMutex: a handle may name an object of another kind
  // (the alias registry is shared), and Exit touches only what it finds here.
  static std::unordered_set<const WSQL_Request*>& liveRequests() {
    static std::unordered_set<const WSQL_Request*>* set = new std::unordered_set<const WSQL_Request*>;
    return *set;
  }
  static std::mutex controlMutex;     // serialises initialize and terminate
  static std::atomic<long> maxRows, maxSeconds, maxActive, maxPersisted, maxPersistedPerAddress,
      maxPersistedTotal;

  // The places of persistent requests, under requestListMutex: the holders in the order of
  // their last claim or resume (which sets their expiry, so the oldest expire first), and
  // their number per user id (the whole 16-byte field) and per client address. They move with
  // the claim and the take-out, so no claim walks the registry.
  static std::list<WSQL_Request*>& places() {
    static std::list<WSQL_Request*>* list = new std::list<WSQL_Request*>;
    return *list;
  }
  static std::unordered_map<std::string, long>& placesByUser() {
    static std::unordered_map<std::string, long>* map = new std::unordered_map<std::string, long>;
    return *map;
  }
  static std::unordered_map<std::string, long>& placesByHost() {
    static std::unordered_map<std::string, long>* map = new std::unordered_map<std::string, long>;
    return *map;
  }
  static std::string userKey(const char* userid) {
    return std::string(userid, static_cast<size_t>(WSQL_ID_FIELD_LENGTH));
  }
  static long countOf(const std::unordered_map<std::string, long>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it != counts.end() ? it->second : 0;
  }

  // Counts the place of `request` (requestListMutex held); the request's expiry is set now.
  // Throws std::bad_alloc with nothing counted.
  static void holdPlace(WSQL_Request* request, const std::string& host) {
    std::string user = userKey(request->userid);
    long& userCount = placesByUser()[user];
    long& hostCount = placesByHost()[host];
    request->placeHost = host;
    request->placeAt = places().insert(places().end(), request);
    request->holdsPlace = true;
    userCount++;
    hostCount++;
    request->setExpiry();
  }

  // Gives the place of `request` back (requestListMutex held); nothing when it holds none.
  static void releasePlace(WSQL_Request* request) {
    if (!request->holdsPlace) return;
    places().erase(request->placeAt);
    dropCount(&placesByUser(), userKey(request->userid));
    dropCount(&placesByHost(), request->placeHost);
    request->holdsPlace = false;
  }

  // A resumed request's place goes to the end of the list: its expiry starts again.
  static void touchPlace(WSQL_Request* request) {
    if (request->holdsPlace) places().splice(places().end(), places(), request->placeAt);
  }

  // Takes out the expired idle persistent requests at the front of the list of places (the
  // oldest), as the scout would, into *taken (destroyed by the caller outside the mutex).
  // Stops at the first holder that has not expired: what follows expires later.
  static void reclaimExpired(int now, std::vector<WSQL_Request*>* taken) {
    for (auto it = places().begin(); it != places().end();) {
      WSQL_Request* request = *it++;  // moved on first: the take-out erases its place
      if (!request->hasExpired(now)) break;
      if (request->isActive() || !request->isPersisted()) continue;
      try {
        taken->push_back(request);
      } catch (const std::bad_alloc&) {
        break;
      }
      Trace_Printf(&traceAnchor, TRACE_STATE, "Deleting Expired Persist Request (%p) %u for a claim",
                   static_cast<void*>(request), request->alias);
      takeOut(request);
    }
  }

  class Guard {
   public:
    Guard() : held_(false) { acquire(); }
    ~Guard() { release(); }
    void release() {
      if (held_) pthread_mutex_unlock(&requestListMutex);
      held_ = false;
    }
    // Looked at again once held: terminate may have ended the registry (its list gone)
    // while this thread waited for the mutex.
    void acquire() {
      if (held_ || !live.load()) return;
      pthread_mutex_lock(&requestListMutex);
      held_ = live.load();
      if (!held_) pthread_mutex_unlock(&requestListMutex);
    }
    bool held() const { return held_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    bool held_;
  };

  // Whether `request` is registered, without walking the list (the registry may hold
  // thousands of persistent requests).
  static bool onList(WSQL_Request* request) {
    std::lock_guard<std::mutex> guard(exitMutex);
    return requestList != nullptr && liveRequests().count(request) != 0;
  }

  // Takes `request` out of the registry, requestListMutex held: from here on no walk,
  // locateRequest, resumeRequest or Exit reaches it, and whoever took it out destroys it.
  // A request that terminate waits for is counted in owedPosts until its destructor posts.
  // False when it was not registered (never, or already taken out).
  static bool takeOut(WSQL_Request* request) {
    {
      std::lock_guard<std::mutex> guard(exitMutex);
      if (requestList == nullptr || liveRequests().erase(request) == 0) return false;
      Alias_Release(request->alias);
    }
    releasePlace(request);
    requestList->RemoveEntry(request);
    if ((request->stateFlags.load() & REQSTATE_TERM_WAIT) != 0) owedPosts++;
    return true;
  }

  // Done and delete for requests already taken out, outside the mutex.
  static void destroy(const std::vector<WSQL_Request*>& requests) {
    for (WSQL_Request* request : requests) {
      request->Done(0);
      delete request;
    }
  }

  // Seconds between the scout's sweeps: 60, or the expiry interval when that is shorter, so
  // that an expired request is deleted at most one interval after its expiry (at most 60
  // seconds) and short-lived persistent requests do not pile up for a minute.
  static int scoutSeconds() {
    int expiry = requestExpiry.load();
    return expiry < kScoutSeconds ? expiry : kScoutSeconds;
  }
};

std::atomic<bool> WSQL_RequestRegistry::live{false};
bool WSQL_RequestRegistry::running = false;
pthread_t WSQL_RequestRegistry::requestListThreadID;
LinkedList* WSQL_RequestRegistry::requestList = nullptr;
pthread_mutex_t WSQL_RequestRegistry::requestListMutex;
unsigned WSQL_RequestRegistry::owedPosts = 0;
WaitEvent WSQL_RequestRegistry::requestListTimer;
std::atomic<int> WSQL_RequestRegistry::requestExpiry{kDefaultExpiry};
std::mutex WSQL_RequestRegistry::exitMutex;
std::mutex WSQL_RequestRegistry::controlMutex;
std::atomic<long> WSQL_RequestRegistry::maxRows{kDefaultMaxRows};
std::atomic<long> WSQL_RequestRegistry::maxSeconds{kDefaultMaxSeconds};
std::atomic<long> WSQL_RequestRegistry::maxActive{kDefaultMaxActive};
std::atomic<long> WSQL_RequestRegistry::maxPersisted{kDefaultMaxPersisted};
std::atomic<long> WSQL_RequestRegistry::maxPersistedPerAddress{kDefaultMaxPersistedPerAddress};
std::atomic<long> WSQL_RequestRegistry::maxPersistedTotal{kDefaultMaxPersistedTotal};

using Registry = WSQL_RequestRegistry;

WSQL_Column* WSQL_Request::_unknownColumn = [] {
  WSQL_Column* column = new WSQL_Column("UNKNOWN", "Unknown", false);
  column->SetType(452);
  return column;
}();

// ------------------------------------------------------------------------------------------
// Engine start and stop
// ------------------------------------------------------------------------------------------

int WSQL_Request::initialize() {
  std::lock_guard<std::mutex> control(Registry::controlMutex);
  if (Registry::running) return 0;
  if (!Registry::live.load()) {
    int rc = pthread_mutex_init(&Registry::requestListMutex, nullptr);
    if (rc != 0) return rc;
    Registry::requestList = new (std::nothrow) LinkedList(nullptr);
    if (Registry::requestList == nullptr) {
      pthread_mutex_destroy(&Registry::requestListMutex);
      return KSH_NO_ROOM;
    }
    WaitEvent_Initialize(&Registry::requestListTimer);
    Registry::live.store(true);
  }
  Registry::Guard guard;
  int expiry = static_cast<int>(Base_GetEnvRange("KSH_REQUEST_EXPIRY", kDefaultExpiry, 1, INT32_MAX / 2));
  if (expiry != kDefaultExpiry)
    Trace_Printf(&traceAnchor, TRACE_STATE, "Request expiry interval set to %d seconds", expiry);
  Registry::requestExpiry.store(expiry);
  // The engine's limits: every setting of the engine is read here, at its start.
  Registry::maxRows.store(limitSetting("KSH_MAX_ROWS", kDefaultMaxRows));
  Registry::maxSeconds.store(limitSetting("KSH_MAX_SECONDS", kDefaultMaxSeconds));
  Registry::maxActive.store(limitSetting("KSH_MAX_ACTIVE", kDefaultMaxActive));
  Registry::maxPersisted.store(limitSetting("KSH_MAX_PERSISTED", kDefaultMaxPersisted));
  Registry::maxPersistedPerAddress.store(
      limitSetting("KSH_MAX_PERSISTED_PER_ADDRESS", kDefaultMaxPersistedPerAddress));
  Registry::maxPersistedTotal.store(
      limitSetting("KSH_MAX_PERSISTED_TOTAL", kDefaultMaxPersistedTotal));
  int rc = pthread_create(&Registry::requestListThreadID, nullptr,
                          &WSQL_Request::deleteExpiredRequests, Registry::requestList);
  if (rc == 0) Registry::running = true;
  return rc;
}

int WSQL_Request::terminate() {
  std::lock_guard<std::mutex> control(Registry::controlMutex);
  if (!Registry::running) return 0;
  WaitEvent_Post(&Registry::requestListTimer, kPostStop);
  pthread_join(Registry::requestListThreadID, nullptr);
  Registry::running = false;

  Registry::Guard guard;
  bool activeRemain = false;
  std::vector<WSQL_Request*> idle;  // taken out below, destroyed once the walk is over
  {
    LinkedListIter it(Registry::requestList);
    while (void* value = it.Next()) {
      WSQL_Request* request = static_cast<WSQL_Request*>(value);
      bool cancelled = false;
      if (request->completionLive) {
        pthread_mutex_lock(&request->completion.mutex);
        if (request->isWaiting()) {
          request->stateFlags.fetch_and(~REQSTATE_PERSISTED);
          request->stateFlags.fetch_or(REQSTATE_TERM_WAIT);
          WaitEvent_PostLocked(&request->completion, KSH_CANCELLED);
          request->interruptStatement();  // a query running on its thread stops now
          cancelled = true;
        }
        pthread_mutex_unlock(&request->completion.mutex);
      }
      if (cancelled) {
        Trace_Printf(&traceAnchor, TRACE_STATE, "Wait on request cancel to Complete (%p) %u",
                     static_cast<void*>(request), request->alias);
        // The request's own thread ends it; taking it out takes the registry's mutex.
        guard.release();
        timespec deadline = WaitEvent_Deadline(kCancelWaitSeconds);
        unsigned code = 0;
        int rc = kglvmtwf(&Registry::requestListTimer, &code, &deadline);
        Trace_Printf(&traceAnchor, TRACE_STATE, "Request cancel wait Completed rc=%d code=%u.",
                     rc, code);
        guard.acquire();
        continue;
      }
      if (request->isPersisted() && !request->isActive()) {
        try {
          idle.push_back(request);
        } catch (const std::bad_alloc&) {
          activeRemain = true;  // left registered: the grace period and the last walk see it
          continue;
        }
        Trace_Printf(&traceAnchor, TRACE_STATE, "Deleting Inactive Persist Request (%p) %u",
                     static_cast<void*>(request), request->alias);
        Registry::takeOut(request);
        continue;
      }
      activeRemain = true;
    }
  }
  guard.release();
  Registry::destroy(idle);

  timespec deadline = WaitEvent_Deadline(activeRemain ? kActiveGraceSeconds : 0);
  if (activeRemain) {
    Trace_Printf(&traceAnchor, TRACE_STATE, "Waiting %u seconds for Active Request(s) to complete",
                 kActiveGraceSeconds);
  }
  // A post (a request that terminate waits for has gone) ends one wait; the grace period
  // goes on while requests remain.
  for (;;) {
    unsigned code = 0;
    int rc = kglvmtwf(&Registry::requestListTimer, &code, &deadline);
    if (rc != 0 || !activeRemain || WSQL_Request::registeredCount() == 0) break;
  }

  guard.acquire();
  unsigned remaining = Registry::owedPosts;
  {
    LinkedListIter it(Registry::requestList);
    while (void* value = it.Next()) {
      WSQL_Request* request = static_cast<WSQL_Request*>(value);
      remaining++;
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Active Request detected (%p) %u a=%d p=%d",
                   static_cast<void*>(request), request->alias, request->isActive() ? 1 : 0,
                   request->isPersisted() ? 1 : 0);
    }
  }
  if (remaining > 0) {
    // Requests still running (or still being destroyed) will take the mutex and may post the
    // timer when they end: the registry's objects stay as they are (a later initialize
    // reuses them).
    return 0;
  }
  delete Registry::requestList;
  Registry::requestList = nullptr;
  WaitEvent_Destroy(&Registry::requestListTimer);
  Registry::live.store(false);
  guard.release();
  pthread_mutex_destroy(&Registry::requestListMutex);
  return 0;
}

namespace {
std::atomic<time_t (*)()> registryClock{nullptr};

time_t clockNow() {
  time_t (*now)() = registryClock.load(std::memory_order_acquire);
  return now != nullptr ? now() : Base_GetTime();
}
}  // namespace

void WSQL_Request::setClock(time_t (*now)()) { registryClock.store(now, std::memory_order_release); }

void* WSQL_Request::deleteExpiredRequests(void*) {
  for (;;) {
    timespec deadline = WaitEvent_Deadline(static_cast<unsigned>(Registry::scoutSeconds()));
    unsigned code = 0;
    int rc = kglvmtwf(&Registry::requestListTimer, &code, &deadline);
    if (!(rc == kTimedOut && code == 0)) {
      Trace_Printf(&traceAnchor, TRACE_STATE, "Signal received: exiting rc=%d code=%u", rc, code);
      break;
    }
    sweepExpired(clockNow());
  }
  return nullptr;
}

int WSQL_Request::sweepExpired(time_t now) {
  std::vector<WSQL_Request*> expired;  // taken out under the mutex, destroyed after it
  {
    Registry::Guard guard;
    if (!guard.held()) return 0;
    LinkedListIter it(Registry::requestList);
    while (void* value = it.Next()) {
      WSQL_Request* request = static_cast<WSQL_Request*>(value);
      if (!request->isPersisted() || !request->hasExpired(static_cast<int>(now))) continue;
      if (!request->isActive()) {
        try {
          expired.push_back(request);
        } catch (const std::bad_alloc&) {
          continue;  // left for the next sweep
        }
        Trace_Printf(&traceAnchor, TRACE_STATE, "Deleting Expired Persist Request (%p) %u",
                     static_cast<void*>(request), request->alias);
        Registry::takeOut(request);
        continue;
      }
      if (!request->completionLive) continue;
      pthread_mutex_lock(&request->completion.mutex);
      if (request->isWaiting()) {
        request->stateFlags.fetch_and(~REQSTATE_PERSISTED);
        WaitEvent_PostLocked(&request->completion, KSH_CANCELLED);
        request->interruptStatement();  // a query running on its thread stops now
      } else {
        Trace_Printf(&traceAnchor, TRACE_DETAIL,
                     "Skipping Active Expired Persist Asynch Request (%p) %u",
                     static_cast<void*>(request), request->alias);
      }
      pthread_mutex_unlock(&request->completion.mutex);
    }
  }
  Registry::destroy(expired);
  return static_cast<int>(expired.size());
}

unsigned WSQL_Request::registeredCount() {
  Registry::Guard guard;
  return guard.held() && Registry::requestList != nullptr ? Registry::requestList->NumEntries()
                                                          : 0;
}

unsigned WSQL_Request::countWithState(uint32_t bits) {
  Registry::Guard guard;
  if (!guard.held()) return 0;
  unsigned n = 0;
  LinkedListIter it(Registry::requestList);
  while (void* value = it.Next()) {
    if ((static_cast<WSQL_Request*>(value)->getStateFlags() & bits) == bits) n++;
  }
  return n;
}

int WSQL_Request::expiryInterval() { return Registry::requestExpiry.load(); }

WSQL_EngineLimits WSQL_Request::limits() {
  return WSQL_EngineLimits{Registry::maxRows.load(),
                           Registry::maxSeconds.load(),
                           Registry::maxActive.load(),
                           Registry::maxPersisted.load(),
                           Registry::maxPersistedPerAddress.load(),
                           Registry::maxPersistedTotal.load()};
}

WSQL_PersistedCounts WSQL_Request::persistedCounts(const char* userid, const char* address) {
  WSQL_PersistedCounts counts{0, 0, 0};
  Registry::Guard guard;
  if (!guard.held()) return counts;
  counts.total = static_cast<long>(Registry::places().size());
  if (userid != nullptr) counts.user = Registry::countOf(Registry::placesByUser(), Registry::userKey(userid));
  if (address != nullptr) counts.address = Registry::countOf(Registry::placesByHost(), address);
  return counts;
}

bool WSQL_IsLimitError(WSQL_HttpServer* exchange) {
  return exchange != nullptr && exchange->isRequestErrorSet() &&
         exchange->getErrorCode() == WSQL_LIMIT_ERROR_CODE;
}

void WSQL_Request::abandon(WSQL_Request* request) {
  if (request == nullptr) return;
  request->exchange = nullptr;
  request->descriptor = nullptr;
  // It stays active and is no longer persisted: no client resumes it, and neither the scout
  // nor terminate ends it while its own thread does. Its place is free at once.
  {
    Registry::Guard guard;
    if (guard.held()) Registry::releasePlace(request);
  }
  if (request->completionLive) pthread_mutex_lock(&request->completion.mutex);
  request->stateFlags.fetch_and(~REQSTATE_PERSISTED);
  request->stateFlags.fetch_or(REQSTATE_ACTIVE);
  if (request->completionLive) pthread_mutex_unlock(&request->completion.mutex);
  auto end = [request] {
    // Closing waits for a statement the SQL library still runs; dropping it then makes sure
    // no completion arrives after the request is gone.
    request->Done(KSH_CANCELLED);
    delete request;
  };
  try {
    std::thread(end).detach();
  } catch (const std::exception&) {
    end();  // no thread to be had: the exchange waits instead
  }
}

WSQL_Request::PersistRefusal WSQL_Request::claimPersisted(long* cap) {
  std::string host;
  try {
    host = clientAddressOf(exchange != nullptr ? exchange->getRequestClient() : nullptr);
  } catch (const std::bad_alloc&) {
    return PERSIST_NO_MEMORY;
  }
  std::vector<WSQL_Request*> expired;  // taken out under the mutex, destroyed after it
  PersistRefusal refusal = PERSIST_OK;
  {
    Registry::Guard guard;
    if (guard.held()) {
      std::string user = Registry::userKey(userid);
      // The first limit reached, or PERSIST_OK.
      auto check = [&]() {
        struct Limit {
          long limit;
          long held;
          PersistRefusal refusal;
        } limits[] = {
            {Registry::maxPersisted.load(), Registry::countOf(Registry::placesByUser(), user),
             PERSIST_USER},
            {Registry::maxPersistedPerAddress.load(),
             Registry::countOf(Registry::placesByHost(), host), PERSIST_ADDRESS},
            {Registry::maxPersistedTotal.load(), static_cast<long>(Registry::places().size()),
             PERSIST_TOTAL},
        };
        for (const Limit& l : limits) {
          if (l.limit > 0 && l.held >= l.limit) {
            *cap = l.limit;
            return l.refusal;
          }
        }
        return PERSIST_OK;
      };
      refusal = check();
      if (refusal != PERSIST_OK) {
        // Expired ones are gone for their clients: they hold no place.
        Registry::reclaimExpired(static_cast<int>(clockNow()), &expired);
        refusal = check();
      }
      if (refusal == PERSIST_OK) {
        try {
          Registry::holdPlace(this, host);
        } catch (const std::bad_alloc&) {
          refusal = PERSIST_NO_MEMORY;
        }
      }
    }
    if (refusal == PERSIST_OK) stateFlags.fetch_or(REQSTATE_PERSISTED);
  }
  Registry::destroy(expired);
  return refusal;
}

void WSQL_Request::startClock() {
  long seconds = Registry::maxSeconds.load();
  timeLimited = seconds > 0;
  timedOut = false;
  if (timeLimited) runDeadline = WaitEvent_Deadline(static_cast<unsigned>(seconds));
}

// ------------------------------------------------------------------------------------------
// Requests running at once
// ------------------------------------------------------------------------------------------

namespace {

// Requests running now per user id and per client address. Entries go when they reach 0.
struct ActiveCounts {
  std::mutex mutex;
  std::unordered_map<std::string, long> users;
  std::unordered_map<std::string, long> hosts;
};

ActiveCounts& activeCounts() {
  static ActiveCounts* counts = new ActiveCounts;  // used until the process ends
  return *counts;
}

}  // namespace

bool WSQL_ActiveSlot::admit(WSQL_HttpServer* exchange, const char* userid) {
  release();
  long cap = Registry::maxActive.load();
  if (cap <= 0) return true;
  ActiveCounts& counts = activeCounts();
  const char* refusedBy = nullptr;
  try {
    user_.assign(userid != nullptr ? userid : "",
                 userid != nullptr ? strnlen(userid, WSQL_ID_FIELD_LENGTH) : 0);
    host_ = clientAddressOf(exchange != nullptr ? exchange->getRequestClient() : nullptr);
    std::lock_guard<std::mutex> guard(counts.mutex);
    if (!user_.empty() && counts.users.count(user_) != 0 && counts.users[user_] >= cap) {
      refusedBy = "user";
    } else if (counts.hosts.count(host_) != 0 && counts.hosts[host_] >= cap) {
      refusedBy = "client address";
    } else {
      // Both entries exist before either count moves, so running out of memory between
      // them leaves no count behind.
      long& hostCount = counts.hosts[host_];
      long* userCount = user_.empty() ? nullptr : &counts.users[user_];
      hostCount++;
      if (userCount != nullptr) (*userCount)++;
      held_ = true;
    }
  } catch (const std::bad_alloc&) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request refused: no memory to count it");
    if (exchange != nullptr) exchange->setRequestMemoryError();
    return false;
  }
  if (held_) return true;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Request of user %.16s from %.64s refused: %ld running",
               user_.c_str(), host_.c_str(), cap);
  if (exchange != nullptr) {
    char message[160];
    snprintf(message, sizeof message,
             "Server busy: this %s already runs KSH_MAX_ACTIVE (%ld) requests; try again later.",
             refusedBy, cap);
    exchange->setRequestError(true, message, nullptr, WSQL_LIMIT_ERROR_CODE);
  }
  return false;
}

void WSQL_ActiveSlot::release() {
  if (!held_) return;
  ActiveCounts& counts = activeCounts();
  std::lock_guard<std::mutex> guard(counts.mutex);
  if (!user_.empty()) dropCount(&counts.users, user_);
  dropCount(&counts.hosts, host_);
  held_ = false;
}

// ------------------------------------------------------------------------------------------
// Handles
// ------------------------------------------------------------------------------------------

WSQL_Request* WSQL_Request::locateRequest(unsigned int handle, WSQL_HttpServer* exchange) {
  Registry::Guard guard;
  if (!guard.held() || handle == 0) return nullptr;
  WSQL_Request* request = static_cast<WSQL_Request*>(Alias_Convert(handle));
  // The alias registry is shared with other kinds of objects: only a listed request counts.
  if (request == nullptr || !Registry::onList(request)) return nullptr;
  if (request->isActive()) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request handle %u is in use by another exchange",
                 handle);
    return nullptr;
  }
  request->exchange = exchange;
  request->stateFlags.fetch_or(REQSTATE_ACTIVE);
  return request;
}

namespace {

// True when the descriptor's user id and password log on to the hub on a path of their own.
bool logsOn(WSQL_Hub* hub, const WSQL_Request_t* req) {
  DS_SQLRequest probe(hub, nullptr);
  char* logon = probe.loginId();
  memcpy(logon, req->userid, WSQL_ID_FIELD_LENGTH);
  memcpy(logon + 16, req->password, WSQL_ID_FIELD_LENGTH);
  memcpy(logon + 32, req->clientHost, WSQL_ID_FIELD_LENGTH);
  return probe.login(1) == 0;
}

}  // namespace

WSQL_Request* WSQL_Request::resumeRequest(unsigned int handle, WSQL_HttpServer* exchange,
                                          WSQL_Request_t* req, int* status) {
  *status = KSH_NOT_FOUND;
  if (req == nullptr) return nullptr;
  WSQL_Request* request = nullptr;
  WSQL_Request* expired = nullptr;  // taken out under the mutex, destroyed after it
  {
    Registry::Guard guard;
    if (!guard.held() || handle == 0) return nullptr;
    WSQL_Request* found = static_cast<WSQL_Request*>(Alias_Convert(handle));
    // Only a persistent request is resumed: one that is ending (abandoned past its time, or
    // finished by its own exchange) is gone for every client.
    if (found == nullptr || !Registry::onList(found) || found->credentials == nullptr ||
        !found->isPersisted()) {
      return nullptr;
    }
    // A handle is a small number a client can guess: only the request's own user resumes it.
    if (!sameField(found->userid, req->userid)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "Request handle %u refused: it belongs to another user", handle);
      return nullptr;
    }
    // Past its expiry a request is gone for its client, also before the scout's next sweep
    // (which may be up to a minute away): it is deleted here as the sweep would.
    if (found->isPersisted() && !found->isActive() &&
        found->hasExpired(static_cast<int>(clockNow()))) {
      Trace_Printf(&traceAnchor, TRACE_STATE, "Deleting Expired Persist Request (%p) %u on resume",
                   static_cast<void*>(found), handle);
      Registry::takeOut(found);
      expired = found;
    } else if (found->isActive()) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Request handle %u is in use by another exchange",
                   handle);
      *status = WSQL_REQUEST_BUSY;
      return nullptr;
    } else {
      found->stateFlags.fetch_or(REQSTATE_ACTIVE);
      found->setExpiry();
      Registry::touchPlace(found);
      request = found;
    }
  }
  if (expired != nullptr) {
    expired->Done(0);
    delete expired;
    return nullptr;
  }
  // Checked outside the registry's mutex (a logon may take a while); the active bit keeps
  // the scout and other exchanges away meanwhile.
  WSQL_Hub* hub = request->hubRef;
  if (hub != nullptr && hub->getValidate() > 1 && !logsOn(hub, req)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "Request handle %u refused: the password does not log on", handle);
    request->deactiveRequest();
    return nullptr;
  }
  request->exchange = exchange;
  request->descriptor = req;
  request->startClock();
  *status = 0;
  return request;
}

const char* WSQL_Request::hubMessage() const {
  for (const DS_SQLRequest* statement : {static_cast<const DS_SQLRequest*>(mainSelect),
                                         static_cast<const DS_SQLRequest*>(auxSelect)}) {
    if (statement != nullptr && *statement->hubMessage() != '\0') return statement->hubMessage();
  }
  return "";
}

void WSQL_Request::Exit(int status, void* parm) {
  Recovery_Frame frame;
  Recovery_Push(&frame, "WSQL_Request::Exit");
  unsigned int handle = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(parm));
  Recovery_Run(&frame, [&]() -> int {
    std::lock_guard<std::mutex> guard(Registry::exitMutex);
    WSQL_Request* request = static_cast<WSQL_Request*>(Alias_Convert(handle));
    if (request != nullptr && Registry::liveRequests().count(request) == 0) request = nullptr;
    if (request == nullptr || !request->completionLive ||
        request->exitRecord.userParameter != parm) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "Request Exit alias %u object(%p) != parm(%p) reqStatus %d ", handle,
                   static_cast<void*>(request), parm, status);
      return 0;
    }
    WaitEvent_Post(&request->completion, static_cast<unsigned>(status));
    return 0;
  });
  if (frame.faulted) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request Exit Abend parm(%p) reqStatus %d alias %u %s",
                 parm, status, handle, frame.fault);
  }
  Recovery_Drop(&frame);
}

// ------------------------------------------------------------------------------------------
// One request
// ------------------------------------------------------------------------------------------

WSQL_Request::WSQL_Request(WSQL_Hub* hub, WSQL_HttpServer* ex)
    : catalogTable(nullptr),
      mainSelect(nullptr),
      auxSelect(nullptr),
      subSqlCopy(nullptr),
      parseResults(0),
      ownsTable(0),
      reqType(0),
      hubRef(hub),
      credentials(nullptr),
      descriptor(nullptr),
      auxSql(nullptr),
      alias(0),
      expiry(0),
      exchange(ex),
      stateFlags(0),
      exitRecord(),
      completion(),
      completionLive(false) {
  sqlBuffer[0] = '\0';
  memset(userid, 0, sizeof userid);
  memset(password, 0, sizeof password);
  memset(clientHost, 0, sizeof clientHost);
  setExpiry();
  startClock();
  stateFlags.store(REQSTATE_ACTIVE);
  Registry::Guard guard;
  if (!guard.held()) return;
  {
    std::lock_guard<std::mutex> exitGuard(Registry::exitMutex);
    if (Alias_Reserve(this, &alias) != 0) alias = 0;
    bool live = false;
    try {
      live = alias != 0 && Registry::liveRequests().insert(this).second;
    } catch (const std::bad_alloc&) {
    }
    if (alias != 0 && !live) {
      Alias_Release(alias);
      alias = 0;
    }
  }
  // In front: a request that ends soon (most do) is found near the head when it is removed,
  // however many persistent requests are kept behind it.
  if (alias != 0 && Registry::requestList->AddEntry(this) != 0) {
    std::lock_guard<std::mutex> exitGuard(Registry::exitMutex);
    Registry::liveRequests().erase(this);
    Alias_Release(alias);
    alias = 0;
  }
  if (alias == 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Request (%p) could not be registered",
                 static_cast<void*>(this));
  }
}

WSQL_Request::~WSQL_Request() {
  // Out of the registry first, whole: from then on nothing else reaches the request, and the
  // rest of its destruction runs without the registry's mutex. A request the scout, terminate
  // or a resume took out already is theirs to destroy and needs no mutex at all.
  if (alias != 0 && Registry::onList(this)) {
    Registry::Guard guard;
    if (guard.held()) Registry::takeOut(this);
  }
  delete auxSelect;
  auxSelect = nullptr;
  delete mainSelect;
  mainSelect = nullptr;
  if (ownsTable) delete catalogTable;
  catalogTable = nullptr;
  free(subSqlCopy);
  if (completionLive) {
    // Only terminate sets the bit, and only while the request is registered: once it is out,
    // this thread alone reads it, and owedPosts keeps the timer alive for the post.
    if ((stateFlags.load() & REQSTATE_TERM_WAIT) != 0) {
      stateFlags.fetch_and(~REQSTATE_TERM_WAIT);
      Registry::Guard guard;
      if (guard.held()) {
        Trace_Printf(&traceAnchor, TRACE_STATE, "Signal term wait (%p) %u",
                     static_cast<void*>(this), alias);
        WaitEvent_Post(&Registry::requestListTimer, kPostGone);
        Registry::owedPosts--;
      }
    }
    WaitEvent_Destroy(&completion);
    completionLive = false;
  }
  volatile char* p = password;
  for (int i = 0; i < WSQL_ID_FIELD_LENGTH; i++) p[i] = 0;
}

void WSQL_Request::setExpiry() {
  expiry.store(static_cast<int>(clockNow()) + Registry::requestExpiry.load());
}

int WSQL_Request::Done(int status) {
  if (auxSelect != nullptr) {
    auxSelect->Lock();
    if (auxSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) auxSelect->close();
    if (auxSelect->CurrentState() == DS_SQLRequest::SQL_CREATED) auxSelect->drop();
    auxSelect->Unlock();
  }
  if (mainSelect != nullptr) {
    mainSelect->Lock();
    // A cancelled request is closed too: closing cancels its pending asynchronous open, and
    // dropping it makes sure no completion arrives for it later (an abandoned open would
    // call back after the request, or the whole process, had gone).
    if (mainSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) {
      if (status == KSH_CANCELLED) {
        Trace_Printf(&traceAnchor, TRACE_DETAIL, "Closing cancelled request (%p) %u",
                     static_cast<void*>(this), alias);
      }
      mainSelect->close();
    }
    if (mainSelect->CurrentState() == DS_SQLRequest::SQL_CREATED) mainSelect->drop();
    mainSelect->Unlock();
  }
  return 0;
}

void WSQL_Request::traceName(const char* what) {
  if (!Trace_On(&traceAnchor, TRACE_DETAIL)) return;
  char user[WSQL_ID_FIELD_LENGTH + 1];
  char host[WSQL_ID_FIELD_LENGTH + 1];
  memcpy(user, userid, WSQL_ID_FIELD_LENGTH);
  user[WSQL_ID_FIELD_LENGTH] = '\0';
  memcpy(host, clientHost, WSQL_ID_FIELD_LENGTH);
  host[WSQL_ID_FIELD_LENGTH] = '\0';
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "%s %s %.16s[%.16s] (%p) %u", what,
               catalogTable != nullptr ? catalogTable->TableName() : "", user, host,
               static_cast<void*>(this), alias);
}

// ------------------------------------------------------------------------------------------
// One exchange
// ------------------------------------------------------------------------------------------

namespace {

// A handle text is a decimal number of at most 10 digits; anything else is no handle.
bool parseHandle(const char* text, unsigned int* handle) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long long value = 0;
  int digits = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || ++digits > 10) return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (value == 0 || value > UINT32_MAX) return false;
  *handle = static_cast<unsigned int>(value);
  return true;
}

}  // namespace

int WSQL_RunRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, WSQL_Request_t* req,
                    const char* action, WSQL_RowSink* sink) {
  if (hub == nullptr || exchange == nullptr || req == nullptr) return KSH_BAD_INPUT;
  WSQL_Request* request = nullptr;
  int rc = 0;
  unsigned int handle = 0;
  if (parseHandle(req->handle, &handle)) {
    int status = 0;
    request = WSQL_Request::resumeRequest(handle, exchange, req, &status);
    if (request == nullptr && status == WSQL_REQUEST_BUSY) {
      exchange->setRequestError(true, "Request handle is in use", req->handle, 0);
      return status;
    }
  }
  if (request != nullptr) {
    if ((request->getType() & REQTYPE_VALUE_PARAMETERS) != 0) {
      if (req->filterCount <= 0 && req->valueCount <= 0) {
        exchange->setRequestError(true, "Invalid or missing updates to resume request.",
                                  req->handle, 0);
        rc = KSH_BAD_INPUT;
      } else {
        rc = request->buildInput(req);
      }
    }
  } else {
    request = new (std::nothrow) WSQL_Request(hub, exchange);
    if (request == nullptr) {
      exchange->setRequestMemoryError();
      return KSH_NO_ROOM;
    }
    rc = request->InitReq(req, action);
    if (rc == 0) rc = request->Start();
  }
  request->setRowSink(sink);
  try {
    if (rc == 0) rc = request->Fetch(action, true);
    if (rc == 0) rc = request->Process(action);
  } catch (const std::bad_alloc&) {
    // Out of memory while its rows were written: the request still ends (or is kept) below.
    exchange->setRequestMemoryError();
    rc = KSH_NO_ROOM;
  }
  // The sink lives no longer than this call: a kept or abandoned request forgets it.
  request->setRowSink(nullptr);
  // What the hub said about a failure reaches the client (an unknown column, a read-only user).
  if (rc != 0) exchange->setStartError(rc, request->hubMessage());
  if (request->hasTimedOut()) {
    // Its statement may still run: the exchange answers now, the request ends later.
    WSQL_Request::abandon(request);
  } else if (rc == 0 && request->isPersisted() && !exchange->isRequestErrorSet()) {
    request->deactiveRequest();
  } else {
    request->Done(rc);
    delete request;
  }
  return rc;
}
