// Cost of the request engine's row path: a QX_Get of 10,000 rows of the sample schema's
// OLNX.CPUUSE, from the request record to the filled response buffer (set-up, logon, the
// hub's client library, row XML), side by side with stepping the same query directly in
// SQLite and writing the rows with snprintf. Prints the ratio and the engine's peak heap per
// row (every allocation of the process is counted while one engine run is measured).
// With --once=N it runs instead one QX_Get of N rows after one that warms the paths and
// statements up, for an instruction count of one request:
//   valgrind --tool=callgrind '--toggle-collect=*OnceGet*' bench_engine_rows --once=100
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "catalog/kshcat.h"
#include "engine/kshreq.h"
#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "bench/bench_support.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"

// --- Heap accounting: the process's malloc family, counted by usable size ---
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
// Sum of the usable sizes of all blocks now held. It is atomic because any thread of the process
// may allocate or free.
std::atomic<long long> heapNow{0};
// Highest value heapNow has reached since main last set it.
std::atomic<long long> heapPeak{0};
// Books a change of n bytes, negative for a release. fetch_add returns the total before the
// change, so n is added again: 1000 held and n of 64 give 1064.
void heapAdd(long long n) {
  long long now = heapNow.fetch_add(n, std::memory_order_relaxed) + n;
  long long peak = heapPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak with the current value, so the loop ends as soon as this total
  // is stored or another thread has stored one at least as high.
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

// Forwards to glibc's own entry point, since calling malloc here would recurse. The usable size is
// counted rather than n because free gets only a pointer and must subtract the same figure.
extern "C" void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p != nullptr) heapAdd(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
extern "C" void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  if (p != nullptr) heapAdd(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
extern "C" void* realloc(void* old, size_t n) {
  // The old size has to be read first: after the call the old block may be gone.
  long long before = old != nullptr ? static_cast<long long>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  // Books only the difference: a block going from 24 to 104 usable bytes adds 80. A null result
  // with n of 0 means the block was freed, so its whole size comes off; a null result with any
  // other n leaves the old block in place and the total unchanged.
  if (p != nullptr) heapAdd(static_cast<long long>(malloc_usable_size(p)) - before);
  else if (n == 0) heapAdd(-before);
  return p;
}
extern "C" void free(void* p) {
  // The size must be asked for before the block is given back.
  if (p != nullptr) heapAdd(-static_cast<long long>(malloc_usable_size(p)));
  __libc_free(p);
}

namespace {

// Rows of the hub's OLNX.CPUUSE (10,000; --once sets another count).
int gRows = 10000;

// The table name is quoted because it contains a dot; unquoted, SQLite would look for a table
// CPUUSE in a database called OLNX.
const char kDirectQuery[] =
    "SELECT ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, WAITPCT, BUSYPCT "
    "FROM \"OLNX.CPUUSE\"";

using bench::BenchExchange;
using bench::readFile;

// The sample hub with exactly 10,000 current CPU samples.
struct Hub {
  std::string dir;
  std::string file;
  WSQL_Hub* hub = nullptr;
  Hub() {
    char pattern[] = "/tmp/orvane-bench-engine-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    dir = pattern;
    file = dir + "/sample.db";
    setenv("ORVANE_BROKER", (dir + "/broker").c_str(), 1);
    setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
    std::string schema = readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql");
    std::string data = readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql");
    data += "\nDELETE FROM \"OLNX.CPUUSE\";\nINSERT INTO \"OLNX.CPUUSE\" VALUES ";
    for (int i = 0; i < gRows; i++) {
      char row[200];
      snprintf(row, sizeof row, "%s('%s%d.lnx', '1250610083000000', %d, %d, %d, %d, %d, %d)",
               i ? "," : "", "host", i % 97, i % 16, i % 50, i % 20, 100 - i % 70, i % 7, i % 70);
      data += row;
    }
    data += ";\n";
    std::string error;
    if (HubAdmin_Create(file.c_str(), schema.c_str(), data.c_str(), true, &error) != 0) {
      fprintf(stderr, "bench: %s\n", error.c_str());
      abort();
    }
    std::ofstream(dir + "/broker") << "BENCHTAV HUB_ORVANE sample.db\n";
    if (WSQL_GetCatalog() == nullptr || WSQL_Request::initialize() != 0) abort();
    hub = new WSQL_Hub("BENCHTAV", "bench", "bench", nullptr);
  }
  ~Hub() {
    WSQL_Request::terminate();
    delete hub;
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "bench: cannot remove %s\n", dir.c_str());
  }
};

// The hub is built on the first call and destroyed at program exit, so whoever calls first pays
// for the whole set-up.
Hub& TheHub() {
  static Hub hub;
  return hub;
}

// Needs text ending in a null character. Each search resumes 5 characters on, the length of the
// tag just found; closing tags do not match because of their slash.
size_t countRows(const char* text) {
  size_t n = 0;
  for (const char* p = strstr(text, "<ROW>"); p != nullptr; p = strstr(p + 5, "<ROW>")) n++;
  return n;
}

// One QX_Get from the request record; returns the rows written.
size_t EngineGet(BenchExchange* exchange) {
  WSQL_Request_t d{};
  d.table = "OLNX.CPUUSE";
  d.methods = METHOD_GET;
  d.reqType = REQTYPE_METHOD_SEEN;
  WSQL_SetIdField(d.userid, "bench");
  WSQL_SetIdField(d.clientHost, "benchhost");
  if (WSQL_RunRequest(TheHub().hub, exchange, &d, "") != 0) abort();
  return exchange->getBuffer()->getLength();
}

void BM_EngineGet(benchmark::State& state) {
  TheHub();
  size_t rows = 0;
  for (auto _ : state) {
    BenchExchange exchange;
    EngineGet(&exchange);
    state.PauseTiming();
    rows = countRows(exchange.getBuffer()->getBuffer());
    state.ResumeTiming();
  }
  if (rows != static_cast<size_t>(gRows)) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
}

// The same rows stepped in SQLite and written with snprintf into a growing buffer.
size_t DirectGet(sqlite3* db, std::string* out) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kDirectQuery, -1, &stmt, nullptr) != SQLITE_OK) abort();
  out->clear();
  out->append("<TABLE name=\"OLNX.CPUUSE\">\n<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n");
  size_t rows = 0;
  char line[512];
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The text pointers from SQLite hold only until the next step, so the row is formatted at
    // once. The returned length is used for the append, which requires that a row fits in line:
    // the fixed markup takes about 300 of the 512 bytes.
    int n = snprintf(line, sizeof line,
                     "<ROW>\n<System_Name>%s</System_Name>\n<Timestamp>%s</Timestamp>\n"
                     "<Cpu dt=\"number\">%d</Cpu>\n<User_Percent dt=\"number\">%d</User_Percent>\n"
                     "<System_Percent dt=\"number\">%d</System_Percent>\n"
                     "<Idle_Percent dt=\"number\">%d</Idle_Percent>\n"
                     "<Wait_Percent dt=\"number\">%d</Wait_Percent>\n"
                     "<Busy_Percent dt=\"number\">%d</Busy_Percent>\n</ROW>\n",
                     sqlite3_column_text(stmt, 0), sqlite3_column_text(stmt, 1),
                     sqlite3_column_int(stmt, 2), sqlite3_column_int(stmt, 3),
                     sqlite3_column_int(stmt, 4), sqlite3_column_int(stmt, 5),
                     sqlite3_column_int(stmt, 6), sqlite3_column_int(stmt, 7));
    out->append(line, static_cast<size_t>(n));
    rows++;
  }
  out->append("</DATA>\n</TABLE>\n");
  sqlite3_finalize(stmt);
  return rows;
}

void BM_DirectSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(TheHub().file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) abort();
  size_t rows = 0;
  for (auto _ : state) {
    std::string out;
    rows = DirectGet(db, &out);
    benchmark::DoNotOptimize(out.data());
  }
  if (rows != static_cast<size_t>(gRows)) state.SkipWithError("wrong row count");
  sqlite3_close_v2(db);
}

// The request callgrind counts (--toggle-collect='*OnceGet*'); kept out of line so that it has
// a symbol of its own.
__attribute__((noinline)) size_t OnceGet(BenchExchange* exchange) { return EngineGet(exchange); }

// --once=N: one warm-up QX_Get, then the one counted. 0, or 1 when the rows are not all there.
int RunOnce(int rows) {
  gRows = rows;
  TheHub();
  {
    BenchExchange warm;
    EngineGet(&warm);
  }
  BenchExchange exchange;
  OnceGet(&exchange);
  size_t written = countRows(exchange.getBuffer()->getBuffer());
  printf("once: %zu rows, answer %llu bytes\n", written,
         static_cast<unsigned long long>(exchange.getBuffer()->getLength()));
  return written == static_cast<size_t>(rows) ? 0 : 1;
}

BENCHMARK(BM_DirectSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineGet)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, runs of the same name overwrite each other, while the aggregates arrive
    // under names with a suffix such as "_median".
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Prefers the median of repeated runs. A benchmark that did not run, for instance because of a
  // filter, gives 0, which main tests before dividing.
  double Time(const std::string& name) {
    auto median = times_.find(name + "_median");
    return median != times_.end() ? median->second : times_[name];
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strncmp(argv[1], "--once=", 7) == 0) {
    int rows = atoi(argv[1] + 7);
    if (rows < 1 || rows > 1000000) {
      fprintf(stderr, "bench: --once takes a row count from 1 to 1000000\n");
      return 2;
    }
    return RunOnce(rows);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // One more engine run with the heap's peak measured from what was in use before it.
  {
    BenchExchange* exchange = new BenchExchange;
    long long base = heapNow.load();
    heapPeak.store(base);
    EngineGet(exchange);
    long long peak = heapPeak.load() - base;
    size_t rows = countRows(exchange->getBuffer()->getBuffer());
    size_t bytes = exchange->getBuffer()->getLength();
    delete exchange;
    printf("engine peak heap: %lld bytes for %zu rows (%.0f bytes per row; answer %zu bytes)\n", peak,
           rows, rows ? static_cast<double>(peak) / rows : 0.0, bytes);
  }
  double direct = reporter.Time("BM_DirectSqlite");
  double engine = reporter.Time("BM_EngineGet");
  if (direct > 0 && engine > 0) printf("ratio engine/direct: %.2f\n", engine / direct);
  benchmark::Shutdown();
  return 0;
}
