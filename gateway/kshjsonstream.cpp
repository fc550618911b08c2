// kshjsonstream: the live status stream (see kshjsonstream.h). A feed per hub holds the
// changes read so far (the last kBacklog of them) under its mutex; the subscriber whose wait
// finds a poll due reads the rows after the feed's last one, as the gateway's internal
// exchange so that its own stream's state stays untouched, and wakes the others. Every write
// to a client happens outside the feed's lock.
#include "gateway/kshjsonstream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/kshcol.h"
#include "core/kshstatus.h"
#include "core/kshutil.h"
#include "engine/kshreq.h"
#include "engine/kshreqrow.h"
#include "gateway/kshjson.h"
#include "gateway/kshsoap.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshjsonreq.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshjsonstream");

namespace {

constexpr size_t kBacklog = 4096;          // changes a feed keeps for subscribers behind it
constexpr int kKeepAliveSeconds = 15;      // a comment line after this long without an event
constexpr long kDefaultPollMs = 500;
constexpr long kDefaultMaxStreams = 4;
const char kHistoryTable[] = "Z9SRV.TSITSTSH";
const char kHistoryColumns[] = "SITNAME,ORIGINNODE,ATOMIZE,DELTASTAT,LCLTMSTMP,RESULTS";

// The settings, read when a subscriber starts.
long pollMs() { return Base_GetEnvRange("KSH_STREAM_POLL_MS", kDefaultPollMs, 50, 10000); }
long maxStreams() { return Base_GetEnvRange("KSH_MAX_STREAMS", kDefaultMaxStreams, 0, 100000); }

// One status change: its event's JSON and what the filters look at.
struct Change {
  unsigned long long id = 0;
  std::string situation;
  std::string system;
  std::string json;  // the event's data line
};

// The rows of the history after the first `after`, numbered from after + 1 (with `collect`
// false only counted).
class HistorySink : public WSQL_KeepingSink {
 public:
  HistorySink(unsigned long long after, bool collect) : after_(after), collect_(collect) {}
  int writeRow(sqlda* area, const Sql_Cell* cells, int count,
               const std::vector<WSQL_Column*>& columns) override {
    if (++seen_ <= after_ || !collect_) return 0;
    auto text = [&](const char* name, std::string* enumName) {
      std::string value;
      auto it = index_.find(name);
      if (it == index_.end() || static_cast<int>(it->second) >= area->sqld ||
          static_cast<int>(it->second) >= count) {
        return value;
      }
      const Sql_Cell& cell = cells[it->second];
      if (cell.data == nullptr || cell.null != 0 || cell.length <= 0) return value;
      value.assign(cell.data, WSQL_Unpadded(cell.data, static_cast<size_t>(cell.length)));
      if (enumName != nullptr && it->second < columns.size()) {
        *enumName = columns[it->second]->GetEnumeration(value.c_str());
      }
      return value;
    };
    Change change;
    change.id = seen_;
    change.situation = text("SITNAME", nullptr);
    change.system = text("ORIGINNODE", nullptr);
    std::string statusName;
    std::string status = text("DELTASTAT", &statusName);
    std::string time = text("LCLTMSTMP", nullptr);
    std::string results = text("RESULTS", nullptr);
    std::string& j = change.json;
    j = "{\"id\":" + std::to_string(change.id) + ",\"situation\":";
    WSQL_AppendJson(&j, change.situation.data(), change.situation.size());
    j += ",\"system\":";
    WSQL_AppendJson(&j, change.system.data(), change.system.size());
    j += ",\"item\":";
    std::string item = text("ATOMIZE", nullptr);
    WSQL_AppendJson(&j, item.data(), item.size());
    j += ",\"status\":";
    WSQL_AppendJson(&j, statusName.data(), statusName.size());
    j += ",\"statusCode\":";
    WSQL_AppendJson(&j, status.data(), status.size());
    j += ",\"time\":";
    std::string stamp;
    if (WSQL_JsonTimestamp(time.data(), time.size(), &stamp)) {
      j += '"' + stamp + '"';
    } else {
      j += "null";
    }
    // The status methods write who changed it first in the status text: "USR=name;...".
    j += ",\"user\":";
    if (results.compare(0, 4, "USR=") == 0) {
      size_t end = results.find_first_of(";~", 4);
      std::string user = results.substr(4, end == std::string::npos ? std::string::npos : end - 4);
      WSQL_AppendJson(&j, user.data(), user.size());
    } else {
      j += "null";
    }
    j += '}';
    changes_.push_back(std::move(change));
    return 0;
  }
  // The rows the history holds (as far as they were read).
  unsigned long long total() const { return seen_; }
  std::vector<Change>& changes() { return changes_; }

 private:
  unsigned long long after_;
  bool collect_;
  unsigned long long seen_ = 0;
  std::vector<Change> changes_;
};

// The gateway's own exchange for a feed's polls: it answers nobody, so the errors of a poll
// stay out of every subscriber's stream (they are traced).
class InternalExchange : public WSQL_HttpServer {
 public:
  explicit InternalExchange(const char* client) : client_(client != nullptr ? client : "") {
    setBuffer(0);
  }
  const char* getRequestMethod() override { return "GET"; }
  const char* getQueryString() override { return ""; }
  const char* getPathInfo() override { return "(status stream poll)"; }
  const char* getPathTranslated() override { return ""; }
  const char* getRequestClient() override { return client_.c_str(); }
  int writeHeaders(HttpStatus, HttpMediaType, unsigned, unsigned, HttpSendHeader*) override {
    return 0;
  }
  int writeClient(const void*, unsigned long*) override { return 0; }
  int readClient(void**, unsigned long*) override { return 1; }
  int writeClientUTF8(const void*, unsigned long*) override { return 0; }

 private:
  std::string client_;
};

// Reads the history after row `after` as the subscriber of `request` (its logon, its access
// lists). 0, or the read's status with its error recorded on `exchange`.
int readHistory(WSQL_HttpServer* exchange, WSQL_Hub* hub, WSQL_JsonRequest* request,
                HistorySink* sink) {
  return WSQL_JsonQuery(exchange, hub, request, kHistoryTable, {{"columns", kHistoryColumns}},
                        sink);
}

// One hub's changes.
struct Feed {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Change> recent;           // the latest changes, ids consecutive; guarded by mutex
  unsigned long long read = 0;         // rows of the history read so far; guarded by mutex
  bool primed = false;                 // `read` has been set once; guarded by mutex
  bool polling = false;                // a subscriber polls now; guarded by mutex
  std::chrono::steady_clock::time_point lastPoll{};  // guarded by mutex
};

std::mutex feedsMutex;  // guards feeds (not the feeds themselves)
std::map<WSQL_Hub*, std::unique_ptr<Feed>> feeds;
std::atomic<bool> stopped{false};
std::atomic<long> running{0};

Feed* feedOf(WSQL_Hub* hub) {
  std::lock_guard<std::mutex> guard(feedsMutex);
  std::unique_ptr<Feed>& feed = feeds[hub];
  if (feed == nullptr) feed.reset(new Feed());
  return feed.get();
}

void keep(Feed* feed, Change* change) {
  feed->recent.push_back(std::move(*change));
  if (feed->recent.size() > kBacklog) feed->recent.pop_front();
}

// Adds what a read of `total` rows found to the feed: the changes that follow the feed's last
// one without a hole (the held ones stay consecutive); a feed never read takes the read's
// end as its start. Under the feed's mutex.
void absorb(Feed* feed, unsigned long long total, std::vector<Change>* changes) {
  if (!feed->primed) {
    feed->primed = true;
    feed->read = total;
    for (Change& c : *changes) keep(feed, &c);
    return;
  }
  for (Change& c : *changes) {
    if (c.id != feed->read + 1) continue;
    feed->read = c.id;
    keep(feed, &c);
  }
}

// A filter item matches a value when it is not given or equals it.
bool matches(const char* wanted, const std::string& value) {
  return wanted == nullptr || value == wanted;
}

const char* const kStreamItems[] = {"situation", "system", "lastEventId", nullptr};

// Whole decimal text of an event id; false for anything else.
bool eventId(const char* text, unsigned long long* out) {
  if (text == nullptr || *text == '\0' || strlen(text) > 18) return false;
  unsigned long long v = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  *out = v;
  return true;
}

// Holds one of the KSH_MAX_STREAMS places.
class StreamPlace {
 public:
  bool take() {
    long limit = maxStreams();
    long now = running.fetch_add(1) + 1;
    taken_ = true;
    return limit <= 0 || now <= limit;
  }
  ~StreamPlace() {
    if (taken_) running.fetch_sub(1);
  }

 private:
  bool taken_ = false;
};

}  // namespace

void WSQL_JsonStopStreams() {
  stopped.store(true);
  std::lock_guard<std::mutex> guard(feedsMutex);
  for (auto& f : feeds) {
    std::lock_guard<std::mutex> feedGuard(f.second->mutex);
    f.second->changed.notify_all();
  }
}

void WSQL_JsonStartStreams() { stopped.store(false); }

int WSQL_JsonStream(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request) {
  const char* realm = hub != nullptr ? hub->getAliasName() : "orvane";
  auto refuse = [&](const char* message, const char* detail, HttpStatus status) {
    if (!server->isRequestErrorSet()) server->setRequestError(true, message, detail, 0, status);
    server->writeJsonErrorResponse(realm);
    return 0;
  };
  if (request->readItems(server, server->getQueryString(), kStreamItems) != 0) {
    return refuse("", nullptr, HTTP_STATUS_BAD_REQUEST);
  }
  unsigned long long resume = 0;
  bool resuming = false;
  const char* last = server->getHeaderField("Last-Event-ID");
  if (last == nullptr) last = request->item("lastEventId");
  if (last != nullptr) {
    if (!eventId(last, &resume)) {
      return refuse("Invalid Last-Event-ID: the id of an event of this stream is required.", last,
                    HTTP_STATUS_BAD_REQUEST);
    }
    resuming = true;
  }
  if (stopped.load()) {
    return refuse("The gateway is stopping: no new streams.", nullptr, HTTP_STATUS_UNAVAILABLE);
  }
  StreamPlace place;
  if (!place.take()) {
    return refuse("Server busy: the gateway already serves KSH_MAX_STREAMS status streams; try "
                  "again later.", nullptr, HTTP_STATUS_UNAVAILABLE);
  }
  std::string situation = request->item("situation") != nullptr ? request->item("situation") : "";
  std::string system = request->item("system") != nullptr ? request->item("system") : "";
  const char* wantSituation = request->item("situation") != nullptr ? situation.c_str() : nullptr;
  const char* wantSystem = request->item("system") != nullptr ? system.c_str() : nullptr;

  // The first read is the subscriber's own: its logon and access, and (resuming) the changes
  // it missed, which it is sent first.
  HistorySink first(resume, resuming);
  int rc = readHistory(server, hub, request, &first);
  if (rc != 0) {
    refuse("The status history cannot be read.", nullptr, HTTP_STATUS_REQUEST_FAILED);
    return rc;
  }
  std::vector<Change> missed = first.changes();
  Feed* feed = feedOf(hub);
  {
    std::lock_guard<std::mutex> guard(feed->mutex);
    absorb(feed, first.total(), &first.changes());
  }
  unsigned long long mine = resuming ? resume : first.total();

  HttpSendHeader cache = {HTTP_HEADER_CACHE_CONTROL, 8, "no-cache"};
  server->writeHeaders(HTTP_STATUS_NORMAL, HTTP_MEDIA_EVENT_STREAM, 0, 1, &cache);
  std::string text = "retry: 2000\n\n";
  const auto poll = std::chrono::milliseconds(pollMs());
  auto lastWrite = std::chrono::steady_clock::now();
  std::vector<Change> send = std::move(missed);
  while (!stopped.load()) {
    bool pollNow = false;
    unsigned long long pollFrom = 0;
    bool gap = false;
    if (send.empty()) {
      std::unique_lock<std::mutex> lock(feed->mutex);
      if (mine < feed->read && (feed->recent.empty() || feed->recent.front().id > mine + 1)) {
        gap = true;  // behind what the feed still holds: read them from the history
      } else {
        for (const Change& c : feed->recent) {
          if (c.id > mine) send.push_back(c);
        }
      }
      if (send.empty() && !gap && text.empty()) {
        auto due = feed->lastPoll + poll;
        auto now = std::chrono::steady_clock::now();
        if (!feed->polling && now >= due) {
          feed->polling = true;
          pollNow = true;
          pollFrom = feed->read;
        } else {
          feed->changed.wait_until(lock, feed->polling ? now + poll : due);
        }
      }
    }
    if (pollNow) {
      HistorySink sink(pollFrom, true);
      InternalExchange internal(server->getRequestClient());
      int status = readHistory(&internal, hub, request, &sink);
      if (status != 0) {
        const char* why = internal.getErrorMessage();
        Trace_Printf(&traceAnchor, TRACE_ERROR, "Polling the status history of %s failed: %d %s",
                     realm, status, why != nullptr ? why : "");
      }
      std::lock_guard<std::mutex> guard(feed->mutex);
      if (status == 0) absorb(feed, sink.total(), &sink.changes());
      feed->polling = false;
      feed->lastPoll = std::chrono::steady_clock::now();
      feed->changed.notify_all();
      continue;
    }
    if (gap) {
      HistorySink behind(mine, true);
      InternalExchange internal(server->getRequestClient());
      if (readHistory(&internal, hub, request, &behind) == 0) {
        send = std::move(behind.changes());
      } else {
        // The hub cannot be read now: tried again after a poll interval.
        std::unique_lock<std::mutex> lock(feed->mutex);
        feed->changed.wait_for(lock, poll);
        continue;
      }
    }
    for (const Change& c : send) {
      if (c.id <= mine) continue;
      mine = c.id;
      if (!matches(wantSituation, c.situation) || !matches(wantSystem, c.system)) continue;
      text += "id: " + std::to_string(c.id) + "\nevent: status\ndata: " + c.json + "\n\n";
    }
    send.clear();
    auto now = std::chrono::steady_clock::now();
    if (text.empty() && now - lastWrite >= std::chrono::seconds(kKeepAliveSeconds)) {
      text = ": keep-alive\n\n";
    }
    if (text.empty()) continue;
    unsigned long length = text.size();
    if (server->writeClient(text.data(), &length) != 0 || server->flushClient() != 0) break;
    text.clear();
    lastWrite = now;
  }
  return 0;
}
