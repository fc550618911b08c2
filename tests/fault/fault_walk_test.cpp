// Fault walk: requests run through the SOAP entry on scratch hubs made from data/ while the
// injection layer makes each allocation, file operation, SQLite call and libcurl call fail in
// turn. Every failure must end in a fault answer (or the clean answer when the failure did not
// matter), never a crash, a leak, an escaped exception, a half-written status or export.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

#include "requests/kshexprt.h"
#include "tests/fault/fault_inject.h"
#include "tests/requests/requests_fixture.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/tiny_http.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

// The dynamic loader keeps what it had allocated for a library it then failed to load (no
// memory): its own, not the module's.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_map_object_deps\n"; }

namespace {

using reqtest::cpuGet;
using reqtest::envelope;
using reqtest::html;

::testing::Environment* const cleanup =
    ::testing::AddGlobalTestEnvironment(new reqtest::FolderCleanup);

// Walk settings, read once: ORVANE_FAULT_STRIDE runs every n-th point only (1, every point, by
// default); ORVANE_FAULT_PERSISTENT=0 leaves out the walk in which every point from the k-th on
// fails, =only walks only that one; ORVANE_FAULT_RUN_SECONDS bounds one run; ORVANE_FAULT_FROM starts each walk at that
// point (to look at one failure).
struct WalkSettings {
  long stride = 1;
  bool persistent = true;
  bool single = true;
  long runSeconds = 60;
  long first = 1;
};
const WalkSettings& Settings() {
  static const WalkSettings settings = [] {
    WalkSettings s;
    if (const char* v = getenv("ORVANE_FAULT_STRIDE")) s.stride = std::max(1L, strtol(v, nullptr, 10));
    if (const char* v = getenv("ORVANE_FAULT_PERSISTENT")) {
      s.persistent = strcmp(v, "0") != 0;
      s.single = strcmp(v, "only") != 0;
    }
    if (const char* v = getenv("ORVANE_FAULT_RUN_SECONDS")) s.runSeconds = std::max(1L, strtol(v, nullptr, 10));
    if (const char* v = getenv("ORVANE_FAULT_FROM")) s.first = std::max(1L, strtol(v, nullptr, 10));
    return s;
  }();
  return settings;
}

// An exchange whose answer area is reserved before the request runs, so that collecting the
// answer allocates nothing on the walked thread: an answer that does not fit is refused.
class FaultExchange : public reqtest::SoapExchange {
 public:
  FaultExchange() { body.reserve(kRoom); }
  int writeClient(const void* data, unsigned long* length) override {
    if (body.size() + *length > kRoom) return 1;
    body.append(static_cast<const char*>(data), *length);
    return 0;
  }
  static constexpr size_t kRoom = 1 << 20;
};

// One walked request: its body, what to do before each run, and what a run must leave.
class Scenario {
 public:
  virtual ~Scenario() = default;
  virtual const char* name() const = 0;
  virtual std::string body(long run) const = 0;
  // Unarmed, before each run.
  virtual void prepare() {}
  // Empty when the run left what it must; else what is wrong. `clean` is the answer of the
  // run without a failure (null for that run itself).
  virtual std::string check(const FaultExchange& x, const FaultExchange* clean, long run) = 0;
  // Set by the walk: every point from the failing one on fails (a clean-up may fail too).
  bool persistent = false;
};

// The answer is the clean one or a fault: never another success, never nothing at all.
std::string AnswerSound(const FaultExchange& x, const FaultExchange* clean) {
  if (x.body.empty()) return "no answer was written";
  if (x.isFault()) {
    size_t text = x.body.find("<faultstring>");
    bool said = text != std::string::npos && x.body.compare(text + 13, 14, "</faultstring>") != 0;
    return said ? "" : "a fault answer without a message";
  }
  if (x.body.find("<SOAP-CHK:Success") == std::string::npos) return "neither a fault nor a success: " + x.body;
  if (clean != nullptr && x.content() != clean->content())
    return "a success that differs from the clean answer: " + x.content() + "\nthe clean answer: " +
           clean->content();
  return "";
}

// Aborts the process, naming the run, when a run has not ended in time: a failure that leaves a
// request waiting for ever is a fault of its own (ORVANE_FAULT_RUN_SECONDS, 60 by default).
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void start(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(Settings().runSeconds);
    armed_ = true;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }

 private:
  void watch() {
    Fault_ExemptThisThread();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(500));
      if (armed_ && std::chrono::steady_clock::now() > deadline_) {
        fprintf(stderr, "fault walk: %s has not ended after %ld s\n", what_.c_str(),
                Settings().runSeconds);
        abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

struct Walked {
  long points = 0;
  long runs = 0;
  long failed = 0;  // runs that reached the point they were to fail
  long faults = 0;  // runs answered with a fault
};

class FaultWalk : public reqtest::RequestTest {
 protected:
  // The walk traces as the product does by default (errors), into a file of the scratch
  // folder: the failures provoked trace on their way. ORVANE_FAULT_TRACE names other settings.
  void SetUp() override {
    RequestTest::SetUp();
    ASSERT_EQ(Trace_SetFile((reqtest::folder() + "/trace.log").c_str()), 0);
    const char* trace = getenv("ORVANE_FAULT_TRACE");
    ASSERT_EQ(Trace_Configure(trace != nullptr ? trace : "error"), 0);
  }
  void TearDown() override {
    Trace_SetFile(nullptr);
    RequestTest::TearDown();
  }

  // Runs `s` once unarmed to count its points of `kind`, then once for each point with that
  // point failing (and, when `persistent`, every later one too). A run may pass more points
  // than the count (a logon reads the hub's state again after the previous run changed the
  // hub): the walk goes on past the count for as long as the runs reach the point they are
  // to fail. A walk whose runs reach no point fails: the kind is not walked at all.
  Walked walk(Scenario& s, unsigned kind, bool persistent) {
    Walked w;
    s.persistent = persistent;
    s.prepare();
    std::unique_ptr<FaultExchange> clean = run(s, kind, 0, false, 0);
    w.points = Fault_Hits();
    std::string why = s.check(*clean, nullptr, 0);
    EXPECT_EQ(why, "") << s.name() << ": the run without a failure";
    if (clean->isFault()) ADD_FAILURE() << s.name() << " fails without a failure: " << clean->body;
    int reported = 0;
    bool reached = false;
    for (long k = Settings().first; k <= w.points || reached; k += Settings().stride) {
      s.prepare();
      std::unique_ptr<FaultExchange> x = run(s, kind, k, persistent, k);
      reached = Fault_Failures() > 0;
      if (reached) {
        w.failed++;
        w.points = std::max(w.points, k);
      } else if (k > w.points) {
        break;  // past the count and not reached: the end of the points
      }
      w.runs++;
      if (x == nullptr) {
        if (reported++ < 5) ADD_FAILURE() << where(s, kind, k, persistent) << ": an exception left the SOAP entry";
        continue;
      }
      if (x->isFault()) w.faults++;
      why = s.check(*x, clean.get(), k);
      if (why.empty() && WSQL_Request::registeredCount() != 0)
        why = "a request stayed registered";
      if (!why.empty() && reported++ < 5) ADD_FAILURE() << where(s, kind, k, persistent) << ": " << why;
      // Once the failure is gone, the same request succeeds again: nothing stays broken (a run
      // that succeeded under its failure has shown that already).
      if (!x->isFault()) continue;
      s.prepare();
      std::unique_ptr<FaultExchange> next = run(s, 0, 0, false, k);
      why = next == nullptr ? "an exception left the SOAP entry" : s.check(*next, clean.get(), k);
      if (why.empty() && next->isFault()) why = "a fault: " + next->error();
      if (!why.empty() && reported++ < 5)
        ADD_FAILURE() << "the request after " << where(s, kind, k, persistent) << ": " << why;
    }
    if (__lsan_do_recoverable_leak_check != nullptr) {
      EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << s.name() << " " << Fault_KindName(kind)
                                                       << ": memory leaked (see the report above)";
    }
    EXPECT_GT(w.failed, 0) << s.name() << " " << Fault_KindName(kind)
                           << (persistent ? " persistent" : " single")
                           << ": no run reached a point of this kind (" << w.points
                           << " counted without a failure); a kind the scenario never calls is "
                              "left out of its list";
    printf("[ fault    ] %-8s %-5s %-10s %5ld points, %5ld runs, %5ld failed, %5ld fault answers\n",
           s.name(), Fault_KindName(kind), persistent ? "persistent" : "single", w.points, w.runs,
           w.failed, w.faults);
    fflush(stdout);
    return w;
  }

  // Every kind, single failures then persistent ones.
  void walkAll(Scenario& s, std::initializer_list<unsigned> kinds) {
    for (unsigned kind : kinds) {
      SCOPED_TRACE(Fault_KindName(kind));
      if (Settings().single) walk(s, kind, false);
      if (Settings().persistent) walk(s, kind, true);
    }
  }

 private:
  Watchdog watchdog_;

  static std::string where(const Scenario& s, unsigned kind, long k, bool persistent) {
    return std::string(s.name()) + " " + Fault_KindName(kind) + (persistent ? " from point " : " point ") +
           std::to_string(k);
  }

  // Posts the scenario's body as the POST reader does, armed only around the module's calls;
  // null when an exception left them.
  std::unique_ptr<FaultExchange> run(Scenario& s, unsigned kind, long failAt, bool persistent,
                                     long number) {
    std::unique_ptr<FaultExchange> x(new FaultExchange);
    std::string text = s.body(number);
    x->rawText = testsupport::CopiesRawText(text);
    text.reserve(text.size() + 1);
    unsigned long length = text.size();
    WSQL_Request_t desc{};
    const char* action = nullptr;
    WSQL_Hub* hub = mainHub();
    bool escaped = false;
    watchdog_.start(where(s, kind, failAt, persistent));
    Fault_Arm(kind, failAt, persistent);
    try {
      x->result = WSQL_StartSoapRequest(x.get(), hub, &text[0], &length, &desc, &action);
      x->WriteSoapResponse();
    } catch (...) {
      escaped = true;
      Fault_PrintLastThrow();
    }
    Fault_Disarm();
    watchdog_.stop();
    if (escaped) return nullptr;
    return x;
  }
};

// --- The hub read back with SQLite, outside the module ---

using Rows = std::vector<std::vector<std::string>>;
using testsupport::SqliteRows;

// --- The scenarios ---

class GetScenario : public Scenario {
 public:
  const char* name() const override { return "get"; }
  std::string body(long) const override { return envelope(cpuGet("main")); }
  std::string check(const FaultExchange& x, const FaultExchange* clean, long) override {
    return AnswerSound(x, clean);
  }
};

// A QX_Get whose rows outgrow the response buffer's first storage: the buffer's growth failing
// fails the answer (a fault), never cuts its rows.
class LargeGetScenario : public Scenario {
 public:
  const char* name() const override { return "largeget"; }
  std::string body(long) const override {
    return envelope("<QX_Get><hub>main</hub><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>");
  }
  std::string check(const FaultExchange& x, const FaultExchange* clean, long) override {
    return AnswerSound(x, clean);
  }
};

// An alert of one event, with a text of its own per run: either the status row, its index row
// (which replaces the event's earlier one), the current status and the current status's
// history row are all written, with this run's text, or none of them.
class StatusScenario : public Scenario {
 public:
  explicit StatusScenario(std::string hubFile) : file_(std::move(hubFile)) {}
  const char* name() const override { return "status"; }
  std::string body(long run) const override {
    return envelope("<QX_Alert><userid>ORVADMIN</userid><name>" + std::string(kSit) +
                    "</name><source>" + kOrigin + "</source><item>/srv/fault</item><data>" +
                    text(run) + "</data></QX_Alert>");
  }
  void prepare() override {
    before_ = counts();
    indexBefore_ = index();
  }
  std::string check(const FaultExchange& x, const FaultExchange* clean, long run) override {
    std::string why = AnswerSound(x, clean);
    if (!why.empty()) return why;
    std::vector<long> after = counts();
    Rows indexed = index();
    long written = after[0] - before_[0];
    for (size_t i = 1; i < after.size(); i++) {
      if (after[i] - before_[i] != written)
        return "a half-written status: rows added per table " + deltas(after);
    }
    if (written != 0 && written != 1) return "more than one status written: " + deltas(after);
    if (written == 0 && !x.isFault()) return "a success that wrote no status";
    if (written == 0 && indexed != indexBefore_) return "the index changed with no status written";
    if (written == 1 && (indexed.size() != 1 || indexed[0][0].find(text(run)) == std::string::npos))
      return "the index does not hold the status written as the event's one row";
    if (written == 1) {
      Rows now = SqliteRows(file_, "SELECT RESULTS FROM \"Z9SRV.TSITSTSC\" WHERE SITNAME = '" +
                                    std::string(kSit) + "' AND ORIGINNODE = '" + kOrigin + "'");
      if (now.size() != 1 || now[0][0].find(text(run)) == std::string::npos)
        return "the current status does not hold the status written";
    }
    return "";
  }

 private:
  static constexpr const char* kSit = "Linux_Disk_Space_Full";
  static constexpr const char* kOrigin = "db02.lnx";
  static std::string text(long run) { return "fault run " + std::to_string(run); }
  std::string where() const {
    return std::string(" WHERE SITNAME = '") + kSit + "' AND ORIGINNODE = '" + kOrigin + "'";
  }
  // The rows of the event in the status table and the current status's history, read in one
  // statement.
  std::vector<long> counts() const {
    std::string sql = "SELECT ";
    for (const char* table : {"Z9SRV.TSITSTSH", "Z9SRV.TSITSTSC.HISTORY"}) {
      sql += std::string(sql.size() > 7 ? ", " : "") + "(SELECT COUNT(*) FROM \"" + table + "\"" +
             where() + ")";
    }
    std::vector<long> c;
    Rows rows = SqliteRows(file_, sql);
    for (const std::string& n : rows.empty() ? std::vector<std::string>(2, "-1") : rows[0])
      c.push_back(strtol(n.c_str(), nullptr, 10));
    return c;
  }
  // The index's rows of the event's raised status (one at most).
  Rows index() const {
    return SqliteRows(file_, "SELECT RESULTS FROM \"Z9SRV.ISITSTSH\"" + where() +
                                 " AND ATOMIZE = '/srv/fault' AND DELTASTAT = 'Y'");
  }
  std::string deltas(const std::vector<long>& after) const {
    std::string out;
    for (size_t i = 0; i < after.size(); i++) out += (i ? "," : "") + std::to_string(after[i] - before_[i]);
    return out;
  }

  std::string file_;
  std::vector<long> before_;
  Rows indexBefore_;
};

// An export of the processor rows into a file of the file directory: after a success the file
// holds the whole answer; after a fault it holds the whole answer or is absent (a failed export
// removes the file it created).
class ExportScenario : public Scenario {
 public:
  const char* name() const override { return "export"; }
  std::string body(long) const override {
    return envelope("<QX_Export><filename>fault-export.xml</filename><request>" + cpuGet("main") +
                    "</request></QX_Export>");
  }
  void prepare() override { unlink(path().c_str()); }
  std::string check(const FaultExchange& x, const FaultExchange* clean, long) override {
    std::string why = AnswerSound(x, clean);
    if (!why.empty()) return why;
    bool there = reqtest::exists(path());
    std::string written = there ? reqtest::readFile(path()) : "";
    const std::string& whole = clean != nullptr ? clean->content() : x.content();
    if (!x.isFault()) return there && written == whole ? "" : "a success without the whole file";
    if (!there || written == whole) return "";
    // Removing the file fails as well when every file operation from the failed one on fails.
    if (persistent && written.empty()) return "";
    return "a failed export left a part of the file (" + std::to_string(written.size()) + " of " +
           std::to_string(whole.size()) + " bytes)";
  }

 private:
  static std::string path() { return html("fault-export.xml"); }
};

// An export to the warehouse: each success adds the one row holding the whole answer; a fault
// adds no row or that whole row (the history client may fail after writing it).
class WarehouseScenario : public Scenario {
 public:
  const char* name() const override { return "warehouse"; }
  std::string body(long) const override {
    return envelope("<QX_Export><warehouse/><request><QX_Get><userid>alice</userid><hub>main</hub>"
                    "<table>OLNX.CPUUSE</table><target>web01.lnx</target><column>BUSYPCT</column>"
                    "<filter>CPU;EQ;-1</filter></QX_Get></request></QX_Export>");
  }
  void prepare() override { before_ = rows(); }
  std::string check(const FaultExchange& x, const FaultExchange* clean, long) override {
    std::string why = AnswerSound(x, clean);
    if (!why.empty()) return why;
    Rows after = rows();
    if (after.empty() || before_.empty()) return "the warehouse cannot be read";
    long added = strtol(after[0][0].c_str(), nullptr, 10) - strtol(before_[0][0].c_str(), nullptr, 10);
    const std::string& whole = clean != nullptr ? clean->content() : x.content();
    if (added == 0) return x.isFault() ? "" : "a success that wrote no warehouse row";
    if (added != 1) return "more than one warehouse row written";
    return after[0][1] == whole ? "" : "a warehouse row without the whole answer: " + after[0][1];
  }

 private:
  // The number of rows and the newest row's data.
  static Rows rows() {
    return SqliteRows(reqtest::folder() + "/warehouse.db",
                      "SELECT COUNT(*), (SELECT XMLDATA FROM SNAPSHOT ORDER BY rowid DESC LIMIT 1) "
                      "FROM SNAPSHOT");
  }
  Rows before_;
};

// A stored meta request run by QX_Execute: prefix and suffix files, and sub-requests on both
// hubs framed by their ids.
class MetaScenario : public Scenario {
 public:
  MetaScenario() {
    reqtest::writeFile(html("fault-head.txt"), "<REPORT>");
    reqtest::writeFile(html("fault-tail.txt"), "</REPORT>");
    reqtest::writeFile(html("fault-meta.xml"),
                       envelope("<QX_Export><filename>x</filename><prefix>fault-head.txt</prefix>"
                                "<suffix>fault-tail.txt</suffix><request id=\"a\">" + cpuGet("main") +
                                "</request><request id=\"b\">" + cpuGet("east") +
                                "</request></QX_Export>"));
  }
  const char* name() const override { return "meta"; }
  std::string body(long) const override {
    return envelope("<QX_Execute><filename>fault-meta.xml</filename></QX_Execute>");
  }
  // A prefix or suffix file that cannot be read is left out of the answer (not an error); the
  // sub-requests' output must be whole.
  std::string check(const FaultExchange& x, const FaultExchange* clean, long) override {
    std::string why = AnswerSound(x, nullptr);
    if (!why.empty() || x.isFault() || clean == nullptr) return why;
    std::string got = Framed(x.content()), want = Framed(clean->content());
    return got == want ? "" : "a success that differs from the clean answer: " + got;
  }

 private:
  static std::string Framed(std::string content) {
    for (const char* frame : {"<REPORT>", "</REPORT>"}) {
      size_t at = content.find(frame);
      if (at != std::string::npos) content.erase(at, strlen(frame));
    }
    return content;
  }
};

// A peer SOAP service on loopback for the redirect: every request gets one fixed answer. Its
// thread is exempt from the walk's failures.
class LoopbackPeer : public testsupport::TinyHttp {
 public:
  LoopbackPeer() : TinyHttp([](const testsupport::Seen&) { return answer(); }, Fault_ExemptThisThread) {}

 private:
  static const std::string& answer() {
    static const std::string text = testsupport::httpAnswer(
        200, "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"x\"><SOAP-ENV:Body><PEER>ok</PEER>"
             "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
    return text;
  }
};

// A redirect of one embedded request to the loopback peer (libcurl on the walked thread).
class RedirectScenario : public Scenario {
 public:
  explicit RedirectScenario(std::string url) : url_(std::move(url)) {}
  const char* name() const override { return "redirect"; }
  std::string body(long) const override {
    return envelope("<QX_Redirect><request endpoint=\"" + url_ + "\">"
                    "<SOAP-ENV:Envelope><SOAP-ENV:Body><QX_Get><table>OLNX.CPUUSE</table></QX_Get>"
                    "</SOAP-ENV:Body></SOAP-ENV:Envelope></request></QX_Redirect>");
  }
  std::string check(const FaultExchange& x, const FaultExchange* clean, long) override {
    return AnswerSound(x, clean);
  }

 private:
  std::string url_;
};

// A mail of one query's rows through the SMTP sink (libcurl on the walked thread; settings
// read per mail are set for the walk).
class MailScenario : public Scenario {
 public:
  const char* name() const override { return "mail"; }
  std::string body(long) const override {
    return envelope("<QX_EMail><server>x</server><sender>gw@example.org</sender>"
                    "<receiver>ops@example.org</receiver><subject>fault</subject><request>" +
                    cpuGet("main") + "</request></QX_EMail>");
  }
  std::string check(const FaultExchange& x, const FaultExchange* clean, long) override {
    return AnswerSound(x, clean);
  }
};

std::string MainHubFile() { return reqtest::folder() + "/sample.db"; }

// No file calls: the hub's files are SQLite's to read (its own I/O is not walked) and the
// answer is written to the exchange in memory.
TEST_F(FaultWalk, QueryAnswersOrFaults) {
  GetScenario s;
  walkAll(s, {FAULT_ALLOC, FAULT_SQL});
}

TEST_F(FaultWalk, LargeQueryAnswersWholeOrFaults) {
  // Processor samples enough for an answer past the buffer's first storage.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(MainHubFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 3000);
    std::string sql = "INSERT INTO \"OLNX.CPUUSE\" (ORIGINNODE, TIMESTAMP, CPU, BUSYPCT) VALUES ";
    for (int i = 0; i < 120; i++) {
      sql += (i ? ",('web01.lnx', '1270104000000" : "('web01.lnx', '1270104000000") +
             std::to_string(100 + i) + "', " + std::to_string(i) + ", " + std::to_string(i % 100) + ")";
    }
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  LargeGetScenario s;
  auto first = post(s.body(0));
  ASSERT_FALSE(first->isFault()) << first->body;
  ASSERT_GT(first->body.size(), 20480u) << "the answer no longer outgrows the buffer's first storage";
  walkAll(s, {FAULT_ALLOC});
}

// No file calls, as for the query. Every failing call of the status write itself (its
// statement, values, transaction) must end in a fault answer with nothing written: a success
// is checked to have written the whole status. A failing read of the hub's state at the
// logon (properties and routing, read again after the previous run changed the hub) is not
// the write's: the path is opened afresh, and the status is written whole with a success.
TEST_F(FaultWalk, StatusIsWrittenWholeOrNotAtAll) {
  StatusScenario s(MainHubFile());
  walkAll(s, {FAULT_ALLOC, FAULT_SQL});
}

TEST_F(FaultWalk, ExportFileIsWholeOrTheExportFails) {
  ExportScenario s;
  walkAll(s, {FAULT_ALLOC, FAULT_FILE, FAULT_SQL});
}

TEST_F(FaultWalk, WarehouseRowIsWholeOrTheExportFails) {
  ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
  WarehouseScenario s;
  auto first = post(s.body(0));  // the warehouse and its table exist from here on
  ASSERT_FALSE(first->isFault()) << first->body;
  walkAll(s, {FAULT_ALLOC, FAULT_FILE, FAULT_SQL});
}

TEST_F(FaultWalk, StoredMetaRequestAnswersOrFaults) {
  MetaScenario s;
  walkAll(s, {FAULT_ALLOC, FAULT_FILE, FAULT_SQL});
}

TEST_F(FaultWalk, MailAnswersOrFaults) {
  testsupport::SmtpSink sink;
  std::string port = sink.start(reqtest::folder() + "/fault-sink");
  ASSERT_FALSE(port.empty()) << "the SMTP sink did not start";
  reqtest::EnvGuard host("ORVANE_SMTP_HOST", "127.0.0.1");
  reqtest::EnvGuard to("ORVANE_SMTP_PORT", port.c_str());
  reqtest::EnvGuard tls("ORVANE_SMTP_TLS", "none");
  reqtest::EnvGuard allow("ORVANE_MAIL_ALLOW", "example.org");
  reqtest::EnvGuard from("ORVANE_SMTP_FROM", nullptr);
  reqtest::EnvGuard user("ORVANE_SMTP_USER", nullptr);
  MailScenario s;
  // Not allocations: one failing inside libcurl's SMTP exchange leaves the mail waiting for the
  // relay until ORVANE_SMTP_TIMEOUT (libcurl's own handling, bounded by the setting). No file
  // calls: the mail is composed in memory and sent over libcurl's socket; the files a first
  // mail reads (the broker file at the first logon, OpenSSL's configuration when libcurl
  // starts) are read once per process, by the run without a failure.
  walkAll(s, {FAULT_CURL});
}

TEST_F(FaultWalk, RedirectAnswersOrFaults) {
  LoopbackPeer peer;
  reqtest::EnvGuard allow("KSH_ROUTE_ALLOW", peer.url().c_str());
  RedirectScenario s(peer.url());
  // No file calls: the embedded request is forwarded from memory over libcurl's socket.
  walkAll(s, {FAULT_ALLOC, FAULT_CURL});
}

}  // namespace
