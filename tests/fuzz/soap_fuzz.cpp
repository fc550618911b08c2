// Fuzz target of the SOAP method grammar: any body must be parsed into a request descriptor or
// refused cleanly. A filled descriptor keeps its limits and every text in it is readable; a
// refused request has an error recorded on the exchange. A filled request then goes through
// the method setup the SOAP entry would give it (catalog from data/attrlib, no hub). A body
// that is XML is also parsed beforehand and handed over as a document, as sub-requests are:
// the result must be the same. The SOAP answer the exchange then writes (the fault of a
// refused request, which may quote the client's text, or the empty success) must be
// well-formed XML (Expat).
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-soap. libFuzzer build by hand: as xml_fuzz.cpp says, target soap_fuzz:
//   build-fuzz/tests/fuzz/soap_fuzz -max_total_time=600 -max_len=16384 /tmp/soap-corpus tests/fuzz/corpus-soap
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "catalog/kshcat.h"
#include "core/kshxmlxp.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "soap_fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

using FuzzExchange = fuzzsupport::MemoryExchange;

// Reads every byte of a text the descriptor points at (ASan reports a dangling one).
size_t touch(const char* text) {
  if (text == nullptr) return 0;
  size_t sum = 0;
  for (const char* p = text; *p != '\0'; ++p) sum += static_cast<unsigned char>(*p);
  return sum;
}

void checkDescriptor(const WSQL_Request_t& d) {
  if (d.parmaCount < 0 || d.parmaCount > WSQL_MAX_PARMA) fail("parma count out of range", "");
  if (d.filterCount < 0 || d.filterCount > WSQL_MAX_FILTERS) fail("filter count out of range", "");
  if (d.alertAttrCount < 0 || d.alertAttrCount > WSQL_MAX_ALERT_ATTRS) {
    fail("alert attribute count out of range", "");
  }
  if (d.columnCount > static_cast<uint32_t>(WSQL_MAX_COLUMNS)) fail("column count out of range", "");
  if (d.valueCount < 0 || d.valueCount > WSQL_MAX_COLUMNS) fail("value count out of range", "");
  volatile size_t sum = 0;
  for (int i = 0; i < d.parmaCount; i++) sum += touch(d.parma[i].name) + touch(d.parma[i].value);
  for (int i = 0; i < d.filterCount; i++) {
    sum += touch(d.filters[i].name) + touch(d.filters[i].oper) + touch(d.filters[i].value);
  }
  for (int i = 0; i < d.alertAttrCount; i++) {
    sum += touch(d.alertAttrs[i].name) + touch(d.alertAttrs[i].oper) + touch(d.alertAttrs[i].value);
  }
  for (uint32_t i = 0; i < d.columnCount; i++) sum += touch(d.columns[i]);
  for (int i = 0; i < d.valueCount; i++) sum += touch(d.values[i]);
  for (const char* t : {d.table, d.target, d.sql, d.thrunode, d.subSql, d.handle, d.hub,
                        d.sitName, d.expire}) {
    sum += touch(t);
  }
  char field[WSQL_ID_FIELD_LENGTH + 1];
  sum += touch(WSQL_GetIdField(d.userid, field)) + touch(WSQL_GetIdField(d.password, field));
  (void)sum;
}

// The completion the SOAP entry gives a parsed request, after the same presence checks.
void runSetup(FuzzExchange* x, WSQL_Request_t* d) {
  uint32_t method = WSQL_RequestMethod(d);
  if (method == METHOD_GET || method == (METHOD_GET | METHOD_ACTION)) {
    WSQL_SetupGetMethod(x, d);
    return;
  }
  bool named = (d->elements & ELEMENT_NAME) != 0;
  bool run = false;
  switch (method) {
    case METHOD_WTO:
      run = (d->elements & ELEMENT_DATA) != 0;
      break;
    case METHOD_ALERT:
      run = named && (d->elements & ELEMENT_SOURCE) != 0;
      break;
    case METHOD_ACKNOWLEDGE:
    case METHOD_RESET:
    case METHOD_RESURFACE:
      run = named;
      break;
    case METHOD_ACTIVATE:
    case METHOD_DEACTIVATE:
      run = named && (d->elements & ELEMENT_TYPE) != 0;
      break;
    case METHOD_THRESHOLDS:
      run = true;
      break;
    default:
      break;
  }
  if (!run) return;
  static char scratch[4096];
  int rc = WSQL_SetupMethodDefaults(x, nullptr, d, scratch, sizeof scratch, method);
  if (rc != 0 && x->getErrorMessage() == nullptr) {
    fail("a refused method setup records no error", std::to_string(rc));
  }
  if (rc == 0) checkDescriptor(*d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Malformed bodies are the normal case: keep their error lines out unless asked for.
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
  if (getenv("QX_ATTRLIB") == nullptr) setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
  if (WSQL_GetCatalog() == nullptr) fail("no catalog", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  auto document = std::make_unique<KSH_XML>();
  FuzzExchange exchange("POST", "", "/fuzz/soap", "127.0.0.1:5000");
  WSQL_Request_t d{};
  const char* action = nullptr;
  std::string body(reinterpret_cast<const char*>(data), size);
  unsigned long length = size;
  int rc = WSQL_ParseSoapRequest(&exchange, nullptr, body.c_str(), &length, &d, &action,
                                 document.get());
  if (rc != 0 && rc != 1 && rc != 6 && rc != 8) fail("unexpected status", std::to_string(rc));
  if (rc != 0 && exchange.getErrorMessage() == nullptr) {
    fail("a refused request records no error", std::to_string(rc));
  }
  checkDescriptor(d);
  volatile size_t sum = touch(action);
  (void)sum;
  if (rc == 0 && !WSQL_IsSubRequest(&d)) runSetup(&exchange, &d);
  exchange.WriteSoapResponse();
  fuzzsupport::requireWellFormed("soap_fuzz", body, exchange.body);

  // A sub-request's path: the document parsed beforehand and handed over without a body.
  auto parsed = std::make_unique<KSH_XML>();
  if (parsed->parseMessage(body.data(), static_cast<unsigned int>(body.size())) == 0) {
    FuzzExchange again("POST", "", "/fuzz/soap", "127.0.0.1:5000");
    WSQL_Request_t sub{};
    const char* subAction = nullptr;
    int subRc = WSQL_ParseSoapRequest(&again, nullptr, nullptr, nullptr, &sub, &subAction,
                                      parsed.get());
    if (subRc != rc) {
      fail("a parsed document and its body give different results",
           std::to_string(rc) + " " + std::to_string(subRc));
    }
    checkDescriptor(sub);
  }
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{"soap_fuzz", std::string("<>&/\"; .\0\xff", 10), 2048, 1};
  return corpusdriver::main(argc, argv, options);
}
#endif
