// Benchmarks of the listsit conversation's reply processing: a plain listing of N situations,
// and the status step of a -m listing with N situations and N status rows (which must grow
// linearly with N). Host operations are the module's defaults, except authorisation.
#include <benchmark/benchmark.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "command/kuilistsit.h"

extern "C" int Cli_GetUserAuthorization(void) { return 1; }

namespace {

std::string rows(const std::vector<std::string>& columns, int n,
                 const std::function<std::string(int row, size_t column)>& value) {
  std::string xml = "<DATA>";
  for (int r = 0; r < n; ++r) {
    xml += "<ROW>";
    for (size_t c = 0; c < columns.size(); ++c)
      xml += "<" + columns[c] + ">" + value(r, c) + "</" + columns[c] + ">";
    xml += "</ROW>";
  }
  return xml + "</DATA>";
}

struct Call {
  char buffer[LISTSIT_SQL_TEXT_SIZE];
  int run(std::vector<char*>& argv, const std::string& reply, int continuation) {
    char* sqlText = buffer;
    char done = 'N', query = 'N';
    return listsit(static_cast<int>(argv.size()), argv.data(), &sqlText, reply.c_str(), 0,
                   &continuation, &done, &query);
  }
};

void BM_PlainListing(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string reply = rows({"AFFINITIES", "SITNAME"}, n, [](int r, size_t c) {
    return c == 0 ? std::string("0000000000000000000000000000000000000000000")
                  : "Situation_" + std::to_string(r);
  });
  std::vector<char*> argv;
  Call call;
  for (auto _ : state) {
    call.run(argv, "", 0);
    call.run(argv, reply, 1);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_PlainListing)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_SystemStatus(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string node =
      "<DATA><ROW><NODE>SYS</NODE><THRUNODE>TEMS</THRUNODE><NODETYPE></NODETYPE>"
      "<AFFINITIES></AFFINITIES></ROW></DATA>";
  std::string objects =
      rows({"OBJNAME"}, n, [](int r, size_t) { return "Situation_" + std::to_string(r); });
  // Status rows in reverse order: every match lies far from its situation.
  std::string status = rows({"SITNAME", "DELTASTAT"}, n, [n](int r, size_t c) {
    return c == 0 ? "Situation_" + std::to_string(n - 1 - r) : std::string("Y");
  });
  char m[] = "-m", sys[] = "SYS";
  std::vector<char*> argv = {m, sys};
  Call call;
  for (auto _ : state) {
    state.PauseTiming();
    call.run(argv, "", 0);
    call.run(argv, node, 1);
    call.run(argv, objects, 1);
    state.ResumeTiming();
    call.run(argv, status, 1);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_SystemStatus)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
