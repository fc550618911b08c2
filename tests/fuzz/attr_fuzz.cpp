// Fuzz target of the attribute-file parser: each input is written to an attribute file and
// read by WSQL_AttrParser into a catalog of its own. Any file must be read without a crash or
// leak, every item ends with a documented status, the catalog's dump (which reads every text
// it holds) runs clean, and a second reading of the same file adds no table.
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-attr. libFuzzer build by hand: as xml_fuzz.cpp says, target attr_fuzz:
//   build-fuzz/tests/fuzz/attr_fuzz -max_total_time=600 -max_len=8192 /tmp/attr-corpus tests/fuzz/corpus-attr
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "catalog/kshatrp.h"
#include "catalog/kshcat.h"
#include "catalog/kshtab.h"
#include "core/kshstatus.h"
#include "platform/trace/trace.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "attr_fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

std::string folder;

// The parser with its completed items observed: an item ends with one of the documented
// statuses and never takes a table out of the catalog.
class WatchingParser : public WSQL_AttrParser {
 public:
  explicit WatchingParser(WSQL_Catalog* c) : WSQL_AttrParser(c), catalog(c) {}
  int doPending() override {
    unsigned long before = catalog->Count();
    int rc = WSQL_AttrParser::doPending();
    if (rc != 0 && rc != KSH_NOT_FOUND && rc != KSH_NO_ROOM && rc != 4 && rc != KSH_BAD_INPUT &&
        rc != KSH_NO_ELEMENT) {
      fail("unexpected item status", std::to_string(rc));
    }
    if (catalog->Count() < before) fail("an item removed a table", "");
    return rc;
  }

  WSQL_Catalog* catalog;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  char pattern[] = "/tmp/orvane-attr-fuzz-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) fail("cannot make a scratch folder", "");
  folder = made;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  // The catalog dump is written (and so every text read) but thrown away; the parser's own
  // error lines go with it unless a trace setting asks for them.
  if (getenv("ORVANE_TRACE") == nullptr) {
    Trace_SetFile("/dev/null");
    Trace_Configure("none,kshcat=dump,kshtab=dump,kshcol=dump");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string path = folder + "/fuzz.atr";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write the attribute file", path);
  if (size > 0 && fwrite(data, 1, size, f) != size) fail("short write", path);
  fclose(f);

  WSQL_Catalog catalog;
  WatchingParser parser(&catalog);
  int rc = parser.parseFile(folder.c_str(), "fuzz.atr");
  if (rc != 0) fail("a readable file does not parse", std::to_string(rc));
  catalog.Dump(1);
  // A second reading adds nothing new: every table is there already, and its columns again.
  WatchingParser again(&catalog);
  unsigned long tables = catalog.Count();
  again.parseDir(folder.c_str());
  if (catalog.Count() != tables) fail("a second reading adds tables", "");
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{"attr_fuzz", std::string(" .\n\r\t0;\0\xff", 9), 1300, 1};
  return corpusdriver::main(argc, argv, options);
}
#endif
