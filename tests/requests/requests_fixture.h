// Shared fixture of the request-file tests: per test process a temporary folder with two
// embedded hubs (the sample hub under the alias "main", and a copy under "east" whose web01.lnx
// processor total is 55 instead of 98) in the hub list, the file directory HTML/, the catalog
// and the request engine; requests are posted through the SOAP entry on an in-memory exchange.
#ifndef ORVANE_TESTS_REQUESTS_FIXTURE_H
#define ORVANE_TESTS_REQUESTS_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "catalog/kshcat.h"
#include "engine/kshreq.h"
#include "gateway/kshsoap.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/sql/hubadmin.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"
#include "tests/support/checked_exchange.h"

namespace reqtest {

using testsupport::readFile;

using testsupport::writeFile;

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The process's folder; the settings are made before the first lookup, logon and catalog load.
inline const std::string& folder() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/orvane-reqtest-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string d = made != nullptr ? made : "/tmp/orvane-reqtest";
    setenv("ORVANE_BROKER", (d + "/broker").c_str(), 1);
    setenv("ORVANE_SQL_USER", "gateway", 1);
    setenv("ORVANE_SQL_PASSWORD", "gw-pass-1", 1);
    setenv("ORVANE_SQL_BUSY_TIMEOUT", "3000", 1);
    setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
    setenv("KSH_DIRECTORY", (d + "/HTML").c_str(), 1);
    setenv("ORVANE_WAREHOUSE", (d + "/warehouse.db").c_str(), 1);
    unsetenv("KSH_HUB_FILE");
    unsetenv("KSH_ROUTE_ALLOW");
    unsetenv("ORVANE_MAIL_ALLOW");
    mkdir((d + "/HTML").c_str(), 0700);
    mkdir((d + "/outside").c_str(), 0700);
    return d;
  }();
  return dir;
}

inline std::string html(const std::string& name) { return folder() + "/HTML/" + name; }

using testsupport::EnvGuard;

// A POST exchange in memory; the SOAP answer lands in `body`.
class SoapExchange : public testsupport::CheckedExchange {
 public:
  SoapExchange() : testsupport::CheckedExchange("POST", "", "/main/soap") {}

  bool isFault() const { return has("<SOAP-ENV:Fault>"); }
  std::string error() const { return message(); }
  // What the answer carries inside the success element (empty for a fault), without the line
  // by which an export names the file it wrote (see exportedFile).
  std::string content() const {
    size_t open = body.find("<SOAP-CHK:Success");
    if (open == std::string::npos) return std::string();
    open = body.find('>', open) + 1;
    size_t close = body.find("</SOAP-CHK:Success>", open);
    std::string inside = body.substr(open, close - open);
    size_t note = inside.rfind(kExportedNote);
    if (note != std::string::npos && inside.compare(inside.size() - 4, 4, "\"/>\n") == 0) {
      inside.erase(note);
    }
    return inside;
  }
  // The file an export's answer says it wrote, or "" when it names none.
  std::string exportedFile() const {
    size_t note = body.rfind(kExportedNote);
    if (note == std::string::npos) return std::string();
    note += sizeof kExportedNote - 1;
    return body.substr(note, body.find('"', note) - note);
  }
  static constexpr char kExportedNote[] = "<EXPORTED file=\"";

  int result = -1;
};

inline std::string envelope(const std::string& method) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" + method + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A QX_Get sub-request of web01.lnx's processor total on the hub `alias`.
inline std::string cpuGet(const std::string& alias) {
  return "<QX_Get><hub>" + alias + "</hub><table>OLNX.CPUUSE</table><target>web01.lnx</target>"
         "<column>ORIGINNODE</column><column>BUSYPCT</column><filter>CPU;EQ;-1</filter></QX_Get>";
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test of the program may have moved the file directory.
    setenv("KSH_DIRECTORY", (folder() + "/HTML").c_str(), 1);
    createHubs();
    // The warehouse export's record file and metafile go to the current directory.
    ASSERT_EQ(chdir(folder().c_str()), 0);
    ASSERT_EQ(WSQL_InitFileDirectory(), 0);
    ASSERT_NE(WSQL_GetCatalog(), nullptr);
    ASSERT_EQ(WSQL_Request::initialize(), 0);
    Trace_Configure("none");  // the refusals provoked here are expected
  }
  void TearDown() override {
    Trace_Configure("error");
    WSQL_Request::terminate();
  }

  static WSQL_Hub* mainHub() { return searchHubList("main"); }

  // Posts `body` to the main hub's service as the POST reader does.
  static std::unique_ptr<SoapExchange> post(const std::string& body) {
    std::unique_ptr<SoapExchange> x(new SoapExchange);
    x->rawText = testsupport::CopiesRawText(body);
    std::string text = body;
    unsigned long length = text.size();
    WSQL_Request_t desc{};
    const char* action = nullptr;
    x->result = WSQL_StartSoapRequest(x.get(), mainHub(), &text[0], &length, &desc, &action);
    x->WriteSoapResponse();
    return x;
  }

 private:
  static void createHubs() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string schema = readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql");
    std::string data = readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql");
    std::string error;
    for (const char* name : {"sample.db", "east.db"}) {
      std::string file = folder() + "/" + name;
      ASSERT_EQ(HubAdmin_Create(file.c_str(), schema.c_str(), data.c_str(), true, &error), 0)
          << error;
    }
    HubAdmin_Result result;
    std::string east = folder() + "/east.db";
    ASSERT_EQ(HubAdmin_Query(east.c_str(),
                             "UPDATE OLNX.CPUUSE SET BUSYPCT = 55 WHERE ORIGINNODE = \"web01.lnx\" "
                             "AND CPU = -1",
                             &result, &error),
              0)
        << error;
    writeFile(folder() + "/broker", "ORVREQ HUB_ORVANE sample.db\nORVREQE HUB_ORVANE east.db\n");
    ASSERT_EQ(WSQL_HubListAppend(new WSQL_Hub("ORVREQ", "main", "main", nullptr)), 0);
    ASSERT_EQ(WSQL_HubListAppend(new WSQL_Hub("ORVREQE", "east", "east", nullptr)), 0);
  }
};

// Removes the process's folder at the end (the hubs of the hub list live until then).
class FolderCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
  }
};

}  // namespace reqtest

#endif
