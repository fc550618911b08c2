// Fuzz target of the query strings and the GET actions: each input is a raw query string. It is
// split and decoded by core/kshcgi (every pair must point into the buffer, values only shrink
// when decoded), then handed to WSQL_ParseRequest over an in-memory exchange bound to a hub
// made from data/hub, so the action table, the query actions through the request engine, the
// login and the hub-list actions all see it. Every action must answer (headers written) or
// fail with a status, never crash or leak, and an XML answer must be well-formed (Expat) and
// parse into the gateway's own model.
//
// The query actions may write to the hub (insert, delete, update, client SQL); the hub is kept
// for the whole run, since the gateway holds its path open. addhub would start a listener: a
// query that names it anywhere runs from a client that is not an administration client, so
// the action is refused after its items are read. delhub rewrites the hub list file of the
// run's own file directory.
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-query. libFuzzer build by hand: as xml_fuzz.cpp says, target query_fuzz:
//   build-fuzz/tests/fuzz/query_fuzz -max_total_time=600 -max_len=4096 /tmp/query-corpus tests/fuzz/corpus-query
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/kshcgi.h"
#include "core/kshxmlxp.h"
#include "engine/kshreq.h"
#include "gateway/kshgact.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kTav = "ORVFUZZ";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fuzzsupport::fail("query_fuzz", what, detail);
}

using fuzzsupport::writeFile;

struct Gateway {
  std::string folder;
  // Never deleted: the destructor runs at exit, after the thread's own storage is gone, when
  // the SQL library can no longer close the hub's paths; the process ends with them.
  WSQL_Hub* hub = nullptr;

  ~Gateway() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

Gateway* gateway = nullptr;

void setUp() {
  static Gateway g;
  g.folder = fuzzsupport::scratchFolder("query_fuzz", "query-fuzz");
  setenv("ORVANE_BROKER", (g.folder + "/broker").c_str(), 1);
  setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
  setenv("KSH_DIRECTORY", (g.folder + "/HTML").c_str(), 1);
  setenv("KDH_PORT", "0", 1);
  unsetenv("KSH_HUB_FILE");
  unsetenv("KSH_ADMIN_CLIENTS");
  unsetenv("ORVANE_SQL_USER");
  unsetenv("ORVANE_SQL_PASSWORD");
  mkdir((g.folder + "/HTML").c_str(), 0700);
  writeFile(g.folder + "/HTML/hubs.htm", "<HTML><BODY>hubs</BODY></HTML>\n");
  writeFile(g.folder + "/HTML/kshxhubs.xml",
            "<ENTERPRISE>\n<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Alias>soap</Alias>\n</HUB>\n"
            "\n<HUB>\n<TAV_Name>RELAY_EAST</TAV_Name>\n<Alias>east</Alias>\n</HUB>\n"
            "</ENTERPRISE>\n");
  fuzzsupport::createSampleHub("query_fuzz", g.folder + "/hub.db");
  writeFile(g.folder + "/broker", std::string(kTav) + " HUB_ORVANE hub.db\n");
  if (WSQL_InitFileDirectory() != 0) fail("no file directory", g.folder);
  if (WSQL_Request::initialize() != 0) fail("the request engine does not start", "");
  g.hub = new WSQL_Hub(kTav, "orvfuzz", "orvfuzz", nullptr);
  gateway = &g;
}

// The split of kshcgi: at most maxPairs pairs, each pointer inside the buffer, each value no
// longer once decoded than it was in the raw text.
void checkSplit(const std::string& raw, int maxPairs) {
  std::string buffer = raw;
  char* base = &buffer[0];
  char* end = base + buffer.size();
  std::unique_ptr<char*[]> pairs(new char*[2 * static_cast<size_t>(maxPairs)]());
  int n = WSQL_ParseQueryString(base, pairs.get(), maxPairs);
  if (n < 0 || n > maxPairs) fail("pair count out of range", raw);
  for (int i = 0; i < 2 * n; i++) {
    char* p = pairs[i];
    if (p == nullptr || p < base || p > end) fail("a pair points outside the query", raw);
    if (strnlen(p, static_cast<size_t>(end - p) + 1) > static_cast<size_t>(end - p)) {
      fail("a pair is not terminated inside the query", raw);
    }
  }
  std::string copy = raw;
  WSQL_UnescapeURL(&copy[0]);
  if (strlen(copy.c_str()) > strlen(raw.c_str())) fail("unescaping made the text longer", raw);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
  setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string raw(reinterpret_cast<const char*>(data), size);
  checkSplit(raw, 1);
  checkSplit(raw, 64);
  std::string query = raw.c_str();  // the exchange hands out a C string
  std::string decoded = query;
  WSQL_UnescapeURL(&decoded[0]);
  bool adds = decoded.find("addhub") != std::string::npos || query.find("addhub") != std::string::npos;
  fuzzsupport::MemoryExchange exchange("GET", query, "/orvfuzz/hubs.htm",
                                       adds ? "192.0.2.7:5000" : "127.0.0.1:5000");
  int rc = WSQL_ParseRequest(&exchange, gateway->hub);
  // Every answer writes its headers, except the login action's refusal of missing items.
  if (rc == 0 && exchange.headerCalls == 0) fail("an action answered nothing", query);
  // An XML answer echoes the client's items: whatever they hold, it stays well-formed.
  if (exchange.media == HTTP_MEDIA_XML && !exchange.body.empty()) {
    fuzzsupport::requireWellFormed("query_fuzz", query, exchange.body);
    KSH_XML answer;
    if (answer.parseMessage(exchange.body.data(), static_cast<unsigned int>(exchange.body.size())) != 0) {
      fail("an XML answer does not parse", query + "\n--- answer\n" + exchange.body + "\n--- error\n" +
                                               (answer.getParseError() ? answer.getParseError() : ""));
    }
  }
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{"query_fuzz", std::string("&=%;+#\0\xff", 8), 256, 2};
  return corpusdriver::main(argc, argv, options);
}
#endif
