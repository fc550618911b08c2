// Helpers of the method-setup tests: an in-memory exchange whose recorded fault the tests
// read, a request parsed by the real SOAP grammar (document and descriptor kept together), and
// the catalog of the sample attribute files.
#ifndef ORVANE_TESTS_INTAKE_SETUP_FIXTURE_H
#define ORVANE_TESTS_INTAKE_SETUP_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog/kshcat.h"
#include "core/kshxmlxp.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"
#include "tests/support/checked_exchange.h"

namespace setuptest {

// The catalog of the process is read from the sample attribute files (set before main, so
// before any test loads it).
inline const int kAttrlibSet = setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);

// An exchange without transport: the tests read its recorded error.
class Exchange : public testsupport::CheckedExchange {
 public:
  Exchange() : testsupport::CheckedExchange("POST", "", "/orvane/soap", "10.0.0.9:40112") {}
};

// A request body parsed by the SOAP grammar, with the client host the SOAP entry sets.
struct Parsed {
  explicit Parsed(const std::string& body, const char* clientHost = "10.0.0.9") {
    WSQL_SetIdField(d.clientHost, clientHost);
    unsigned long length = body.size();
    status = WSQL_ParseSoapRequest(&exchange, nullptr, body.c_str(), &length, &d, &action,
                                   &document);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  KSH_XML document;  // the descriptor points into it
  WSQL_Request_t d{};
  const char* action = nullptr;
  Exchange exchange;
  int status = 0;
};

// The column/value pairs of a descriptor, in order.
inline std::vector<std::pair<std::string, std::string>> Pairs(const WSQL_Request_t& d) {
  std::vector<std::pair<std::string, std::string>> out;
  for (uint32_t i = 0; i < d.columnCount; i++) {
    out.emplace_back(d.columns[i] != nullptr ? d.columns[i] : "(null)",
                     static_cast<int>(i) < d.valueCount && d.values[i] != nullptr ? d.values[i]
                                                                                  : "(null)");
  }
  return out;
}

// The catalog, loaded from the sample attribute files.
inline WSQL_Catalog* Catalog() {
  (void)kAttrlibSet;
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  EXPECT_NE(catalog, nullptr);
  EXPECT_NE(catalog->GetTable("OLNX.CPUUSE"), nullptr) << "the sample attribute files are not loaded";
  return catalog;
}

// Keeps the refusals the tests provoke out of the test output (error tracing is the default).
class QuietTrace {
 public:
  QuietTrace() { Trace_Configure("none"); }
  ~QuietTrace() { Trace_Configure("error"); }
  QuietTrace(const QuietTrace&) = delete;
  QuietTrace& operator=(const QuietTrace&) = delete;
};

}  // namespace setuptest

#endif
