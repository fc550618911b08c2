// Helpers shared by the fuzz targets: an HTTP exchange in memory, whole-file reading and
// writing, a scratch folder per process, a hub made from data/hub (schema and sample data, the
// write-ahead log folded in so that a plain copy is the whole hub), the abort that reports
// a broken property, and the check that an XML answer is well-formed (Expat's reading).
// Header only; each target includes it once.
#ifndef ORVANE_TESTS_FUZZ_SUPPORT_H
#define ORVANE_TESTS_FUZZ_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/sql/hubadmin.h"
#include "protocol/kshhttp.h"
#include "tests/support/files.h"
#include "tests/support/memory_exchange.h"
#include "tests/support/xml_check.h"

namespace fuzzsupport {

// Reports a broken property of target `target` and aborts (libFuzzer keeps the input).
[[noreturn]] inline void fail(const char* target, const char* what, const std::string& detail) {
  fprintf(stderr, "%s: %s\n%s\n", target, what, detail.c_str());
  abort();
}

// Aborts when `answer`, what the gateway's code answered to `input`, is not one well-formed
// XML document as Expat reads it.
inline void requireWellFormed(const char* target, const std::string& input,
                              const std::string& answer) {
  std::string error = testsupport::XmlFormError(answer);
  if (!error.empty()) {
    fail(target, "an XML answer is not well-formed",
         error + "\n--- input\n" + input + "\n--- answer\n" + answer);
  }
}

using testsupport::MemoryExchange;

using testsupport::readFile;

using testsupport::writeFile;

// A new folder /tmp/orvane-NAME-XXXXXX; aborts when none can be made.
inline std::string scratchFolder(const char* target, const char* name) {
  std::string pattern = std::string("/tmp/orvane-") + name + "-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) fail(target, "cannot make a scratch folder", pattern);
  return pattern;
}

// Creates the hub file `file` with data/hub's schema and sample data; aborts on failure.
inline void createSampleHub(const char* target, const std::string& file) {
  std::string schema = readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql");
  std::string data = readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql");
  if (schema.empty() || data.empty()) fail(target, "data/hub is not readable", ORVANE_SOURCE_DIR);
  std::string error;
  if (HubAdmin_Create(file.c_str(), schema.c_str(), data.c_str(), true, &error) != 0) {
    fail(target, "cannot create the hub", error);
  }
  // Fold the write-ahead log into the file, so that a plain copy is the whole hub.
  HubAdmin_Result ignored;
  HubAdmin_Query(file.c_str(), "SELECT NODE FROM Z9SRV.INODESTS", &ignored, &error);
}

}  // namespace fuzzsupport

#endif
