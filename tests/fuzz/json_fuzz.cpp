// Fuzz target of the JSON face's requests: an input's first line is a query string, read as a
// table read's items and as a listing's; the rest is a situation method's body, read for each
// method. Each reading must succeed (0) or refuse (400) with a client error recorded, and keep
// the descriptor within its limits. And the JSON writer and reader agree: any text escaped by
// WSQL_AppendJson and put in a body as "source" reads back (as itself when it is UTF-8), and
// what was read reads back the same once more.
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-json. libFuzzer build by hand: as xml_fuzz.cpp says, target json_fuzz.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/kshutil.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshjsonreq.h"
#include "protocol/kshprs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fuzzsupport::fail("json_fuzz", what, detail);
}

void checkOutcome(int rc, fuzzsupport::MemoryExchange* x, const std::string& input) {
  if (rc != 0 && rc != 400) fail("a reading gave another status than 0 or 400", input);
  if (rc == 400 && !x->isClientError()) fail("a refusal recorded no client error", input);
  if (rc == 0 && x->isRequestErrorSet()) fail("a reading that succeeded recorded an error", input);
}

void checkLimits(const WSQL_Request_t* d, const std::string& input) {
  if (d->columnCount > static_cast<uint32_t>(WSQL_MAX_COLUMNS) || d->filterCount < 0 ||
      d->filterCount > WSQL_MAX_FILTERS || d->parmaCount < 0 || d->parmaCount > WSQL_MAX_PARMA ||
      d->valueCount < 0 || d->valueCount > WSQL_MAX_COLUMNS || d->alertAttrCount < 0 ||
      d->alertAttrCount > WSQL_MAX_ALERT_ATTRS) {
    fail("a count passes its limit", input);
  }
  for (uint32_t i = 0; i < d->columnCount; i++) {
    if (d->columns[i] == nullptr) fail("a column without a name", input);
  }
  for (int i = 0; i < d->filterCount; i++) {
    if (d->filters[i].name == nullptr || d->filters[i].oper == nullptr ||
        d->filters[i].value == nullptr) {
      fail("a filter without its parts", input);
    }
  }
}

// `text` escaped with WSQL_AppendJson, sent as an alert's source and read back into *out.
bool readBack(const std::string& text, std::string* out) {
  std::string body = "{\"source\":";
  WSQL_AppendJson(&body, text.data(), text.size());
  body += "}";
  fuzzsupport::MemoryExchange x;
  WSQL_JsonRequest r;
  if (r.readStatusMethod(&x, "S", "alert", body.data(), body.size()) != 0) return false;
  const WSQL_Request_t* d = r.descriptor();
  for (int i = 0; i < d->valueCount; i++) {
    if (strcmp(d->columns[i], "ORIGINNODE") == 0) {
      *out = d->values[i];
      return true;
    }
  }
  fail("the source read back is not the request's ORIGINNODE", body);
}

const char* const kMethods[] = {"alert", "acknowledge", "reset", "resurface", "activate",
                                "deactivate"};
const char* const kItems[] = {"type", "system", "situation", nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string query = input.substr(0, newline);
  std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  query.resize(strlen(query.c_str()));  // a query string ends at its first NUL

  {
    fuzzsupport::MemoryExchange x("GET", query);
    WSQL_JsonRequest r;
    int rc = r.readTableQuery(&x, "OLNX.CPUUSE", false, query.c_str());
    checkOutcome(rc, &x, input);
    checkLimits(r.descriptor(), input);
    if (rc == 0 && (r.limit() < 1 || r.limit() > WSQL_JSON_MAX_LIMIT)) fail("a limit out of range", input);
  }
  {
    fuzzsupport::MemoryExchange x("GET", query);
    WSQL_JsonRequest r;
    checkOutcome(r.readItems(&x, query.c_str(), kItems), &x, input);
  }
  for (const char* method : kMethods) {
    fuzzsupport::MemoryExchange x;
    WSQL_JsonRequest r;
    int rc = r.readStatusMethod(&x, "Fuzz_Situation", method, body.data(), body.size());
    checkOutcome(rc, &x, input);
    checkLimits(r.descriptor(), input);
  }

  // Writer and reader agree on any text: what is read back is the text itself when it is
  // UTF-8 (each byte that is not written as U+FFFD), and reads back the same once more.
  std::string first;
  if (!readBack(body, &first)) {
    // A NUL is escaped as \u0000, which the reader refuses (descriptor texts end at a NUL).
    if (body.find('\0') == std::string::npos) fail("an escaped text does not read back", body);
    return 0;
  }
  std::string second;
  if (!readBack(first, &second) || second != first) fail("a text read back changes again", first);
  bool utf8 = true;
  for (size_t i = 0; i < body.size() && utf8;) {
    size_t n = WSQL_Utf8Sequence(reinterpret_cast<const unsigned char*>(body.data()) + i,
                                 body.size() - i);
    utf8 = n != 0;
    i += n;
  }
  if (utf8 && first != body) fail("a UTF-8 text does not read back as itself", body);
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{"json_fuzz", std::string("{}[]\":,\\u&=%\n\0\xff", 15), 256, 2};
  return corpusdriver::main(argc, argv, options);
}
#endif
