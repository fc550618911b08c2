// Fuzz target of the hub list file (kshxhubs.xml): its reading into hubs at start
// (WSQL_process_hub_file, with the Access user lists) and its line-by-line rewrite by the
// removal of numbered hubs (WSQL_Remove_Hubs, the delhub action's list "#2#3").
//
// Input: the hub list file; a first line that begins with '#' is the removal list instead
// (without one, "#1"). Checked besides crashes and sanitizer reports: every hub read has a
// TAV name and an alias; a removal answers 0, keeps the old file as its backup byte for byte
// and never makes the file longer; the rewritten file is read again like the original.
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-hubfile. libFuzzer build by hand: as xml_fuzz.cpp says, target hubfile_fuzz:
//   build-fuzz/tests/fuzz/hubfile_fuzz -max_total_time=600 -max_len=4096 /tmp/hubfile-corpus tests/fuzz/corpus-hubfile
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/kshlst.h"
#include "core/kshutil.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"
#include "runtime/kshssrv.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kName = "hubfile_fuzz";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fuzzsupport::fail(kName, what, detail);
}

struct Folder {
  std::string path;
  ~Folder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

Folder* folder = nullptr;

// Reads `text` as the hub list file; checks and frees the hubs. The number of hubs read.
unsigned readHubs(const std::string& text) {
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (file == nullptr) {
    if (text.empty()) return 0;  // fmemopen refuses an empty buffer
    fail("cannot open the text as a stream", "");
  }
  WSQL_Anchor anchor{};
  LinkedList* list = WSQL_process_hub_file(&anchor, file);
  fclose(file);
  if (list == nullptr) return 0;
  unsigned count = 0;
  while (WSQL_Hub* hub = static_cast<WSQL_Hub*>(list->RemoveFirst())) {
    count++;
    if (hub->getTAVName() == nullptr || hub->getTAVName()[0] == '\0' ||
        hub->getAliasName() == nullptr || hub->getAliasName()[0] == '\0') {
      fail("a hub without a TAV name or alias", text);
    }
    if (WSQL_CaseCompare(hub->getAliasName(), "soap") == 0 &&
        (anchor.flags & ANCHOR_LOCAL_LISTED) == 0) {
      fail("the alias soap does not mark the local hub listed", text);
    }
    delete hub;
  }
  delete list;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
  static Folder f;
  f.path = fuzzsupport::scratchFolder(kName, "hubfile-fuzz");
  unsetenv("KSH_HUB_FILE");
  setenv("KSH_DIRECTORY", f.path.c_str(), 1);
  if (WSQL_InitFileDirectory() != 0) fail("no file directory", f.path);
  folder = &f;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string removal = "#1";
  if (!input.empty() && input[0] == '#') {
    size_t newline = input.find('\n');
    removal = input.substr(0, newline).c_str();
    input = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  }
  readHubs(input);

  std::string file = folder->path + "/kshxhubs.xml";
  fuzzsupport::writeFile(file, input);
  int rc = WSQL_Remove_Hubs(removal.c_str());
  if (rc != 0) fail("a removal fails", removal + "\n" + input);
  std::string rewritten = fuzzsupport::readFile(file);
  if (fuzzsupport::readFile(folder->path + "/_kshxhubs.xml~") != input) {
    fail("the backup is not the old file", removal + "\n" + input);
  }
  if (rewritten.size() > input.size()) fail("a removal made the file longer", removal + "\n" + input);
  readHubs(rewritten);
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{kName, std::string("<>/#\n\0", 6), 1024, 1};
  return corpusdriver::main(argc, argv, options);
}
#endif
