// kshmetrics: request counters and the latency histogram kept here, the gauges and counters
// read from the request registry, the hubs and the HTTP layer when a page is asked for, the
// /metrics and /health pages and the access rule they share with the hub actions.
#include "gateway/kshmetrics.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "engine/kshreq.h"
#include "gateway/kshgact.h"
#include "hub/kshanchor.h"
#include "hub/kshaudit.h"
#include "hub/kshfile.h"
#include "hub/kshdsr.h"
#include "hub/kshhub.h"
#include "platform/http/http.h"
#include "platform/sql/sql.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"

// Each request is measured by a scope object: begin() marks it as running, code further down the
// same thread may name its method, and finish() turns the result into an outcome and adds it to
// the counters. A scope destroyed after begin() but without finish() is counted as a server fault.
// The counters and histograms share one mutex, while the number of running requests is a separate
// atomic. The metrics page prints these together with values asked from the hubs and the HTTP
// layer, and the health page may itself try to log on to a hub whose path is not established. The
// admin service routes the paths and checks the client before either page is built.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshmetrics");

namespace {

// Upper bounds of the latency buckets, in seconds (+Inf follows).
const double kBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Derived from the table, so adding a bound also resizes the histogram array and the loops that
// walk it.
constexpr size_t kBucketCount = sizeof kBuckets / sizeof kBuckets[0];

// Indexed by the WSQL_Interface value, so the order here must follow that enumeration and the
// length must equal kInterfaceCount.
const char* const kInterfaces[] = {"soap", "get", "json"};
constexpr int kInterfaceCount = 3;
// Indexed by the outcome stored as the third part of the request key, so the order must follow
// WSQL_Outcome.
const char* const kOutcomes[] = {"ok", "client_fault", "server_fault"};

// GET actions counted under their own name; any other action text counts as "unknown", so a
// client cannot grow the label set.
const char* const kActions[] = {"start",  "login",  "insert", "delete", "update",
                                "events", "addhub", "delhub", nullptr};

struct Histogram {
  uint64_t buckets[kBucketCount] = {};  // requests at or below each bound (not cumulative)
  // Includes the requests slower than the last bound, which are in no bucket; the page prints it
  // as the +Inf bucket.
  uint64_t count = 0;
  double sum = 0;
};

// Guarded by `mutex`.
struct Counters {
  std::mutex mutex;
  // The key holds plain indexes and the method's own text, so a lookup builds a string and may run
  // out of memory; WSQL_MetricsRecord catches that.
  std::map<std::tuple<int, std::string, int>, uint64_t> requests;  // interface, method, outcome
  Histogram latency[kInterfaceCount];
};

Counters& counters() {
  static Counters* c = new Counters;  // never destroyed: request threads may outlive exit
  return *c;
}

// Kept outside the mutex: begin() and the scope's destructor change it without waiting for a page
// that is being written.
std::atomic<int64_t> activeRequests{0};

// The innermost request scope of this thread.
thread_local WSQL_RequestMetrics* currentScope = nullptr;

// Seconds on the steady clock, so a change of the system time cannot distort a duration. The value
// only has meaning as a difference from another one.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Compares the whole text, case included, and returns the table's own string rather than the
// client's, so the result stays valid after the request is gone.
const char* knownAction(const char* action) {
  if (action == nullptr) return "unknown";
  for (const char* const* a = kActions; *a != nullptr; a++) {
    if (strcmp(action, *a) == 0) return *a;
  }
  return "unknown";
}

// Fifteen significant digits keep the bounds readable as labels: 0.1 prints as 0.1, where
// seventeen digits would give 0.10000000000000001.
void appendNumber(std::string* out, double value) {
  char text[64];
  snprintf(text, sizeof text, "%.15g", value);
  *out += text;
}

void appendCount(std::string* out, uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  *out += text;
}

void header(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

struct HubState {
  WSQL_Hub* hub;
  std::string alias;
  std::string tav;
};

// The hubs listed now. They stay valid while a request of the listener runs: hubs are deleted
// only after every service has stopped, and the listener's stop waits for its requests.
std::vector<HubState> listedHubs() {
  // The names are copied during the walk, so the pages can be written after it has ended; the hub
  // pointers are borrowed, not owned.
  std::vector<HubState> hubs;
  WSQL_HubListWalk([&](WSQL_Hub* hub) {
    hubs.push_back({hub, hub->getAliasName(), hub->getTAVName()});
    return 0;
  });
  return hubs;
}

// Sends one whole answer.
void answer(HttpRequest* request, HttpStatus status, HttpMediaType media, const std::string& body) {
  // The order matters: the status goes first, then the entity with its media type and full size,
  // then the bytes that fill it.
  Http_Response(request->handle, status, 0, nullptr);
  Http_CreateEntity(request->handle, media, static_cast<unsigned>(body.size()));
  Http_Put(request->handle, body.data(), body.size());
}

// The browser asks every host for /favicon.ico, also for the pages that name their icon (an
// XML file's view): the root answers with the file directory's icon, favicon.svg. False when
// there is none (the listener's 404 then).
bool answerIcon(HttpRequest* request) {
  constexpr off_t kMaxIcon = 64 * 1024;
  const char* dir = WSQL_GetFileDirectory();
  // A missing or empty directory setting gives -1, the same as a failed open, so one test covers
  // both. The descriptor is only needed to open the icon relative to it and is closed right after.
  int folder = dir != nullptr && *dir != '\0' ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (folder < 0) return false;
  int fd = WSQL_OpenBeneath(folder, "favicon.svg");
  close(folder);
  if (fd < 0) return false;
  struct stat st;
  std::string icon;
  // Only a regular file of at most 65536 bytes is accepted, checked on the open descriptor so that
  // the file examined is the one read.
  bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIcon;
  if (read) {
    icon.resize(static_cast<size_t>(st.st_size));
    // A short read counts as a failure: the file may have shrunk since fstat, and the rest of the
    // buffer would be zero bytes.
    read = ::read(fd, &icon[0], icon.size()) == static_cast<ssize_t>(icon.size());
  }
  close(fd);
  if (!read) return false;
  answer(request, HTTP_STATUS_NORMAL, HTTP_MEDIA_SVG, icon);
  return true;
}

}  // namespace

// Escapes backslash, double quote and newline, the three characters that would break a quoted
// label value in the Prometheus text format. Other bytes pass unchanged, so UTF-8 names survive,
// and null gives an empty label.
std::string WSQL_MetricsLabel(const char* value) {
  std::string out;
  for (const char* p = value != nullptr ? value : ""; *p != '\0'; p++) {
    if (*p == '\\') {
      out += "\\\\";
    } else if (*p == '"') {
      out += "\\\"";
    } else if (*p == '\n') {
      out += "\\n";
    } else {
      out += *p;
    }
  }
  return out;
}

void WSQL_MetricsRecord(WSQL_Interface interface, const char* method, WSQL_Outcome outcome,
                        double seconds) {
  // The value becomes an index into the latency array and later into kInterfaces, so anything out
  // of range is counted under the first interface.
  int which = interface >= 0 && interface < kInterfaceCount ? static_cast<int>(interface) : 0;
  if (seconds < 0) seconds = 0;
  try {
    Counters& c = counters();
    std::lock_guard<std::mutex> guard(c.mutex);
    // Comes before the histogram update because it is the step that can throw: when memory runs
    // out, neither part has changed and the request totals still agree with the latency counts.
    c.requests[std::make_tuple(which, std::string(method != nullptr ? method : "unknown"),
                               static_cast<int>(outcome))]++;
    Histogram& h = c.latency[which];
    // Finds the first bound that is not below the duration. 0.03 s passes 0.005, 0.01 and 0.025
    // and lands in the 0.05 bucket; exactly 0.05 s lands there too. 12 s passes all the bounds,
    // leaves i at kBucketCount and is only added to the count and the sum.
    size_t i = 0;
    while (i < kBucketCount && seconds > kBuckets[i]) i++;
    if (i < kBucketCount) h.buckets[i]++;
    h.count++;
    h.sum += seconds;
  } catch (const std::bad_alloc&) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "No memory to count a request of %s",
                 method != nullptr ? method : "unknown");
  }
}

// Names the request of the innermost scope on this thread. The first name given stays, later calls
// are ignored, and so is a call outside a scope. If the copy fails the name stays empty and the
// request is counted as "unknown".
void WSQL_MetricsNoteMethod(const char* method) {
  WSQL_RequestMetrics* scope = currentScope;
  if (scope == nullptr || method == nullptr || !scope->method_.empty()) return;
  try {
    scope->method_ = method;
  } catch (const std::bad_alloc&) {
  }
}

// Scopes nest per thread: the enclosing one is remembered here and put back by the destructor, so
// they must be destroyed on the same thread in reverse order of creation.
WSQL_RequestMetrics::WSQL_RequestMetrics() : start_(now()), previous_(currentScope) {
  currentScope = this;
}

WSQL_RequestMetrics::~WSQL_RequestMetrics() {
  // A scope that never began leaves no trace in the counters. One that began gives back its place
  // among the active requests whether or not finish() ran, for example when an exception unwound
  // the request.
  if (begun_) {
    activeRequests.fetch_sub(1);
    if (!finished_) {
      WSQL_MetricsRecord(interface_, method_.empty() ? nullptr : method_.c_str(),
                         WSQL_OUTCOME_SERVER_FAULT, now() - start_);
    }
  }
  currentScope = previous_;
}

void WSQL_RequestMetrics::begin(WSQL_Interface interface) {
  // A second call changes nothing; otherwise the active count would rise twice and be lowered only
  // once.
  if (begun_) return;
  interface_ = interface;
  begun_ = true;
  activeRequests.fetch_add(1);
}

// Settles the outcome once; later calls, and calls before begin(), do nothing. An error recorded
// on the exchange decides first. Without one, only GET actions are judged by handler status and
// response code, and the other interfaces count as ok.
void WSQL_RequestMetrics::finish(WSQL_HttpServer* server, int status) {
  if (!begun_ || finished_ || server == nullptr) return;
  finished_ = true;
  WSQL_Outcome outcome = WSQL_OUTCOME_OK;
  if (server->isRequestErrorSet()) {
    outcome = server->isClientError() ? WSQL_OUTCOME_CLIENT_FAULT : WSQL_OUTCOME_SERVER_FAULT;
  } else if (interface_ == WSQL_INTERFACE_GET) {
    // The actions' failure pages go out with a plain status: their handler's status tells
    // what failed (1 a missing item or a refused client, 5 nothing found, 6 bad input).
    unsigned code = server->getResponseCode();
    bool clientStatus = status == 1 || status == KSH_NOT_FOUND || status == KSH_BAD_INPUT;
    // The client test comes first, so a known client status wins over the response code: status 5
    // with code 200 is a client fault, while status 0 with code 200 stays ok. A response code of 0
    // with status 0 is a server fault.
    if (clientStatus || (code >= 400 && code < 500)) {
      outcome = WSQL_OUTCOME_CLIENT_FAULT;
    } else if (status != 0 || code == 0 || code >= 500) {
      outcome = WSQL_OUTCOME_SERVER_FAULT;
    }
  }
  // GET requests are labelled by their action through the fixed table, not by a noted method; the
  // other interfaces use the name from WSQL_MetricsNoteMethod.
  const char* method = interface_ == WSQL_INTERFACE_GET
                           ? knownAction(server->getQueryValue("action"))
                           : (method_.empty() ? nullptr : method_.c_str());
  WSQL_MetricsRecord(interface_, method, outcome, now() - start_);
}

std::string WSQL_MetricsText() {
  std::string out;
  header(&out, "orvane_requests_total", "counter",
         "SOAP requests, GET actions and JSON requests answered, by interface, method and outcome.");
  // The histograms are copied under the same lock as the request lines, so both show the same
  // moment; formatting them and asking the hubs then happens without holding up requests that want
  // to record.
  Histogram latency[kInterfaceCount];
  {
    Counters& c = counters();
    std::lock_guard<std::mutex> guard(c.mutex);
    for (const auto& entry : c.requests) {
      out += "orvane_requests_total{interface=\"";
      out += kInterfaces[std::get<0>(entry.first)];
      out += "\",method=\"";
      out += WSQL_MetricsLabel(std::get<1>(entry.first).c_str());
      out += "\",outcome=\"";
      out += kOutcomes[std::get<2>(entry.first)];
      out += "\"} ";
      appendCount(&out, entry.second);
      out += '\n';
    }
    for (int i = 0; i < kInterfaceCount; i++) latency[i] = c.latency[i];
  }
  header(&out, "orvane_request_duration_seconds", "histogram",
         "Time from routing a request to its answer.");
  for (int i = 0; i < kInterfaceCount; i++) {
    uint64_t cumulative = 0;
    std::string labels = std::string("interface=\"") + kInterfaces[i] + "\"";
    for (size_t b = 0; b < kBucketCount; b++) {
      // Prometheus expects each bucket to include the ones below it, while the stored buckets
      // count separately: stored 2, 3, 0 are printed as 2, 5, 5.
      cumulative += latency[i].buckets[b];
      out += "orvane_request_duration_seconds_bucket{" + labels + ",le=\"";
      appendNumber(&out, kBuckets[b]);
      out += "\"} ";
      appendCount(&out, cumulative);
      out += '\n';
    }
    out += "orvane_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} ";
    appendCount(&out, latency[i].count);
    out += "\norvane_request_duration_seconds_sum{" + labels + "} ";
    appendNumber(&out, latency[i].sum);
    out += "\norvane_request_duration_seconds_count{" + labels + "} ";
    appendCount(&out, latency[i].count);
    out += '\n';
  }
  header(&out, "orvane_requests_active", "gauge", "SOAP requests and GET actions being served.");
  int64_t active = activeRequests.load();
  out += "orvane_requests_active ";
  // A negative number cast to unsigned would print as a huge gauge, so it is shown as 0.
  appendCount(&out, active > 0 ? static_cast<uint64_t>(active) : 0);
  out += '\n';
  header(&out, "orvane_persistent_requests", "gauge",
         "Persistent requests registered, waiting to be resumed.");
  out += "orvane_persistent_requests ";
  appendCount(&out, WSQL_Request::countWithState(REQSTATE_PERSISTED));
  out += '\n';

  std::vector<HubState> hubs = listedHubs();
  header(&out, "orvane_hub_path_up", "gauge",
         "1 when the hub's global path is established, 0 when it is not (yet or any more).");
  for (const HubState& h : hubs) {
    out += "orvane_hub_path_up{hub=\"" + WSQL_MetricsLabel(h.alias.c_str()) + "\",tav=\"" +
           WSQL_MetricsLabel(h.tav.c_str()) + "\"} ";
    out += h.hub->getGlobalState() == DS_SQLRequest::SQL_LOGGED_IN ? "1\n" : "0\n";
  }
  header(&out, "orvane_hub_communication_failures_total", "counter",
         "Communication failures reported by the hub's statements.");
  for (const HubState& h : hubs) {
    out += "orvane_hub_communication_failures_total{hub=\"" + WSQL_MetricsLabel(h.alias.c_str()) +
           "\"} ";
    appendCount(&out, h.hub->getCommFailures());
    out += '\n';
  }
  header(&out, "orvane_hub_reconnects_total", "counter",
         "Re-connects attempted after a communication failure.");
  for (const HubState& h : hubs) {
    out += "orvane_hub_reconnects_total{hub=\"" + WSQL_MetricsLabel(h.alias.c_str()) + "\"} ";
    appendCount(&out, h.hub->getReconnects());
    out += '\n';
  }
  header(&out, "orvane_http_sent_bytes_total", "counter",
         "Bytes of response bodies sent by the listener.");
  out += "orvane_http_sent_bytes_total ";
  appendCount(&out, Http_BytesSent());
  out += '\n';
  return out;
}

// Server faults of the last minute from which a hub whose statements mostly fail is down.
const uint64_t kFaultyAtLeast = 5;

// Builds the JSON for every listed hub and returns 200 only when there is at least one hub and all
// of them are up; otherwise 503. An empty hub list therefore reports down.
int WSQL_HealthCheck(std::string* body) {
  std::vector<HubState> hubs = listedHubs();
  bool up = !hubs.empty();
  std::string failing;
  std::string list;
  time_t now = time(nullptr);
  for (const HubState& h : hubs) {
    int status = 0;  // of the logon of its path (0: up)
    // A hub that is already logged in is not probed. For any other, a logon on its global path is
    // tried here, so asking for the health page can itself bring the path up, and takes as long as
    // that logon does.
    if (h.hub->getGlobalState() != DS_SQLRequest::SQL_LOGGED_IN) {
      std::unique_ptr<DS_SQLRequest> probe(new (std::nothrow) DS_SQLRequest(h.hub, nullptr));
      if (probe == nullptr) {
        status = KSH_NO_ROOM;
      } else {
        probe->useGlobalPath();
        status = probe->login(0);
      }
      // A logon that returns 0 is not enough: the hub's global state must confirm it, or the hub
      // is still reported without a path.
      if (status == 0 && h.hub->getGlobalState() != DS_SQLRequest::SQL_LOGGED_IN) status = 5;
    }
    const char* lastError = status != 0 ? Sql_GetLastError() : nullptr;
    const std::string pathError = lastError != nullptr ? lastError : "";  // before the next Sql_ call
    if (!list.empty()) list += ',';
    list += "{\"hub\":";
    WSQL_AppendJson(&list, h.alias.c_str());
    list += ",\"tav\":";
    WSQL_AppendJson(&list, h.tav.c_str());
    // A hub whose path stands may still fail its work: its last change failed, or most of its
    // statements of the last minute failed on its side.
    WSQL_Hub::Outcomes o = h.hub->outcomes();
    bool writesFail = o.written && o.lastChange != 0;
    // Needs both a minimum number and a majority: 5 faults of 9 statements is faulty (10 > 9), 5
    // of 10 is not, and 4 of 4 stays below the minimum.
    bool faulty = o.recentFaults >= kFaultyAtLeast && o.recentFaults * 2 > o.recent;
    bool hubUp = status == 0 && !writesFail && !faulty;
    // Only printed when the hub has recorded a change; without one, last_write is left out and
    // writesFail is false.
    const std::string changedAgo = std::to_string(static_cast<long long>(now - o.lastChangeAt));
    list += hubUp ? ",\"up\":true" : ",\"up\":false";
    if (status != 0) list += ",\"status\":" + std::to_string(status);
    if (o.written) {
      list += ",\"last_write\":{\"ok\":";
      list += o.lastChange == 0 ? "true" : "false";
      if (o.lastChange != 0) list += ",\"status\":" + std::to_string(o.lastChange);
      list += ",\"seconds_ago\":" + changedAgo + "}";
    }
    list += ",\"statements_last_minute\":" + std::to_string(o.recent) +
            ",\"server_faults_last_minute\":" + std::to_string(o.recentFaults);
    if (!hubUp) {
      // Why it is down, in words, for the person reading the page.
      std::string reason;
      // Only the first cause is given, in the order path, last change, share of faults; the fields
      // written above still show the others.
      if (status != 0) {
        reason = "no path to the hub (status " + std::to_string(status) + ")";
        if (!pathError.empty()) reason += ": " + pathError;
      } else if (writesFail) {
        reason = "its last change failed (status " + std::to_string(o.lastChange) + ", " + changedAgo +
                 " s ago)";
      } else {
        reason = std::to_string(o.recentFaults) + " of its " + std::to_string(o.recent) +
                 " statements of the last minute failed on the hub";
      }
      list += ",\"reason\":";
      WSQL_AppendJson(&list, reason.c_str());
    }
    list += "}";
    if (hubUp) continue;
    up = false;
    if (!failing.empty()) failing += ',';
    WSQL_AppendJson(&failing, h.alias.c_str());
  }
  *body = std::string("{\"status\":\"") + (up ? "up" : "down") + "\",\"failing\":[" + failing +
          "],\"hubs\":[" + list + "]}\n";
  return up ? 200 : 503;
}

// Returns 0 once an answer has been sent, refusals included. A nonzero return means nothing was
// sent and leaves the answer to the listener.
int WSQL_AdminService(HttpRequest* request) {
  if (request == nullptr) return KSH_BAD_INPUT;
  const char* path = Http_GetHeader(request, HTTP_HEADER_PATH_INFO);
  if (path == nullptr) return KSH_NOT_FOUND;
  bool metrics = strcmp(path, "/metrics") == 0;
  try {
    // Handled ahead of the client and method checks, since browsers ask for the icon on their own
    // and it is not an administration page.
    if (strcmp(path, "/favicon.ico") == 0) return answerIcon(request) ? 0 : KSH_NOT_FOUND;
    if (!metrics && strcmp(path, "/health") != 0) return KSH_NOT_FOUND;  // the listener's 404
    const char* client = Http_GetHeader(request, HTTP_HEADER_CLIENT);
    // Checked before the method and before any page is built, so a refused client neither learns
    // hub names nor sets off a logon.
    if (!WSQL_IsAdminClient(client)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "%s refused for client %.64s", path,
                   client != nullptr ? client : "(none)");
      answer(request, HTTP_STATUS_FORBIDDEN, HTTP_MEDIA_TEXT,
             "Forbidden: this page answers administration clients only.\n");
      return 0;
    }
    if (request->code != HTTP_METHOD_GET && request->code != HTTP_METHOD_HEAD) {
      answer(request, HTTP_STATUS_BAD_METHOD, HTTP_MEDIA_TEXT, "Only GET is answered here.\n");
      return 0;
    }
    if (metrics) {
      answer(request, HTTP_STATUS_NORMAL, HTTP_MEDIA_METRICS, WSQL_MetricsText());
      return 0;
    }
    std::string body;
    // The body is complete before the answer starts, so running out of memory while building it
    // still leaves the request unanswered for the handler below.
    int code = WSQL_HealthCheck(&body);
    answer(request, code == 200 ? HTTP_STATUS_NORMAL : HTTP_STATUS_UNAVAILABLE, HTTP_MEDIA_JSON,
           body);
  } catch (const std::bad_alloc&) {
    return KSH_NO_ROOM;  // unanswered: the listener's error page
  }
  return 0;
}
