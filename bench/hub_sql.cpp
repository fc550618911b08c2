// Cost of the hub's client path against the database itself: a query of 1,000 rows with one
// filter, run through the Sql_* library (prepare, create, open, fetch every row) and, side by
// side, run directly on the same database: SQLite (a hub file) and PostgreSQL through libpq (a
// hub schema on a private server: ORVANE_TEST_PG_URI, else one started with scripts/pg-instance
// for the run). Prints both ratios. Beside them, a query of 100 rows addressed AT a remote
// server, whose rows are those of the systems reporting through it (the node hierarchy and
// the node lists of the hub), on both engines.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/sql/hubadmin.h"
#include "platform/sql/sql.h"

namespace {

const char kSchema[] =
    "CREATE TABLE \"OLNX.CPUUSE\" (ORIGINNODE CHAR(32), TIMESTAMP CHAR(16), CPU INTEGER,"
    " USERPCT INTEGER, SYSPCT INTEGER, IDLEPCT INTEGER, BUSYPCT SMALLINT, HOSTINFO VARCHAR(64));"
    "CREATE TABLE \"OLNX.DISKUSE\" (ORIGINNODE CHAR(32), DEVICE CHAR(16), USEDPCT INTEGER);"
    "CREATE TABLE \"Z9SRV.INODESTS\" (NODE CHAR(32), THRUNODE CHAR(32), NODETYPE CHAR(1));"
    "CREATE TABLE \"Z9SRV.TNODELST\" (NODELIST CHAR(32), NODE CHAR(32), NODETYPE CHAR(1));";

// The routed query: RELAY1 holds 20 systems (the last 5 through a gateway system), 5 disks
// each; the other three servers as many.
const char kTargetQuery[] = "SELECT ORIGINNODE, DEVICE, USEDPCT FROM OLNX.DISKUSE AT (\"RELAY1\")";
const long kTargetRows = 100;

const char kHubQuery[] =
    "SELECT ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, BUSYPCT, HOSTINFO "
    "FROM OLNX.CPUUSE WHERE ORIGINNODE = \"web01.lnx\"";
const char kDirectQuery[] =
    "SELECT \"ORIGINNODE\", \"TIMESTAMP\", \"CPU\", \"USERPCT\", \"SYSPCT\", \"IDLEPCT\", \"BUSYPCT\", "
    "\"HOSTINFO\" FROM \"OLNX.CPUUSE\" WHERE (\"ORIGINNODE\" = ?1)";

const char kDirectPgQuery[] =
    "SELECT \"ORIGINNODE\", \"TIMESTAMP\", \"CPU\", \"USERPCT\", \"SYSPCT\", \"IDLEPCT\", \"BUSYPCT\", "
    "\"HOSTINFO\" FROM \"OLNX.CPUUSE\" WHERE (\"ORIGINNODE\" = $1)";

// The database: 2,000 samples, half of them from the system the query asks for. `address` is
// a file name in a temporary folder, or a PostgreSQL URI.
struct Hub {
  std::string dir;
  std::string file;
  std::string serverPath;
  std::string pgDir;  // the private PostgreSQL server this run started, if any
  explicit Hub(bool postgres) {
    char pattern[] = "/tmp/orvane-bench-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    dir = pattern;
    file = postgres ? PgUri() + "options=-csearch_path%3Dbench_hub_sql" : dir + "/hub.db";
    std::string data =
        "INSERT INTO HUB_ROUTING VALUES ('OLNX.CPUUSE', 'AGENT', 'ORIGINNODE');"
        "INSERT INTO \"OLNX.CPUUSE\" VALUES ";
    for (int i = 0; i < 2000; i++) {
      char row[200];
      snprintf(row, sizeof row, "%s('%s', '1250610083000000', %d, %d, %d, %d, %d, 'Linux 6.1 x86_64')",
               i ? "," : "", i % 2 ? "web01.lnx" : "db02.lnx", i, i % 50, i % 20, 100 - i % 70, i % 70);
      data += row;
    }
    data += ";";
    // The estate of the routed query: a hub, four remote servers, 20 systems each.
    data += "INSERT INTO HUB_ROUTING VALUES ('OLNX.DISKUSE', 'AGENT', 'ORIGINNODE');"
            "INSERT INTO \"Z9SRV.INODESTS\" VALUES ('HUB', 'HUB', '')";
    std::string lists = "INSERT INTO \"Z9SRV.TNODELST\" VALUES ('*HUB', 'HUB', 'M')";
    std::string disks = "INSERT INTO \"OLNX.DISKUSE\" VALUES ";
    for (int r = 1; r <= 4; r++) {
      std::string relay = "RELAY" + std::to_string(r);
      data += ",('" + relay + "', '" + relay + "', '')";
      lists += ",('*ALL_TAV', '" + relay + "', 'M')";
      for (int m = 0; m < 20; m++) {
        std::string system = "sys" + std::to_string(r) + "_" + std::to_string(m);
        std::string through = m < 15 ? relay : "gw" + std::to_string(r);
        if (m == 15) data += ",('gw" + std::to_string(r) + "', '" + relay + "', 'M')";
        data += ",('" + system + "', '" + through + "', 'M')";
        lists += ",('" + system + "', '" + relay + "', 'V')";
        for (int d = 0; d < 5; d++)
          disks += std::string(r == 1 && m == 0 && d == 0 ? "" : ",") + "('" + system + "', 'disk" +
                   std::to_string(d) + "', " + std::to_string((r * 7 + m * 3 + d) % 100) + ")";
      }
    }
    data += ";" + lists + ";" + disks + ";";
    std::string error;
    if (HubAdmin_Create(file.c_str(), kSchema, data.c_str(), true, &error) != 0) {
      fprintf(stderr, "bench: %s\n", error.c_str());
      abort();
    }
    FILE* broker = fopen((dir + "/broker").c_str(), "w");
    fprintf(broker, "BENCHTAV BENCHHUB %s\n", postgres ? file.c_str() : "hub.db");
    fclose(broker);
    setenv("ORVANE_BROKER", (dir + "/broker").c_str(), 1);
    // The lookup is done once, as the gateway does per hub.
    const char* server = nullptr;
    const char* address = nullptr;
    int count = 1;
    SqlHandle lookup{};
    if (Sql_LbLookup(0x40000000, "BENCHTAV", 0, 0, 0, 0, &server, &address, &count, &lookup) != 0 ||
        count != 1)
      abort();
    serverPath = std::string("NCS:{SOCKET=") + address + "} QX/DS:{SERVER=SRVR01 USER=KSH}";
    Sql_DestroyLbLookup(lookup);
  }
  ~Hub() {
    std::string command = "rm -rf '" + dir + "'";
    if (!pgDir.empty())
      command = std::string(ORVANE_SOURCE_DIR) + "/scripts/pg-instance stop '" + pgDir + "' >/dev/null; rm -rf '" +
                pgDir + "'; " + command;
    if (system(command.c_str()) != 0) fprintf(stderr, "bench: cannot remove %s\n", dir.c_str());
  }

  // The server's URI followed by '?' or '&', ready for one more parameter.
  std::string PgUri() {
    std::string uri;
    const char* given = getenv("ORVANE_TEST_PG_URI");
    if (given && *given) {
      uri = given;
    } else {
      char pattern[] = "/tmp/orvane-bench-pg-XXXXXX";
      if (!mkdtemp(pattern)) abort();
      pgDir = pattern;
      std::string command = std::string(ORVANE_SOURCE_DIR) + "/scripts/pg-instance start '" + pgDir + "'";
      FILE* out = popen(command.c_str(), "r");
      char line[1024] = "";
      if (!out || !fgets(line, sizeof line, out)) abort();
      pclose(out);
      uri = line;
      while (!uri.empty() && uri.back() == '\n') uri.pop_back();
    }
    return uri + (uri.find('?') == std::string::npos ? "?" : "&");
  }
};

Hub& TheHub() {
  static Hub hub(false);
  return hub;
}

Hub& ThePgHub() {
  static Hub hub(true);
  return hub;
}

// One query through the client library on an open path; returns the rows read.
long ClientQuery(SqlHandle path, const char* sql = kHubQuery) {
  SqlHandle stmt{}, request{}, cursor{};
  long rows = 0;
  if (Sql_PrepareStatement(path, sql, &stmt) != 0) abort();
  if (Sql_CreateRequest(path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0) != 0) abort();
  sqlda* out = nullptr;
  Sql_GetOutputSQLDA(cursor, &out);
  if (Sql_OpenRequest(request, nullptr) != 0) abort();
  while (Sql_Fetch(cursor, out) == 0) {
    benchmark::DoNotOptimize(Sql_Var(out, 0)->sqldata[0]);
    rows++;
  }
  Sql_CloseRequest(request);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);
  return rows;
}

void BM_ClientPath(benchmark::State& state) {
  SqlHandle path{};
  if (Sql_CreatePath(TheHub().serverPath.c_str(), nullptr, &path) != 0) abort();
  long rows = 0;
  for (auto _ : state) rows = ClientQuery(path);
  if (rows != 1000) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
  Sql_DestroyPath(path);
}

void BM_ClientPathPostgres(benchmark::State& state) {
  SqlHandle path{};
  if (Sql_CreatePath(ThePgHub().serverPath.c_str(), nullptr, &path) != 0) abort();
  long rows = 0;
  for (auto _ : state) rows = ClientQuery(path);
  if (rows != 1000) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
  Sql_DestroyPath(path);
}

void TargetPath(benchmark::State& state, Hub& hub) {
  SqlHandle path{};
  if (Sql_CreatePath(hub.serverPath.c_str(), nullptr, &path) != 0) abort();
  long rows = 0;
  for (auto _ : state) rows = ClientQuery(path, kTargetQuery);
  if (rows != kTargetRows) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
  Sql_DestroyPath(path);
}

void BM_ClientPathTarget(benchmark::State& state) { TargetPath(state, TheHub()); }
void BM_ClientPathTargetPostgres(benchmark::State& state) { TargetPath(state, ThePgHub()); }

void BM_ClientPathWithOwnPath(benchmark::State& state) {
  long rows = 0;
  for (auto _ : state) {
    SqlHandle path{};
    if (Sql_CreatePath(TheHub().serverPath.c_str(), nullptr, &path) != 0) abort();
    rows = ClientQuery(path);
    Sql_DestroyPath(path);
  }
  if (rows != 1000) state.SkipWithError("wrong row count");
}

// Prepares, binds and steps the query on db, reading every column; returns the rows.
long RunDirectQuery(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kDirectQuery, -1, &stmt, nullptr) != SQLITE_OK) abort();
  sqlite3_bind_text(stmt, 1, "web01.lnx", -1, SQLITE_STATIC);
  long rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < 8; c++) {
      if (c >= 2 && c <= 6) benchmark::DoNotOptimize(sqlite3_column_int(stmt, c));
      else benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
    }
    rows++;
  }
  sqlite3_finalize(stmt);
  return rows;
}

sqlite3* OpenDirect() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(TheHub().file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) abort();
  return db;
}

void BM_DirectSqlite(benchmark::State& state) {
  sqlite3* db = OpenDirect();
  long rows = 0;
  for (auto _ : state) rows = RunDirectQuery(db);
  if (rows != 1000) state.SkipWithError("wrong row count");
  sqlite3_close_v2(db);
}

// The direct query on a connection of its own each time, to compare with the own-path case.
void BM_DirectSqliteWithOpen(benchmark::State& state) {
  long rows = 0;
  for (auto _ : state) {
    sqlite3* db = OpenDirect();
    rows = RunDirectQuery(db);
    sqlite3_close_v2(db);
  }
  if (rows != 1000) state.SkipWithError("wrong row count");
}

// The query with libpq on one connection: parsed, bound and run in one round trip, every
// column read as the client path reads it.
void BM_DirectPostgres(benchmark::State& state) {
  std::string uri = ThePgHub().file;
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) abort();
  long rows = 0;
  const char* values[] = {"web01.lnx"};
  for (auto _ : state) {
    PGresult* res = PQexecParams(conn, kDirectPgQuery, 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) abort();
    rows = PQntuples(res);
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < 8; c++) {
        if (c >= 2 && c <= 6) benchmark::DoNotOptimize(atoi(PQgetvalue(res, r, c)));
        else benchmark::DoNotOptimize(PQgetvalue(res, r, c));
      }
    PQclear(res);
  }
  if (rows != 1000) state.SkipWithError("wrong row count");
  PQfinish(conn);
}

BENCHMARK(BM_DirectSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectSqliteWithOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientPathWithOwnPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectPostgres)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientPathPostgres)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientPathTarget)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientPathTargetPostgres)->Unit(benchmark::kMicrosecond);

// Console output plus the ratio of the client path to the direct query.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double direct = Time("BM_DirectSqlite");
    double client = Time("BM_ClientPath");
    if (direct > 0 && client > 0)
      printf("client path / direct SQLite = %.2f (goal: at most 1.30)\n", client / direct);
    double directPg = Time("BM_DirectPostgres");
    double clientPg = Time("BM_ClientPathPostgres");
    if (directPg > 0 && clientPg > 0)
      printf("client path / direct PostgreSQL = %.2f (goal: at most 1.30)\n", clientPg / directPg);
    double directOpen = Time("BM_DirectSqliteWithOpen");
    double clientOpen = Time("BM_ClientPathWithOwnPath");
    if (directOpen > 0 && clientOpen > 0)
      printf("with a connection per query: client / direct = %.2f\n", clientOpen / directOpen);
  }

 private:
  // The median of repeated runs (--benchmark_repetitions) when there is one: the machine may
  // be busy with other work.
  double Time(const std::string& name) {
    auto median = times_.find(name + "_median");
    return median != times_.end() ? median->second : times_[name];
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheHub();
  ThePgHub();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
