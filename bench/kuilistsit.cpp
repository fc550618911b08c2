// Benchmarks of the listsit conversation's reply processing: a plain listing of N situations,
// the status step of a -m listing with N situations and N status rows (which must grow
// linearly with N), and orvane-cli's writing of N reply values. Host operations are the
// module's defaults, except authorisation.
#include <benchmark/benchmark.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "command/kuilistsit.h"
#include "hosts/cli/clixml.h"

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

// The host's writing of the values of N rows of two columns: plain names, and names with
// markup and blanks that take references.
void BM_ReplyValues(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> values;
  for (int r = 0; r < n; ++r) {
    values.push_back("0000000000000000000000000000000000000000000");
    values.push_back(r % 8 ? "Situation_Name_" + std::to_string(r)
                           : "Disk & <Space>  " + std::to_string(r) + " \t");
  }
  size_t room = 0, bytes = 0;
  for (const std::string& v : values) {
    room += Cli_ElementRoom(10, v.size());
    bytes += v.size();
  }
  std::string out(room, '\0');
  for (auto _ : state) {
    char* w = &out[0];
    for (size_t i = 0; i < values.size(); ++i) {
      const char* name = i % 2 ? "SITNAME" : "AFFINITIES";
      w = Cli_WriteElement(w, name, strlen(name), values[i].data(), values[i].size());
    }
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReplyValues)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
