// Benchmark of concurrent queries on one hub path: eight threads each evaluate a slow query
// (a full scan with four patterns per row) at once, against the same query run eight times
// in a row. Prints the times and, as its last line, the speed-up of the eight threads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/hubadmin.h"
#include "platform/sql/sql.h"

namespace {

const int kThreads = 8;
const char kSlowQuery[] =
    "SELECT ORIGINNODE FROM ODEM.MANY WHERE TAG LIKE '%z%' OR TAG LIKE '%y%' OR "
    "ORIGINNODE LIKE '%z%' OR ORIGINNODE LIKE '%y%'";

// Runs the query through prepare, create, open and fetch; exits on a failure.
void RunQuery(SqlHandle path) {
  SqlHandle stmt{}, request{}, cursor{};
  int status = Sql_PrepareStatement(path, kSlowQuery, &stmt);
  if (status == 0) status = Sql_CreateRequest(path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0);
  if (status == 0) status = Sql_OpenRequest(request, nullptr);
  sqlda* out = nullptr;
  if (status == 0) Sql_GetOutputSQLDA(cursor, &out);
  while (status == 0) status = Sql_Fetch(cursor, out);
  if (status != SQL_END_OF_DATA) {
    fprintf(stderr, "hub_concurrency: query failed (%d): %s\n", status, Sql_GetLastError());
    exit(1);
  }
  Sql_CloseRequest(request);
  Sql_DropRequest(request);
  Sql_FreeStatement(stmt);
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  char dir[] = "/tmp/orvane-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    perror("hub_concurrency: mkdtemp");
    return 1;
  }
  const std::string file = std::string(dir) + "/many.db";
  std::string error;
  if (HubAdmin_Create(file.c_str(), "CREATE TABLE \"ODEM.MANY\" (ORIGINNODE CHAR(32), TAG CHAR(8));",
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
                      "INSERT INTO \"ODEM.MANY\" SELECT 'a' || (i % 7), printf('t%06d', i) FROM n;",
                      false, &error) != 0) {
    fprintf(stderr, "hub_concurrency: %s\n", error.c_str());
    return 1;
  }
  SqlHandle path{};
  if (Sql_CreatePath(("NCS:{SOCKET=" + file + "} QX/DS:{SERVER=SRVR01}").c_str(), nullptr, &path) != 0) {
    fprintf(stderr, "hub_concurrency: %s\n", Sql_GetLastError());
    return 1;
  }
  // Eight queries at once, timed; the first round warms the page caches of the readers.
  auto atOnce = [path] {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) threads.emplace_back([path] { RunQuery(path); });
    for (auto& t : threads) t.join();
    return Seconds(start);
  };
  atOnce();

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; i++) RunQuery(path);
  double serial = Seconds(start);
  double parallel = atOnce();

  Sql_DestroyPath(path);
  std::string command = std::string("rm -rf '") + dir + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "hub_concurrency: cannot remove %s\n", dir);
  printf("hub_concurrency: %d queries one after another %.3f s, %d threads at once %.3f s (%u cores)\n",
         kThreads, serial, kThreads, parallel, std::thread::hardware_concurrency());
  printf("hub_concurrency: speed-up %.2f with %d threads\n", serial / parallel, kThreads);
  return 0;
}
