// Cost of making many persistent requests: 50,000 persistent QX_Get requests under 500 user
// ids (100 each, KSH_MAX_PERSISTED's default) from the request record, the per-address and
// total limits switched off so that every one is kept, timed in blocks of 10,000: a claim that
// walked the registry slows with every request kept. Then, with the limits at their defaults,
// how many are kept and how long the refused rest take. Prints the times and the process's
// resident size; the last line is "persisted: 50000 in T s (first 20000 A s, next 30000 B s)".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "catalog/kshcat.h"
#include "engine/kshreq.h"
#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "bench/bench_support.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"

namespace {

constexpr int kRequests = 50000;
constexpr int kUsers = 500;
constexpr int kBlock = 10000;

using bench::BenchExchange;
using bench::readFile;

// Resident size of the process in MB.
long residentMb() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// One persistent request of user number `user`; true when it was kept.
bool persist(WSQL_Hub* hub, int user) {
  WSQL_Request_t d{};
  d.table = "Z9SRV.TNODELST";
  d.methods = METHOD_GET;
  d.reqType = REQTYPE_METHOD_SEEN;
  d.elements = ELEMENT_PERSIST;
  d.columns[0] = "NODE";
  d.columnCount = 1;
  char id[WSQL_ID_FIELD_LENGTH + 1];
  snprintf(id, sizeof id, "user%05d", user);
  WSQL_SetIdField(d.userid, id);
  WSQL_SetIdField(d.clientHost, "127.0.0.1");
  BenchExchange exchange;
  return WSQL_RunRequest(hub, &exchange, &d, "") == 0;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/orvane-bench-persist-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::string file = dir + "/sample.db";
  setenv("ORVANE_BROKER", (dir + "/broker").c_str(), 1);
  setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
  setenv("KSH_REQUEST_EXPIRY", "36000", 1);
  setenv("ORVANE_TRACE", "none", 1);  // the refusals below would each write a line
  std::string error;
  if (HubAdmin_Create(file.c_str(), readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql").c_str(),
                      readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql").c_str(), true, &error) != 0) {
    fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(dir + "/broker") << "BENCHTAV HUB_ORVANE sample.db\n";
  if (WSQL_GetCatalog() == nullptr) return 1;

  // Every request kept: 100 per user, no other limit.
  setenv("KSH_MAX_PERSISTED_PER_ADDRESS", "0", 1);
  setenv("KSH_MAX_PERSISTED_TOTAL", "0", 1);
  if (WSQL_Request::initialize() != 0) return 1;
  WSQL_Hub* hub = new WSQL_Hub("BENCHTAV", "bench", "bench", nullptr);
  printf("resident before: %ld MB\n", residentMb());
  auto start = std::chrono::steady_clock::now();
  auto block = start;
  double first = 0;
  int kept = 0;
  for (int i = 0; i < kRequests; i++) {
    if (persist(hub, i % kUsers)) kept++;
    if ((i + 1) % kBlock == 0) {
      printf("requests %5d-%5d: %.2f s, resident %ld MB\n", i + 1 - kBlock, i + 1, seconds(block),
             residentMb());
      fflush(stdout);
      block = std::chrono::steady_clock::now();
    }
    if (i + 1 == 20000) first = seconds(start);
  }
  double all = seconds(start);
  printf("kept %d of %d\n", kept, kRequests);
  WSQL_Request::sweepExpired(time(nullptr) + 100000);
  WSQL_Request::terminate();

  // The limits at their defaults.
  unsetenv("KSH_MAX_PERSISTED_PER_ADDRESS");
  unsetenv("KSH_MAX_PERSISTED_TOTAL");
  if (WSQL_Request::initialize() != 0) return 1;
  auto bounded = std::chrono::steady_clock::now();
  int keptBounded = 0;
  for (int i = 0; i < kRequests; i++) {
    if (persist(hub, i % kUsers)) keptBounded++;
  }
  printf("default limits: kept %d of %d in %.2f s, resident %ld MB\n", keptBounded, kRequests,
         seconds(bounded), residentMb());
  WSQL_Request::sweepExpired(time(nullptr) + 100000);
  WSQL_Request::terminate();
  delete hub;
  std::string command = "rm -rf '" + dir + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "bench: cannot remove %s\n", dir.c_str());
  printf("persisted: %d in %.1f s (first 20000 %.1f s, next 30000 %.1f s)\n", kRequests, all, first,
         all - first);
  return 0;
}
