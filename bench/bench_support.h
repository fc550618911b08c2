// bench_support: what the engine benchmarks share: a file read whole and an exchange whose
// answer stays in its response buffer, so that a benchmark measures the engine, not a socket.
#ifndef ORVANE_BENCH_BENCH_SUPPORT_H
#define ORVANE_BENCH_BENCH_SUPPORT_H

#include <fstream>
#include <sstream>
#include <string>

#include "protocol/kshhttp.h"

namespace bench {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// An exchange whose body stays in its response buffer, from one client address.
class BenchExchange : public WSQL_HttpServer {
 public:
  BenchExchange() { setBuffer(0); }
  const char* getRequestMethod() override { return "POST"; }
  const char* getQueryString() override { return ""; }
  const char* getPathInfo() override { return "/bench"; }
  const char* getPathTranslated() override { return "/bench"; }
  const char* getRequestClient() override { return "127.0.0.1:1"; }
  int writeHeaders(HttpStatus, HttpMediaType, unsigned, unsigned, HttpSendHeader*) override { return 0; }
  int writeClient(const void*, unsigned long*) override { return 0; }
  int readClient(void** data, unsigned long* length) override {
    *data = nullptr;
    *length = 0;
    return 1;
  }
  int writeClientUTF8(const void*, unsigned long*) override { return 0; }
};

}  // namespace bench

#endif
