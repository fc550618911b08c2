// Fuzz target of the request files: QX_Export, QX_EMail, QX_Redirect and QX_Execute bodies
// with their "request" sub-requests (QX_Get, attach, insert, execute, QX_Redirect), common
// parameters (prefix, suffix, stylesheet) and the stored requests, prefix, suffix, attach and
// style-sheet files they name, all run through the SOAP entry on two scratch hubs made from
// data/hub (aliases "soap" and "east", as the sample request files of data/HTML expect).
//
// Input: the posted body, then any number of files for the file directory, each begun by a
// line "==> NAME <==" (NAME: letters, digits, '.', '_' and '-', not beginning with '.'). The
// files are written before the body runs; afterwards the file directory is put back as it
// was (files a request exported removed, the sample files restored). A request may never write
// outside the file directory: a folder beside it, reachable from inside through a symbolic
// link, must stay as it is, and so must the scratch folder's own entries. Every request must
// answer with an envelope or a fault (an error recorded for every failure), and leave no
// request of the engine active. An answer that nothing copies raw text into (no files, no
// prefix, suffix, attach, style sheet or stored request) must be well-formed XML (Expat) and
// parse into the gateway's own model. A body that
// reads only (a QX_Get or a request file of them, nothing that writes, persists or depends on
// the time) is also stored as a file and run with QX_Execute: the answer must be the same.
//
// Nothing leaves the machine: KSH_ROUTE_ALLOW and ORVANE_MAIL_ALLOW are unset (no endpoint,
// no receiver), and the relay is aimed at a closed local port all the same. Sub-requests may
// write to the hubs (insert and delete actions, stored status methods); the hubs are kept for
// the whole run, since the gateway holds their paths open. Persistent requests left behind
// are swept every kSweepEvery inputs, the warehouse removed when it passes kWarehouseMax.
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-reqfile. libFuzzer build by hand: as xml_fuzz.cpp says, target reqfile_fuzz:
//   build-fuzz/tests/fuzz/reqfile_fuzz -max_total_time=600 -max_len=16384 -dict=tests/fuzz/reqfile.dict
//         /tmp/reqfile-corpus tests/fuzz/corpus-reqfile        (one command line)
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/kshcat.h"
#include "core/kshxmlxp.h"
#include "engine/kshreq.h"
#include "gateway/kshsoap.h"
#include "hub/kshanchor.h"
#include "hub/kshhub.h"
#include "platform/trace/trace.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "reqfile_fuzz";
constexpr unsigned kSweepEvery = 100;
constexpr uintmax_t kWarehouseMax = 64u << 20;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fuzzsupport::fail(kName, what, detail);
}

// The sample request files the corpus refers to, copied into the file directory.
const char* const kSampleFiles[] = {"stored-cpu.xml",  "chain-outer.xml",  "chain-inner.xml",
                                    "report-hubs.xml", "report-head.txt",  "report-tail.txt",
                                    "report-cpu.xsl",  "export-daily.xml", "mail-raised.xml",
                                    "kshxhubs.xml",    nullptr};
const char kOutsideText[] = "outside the file directory\n";
const char kStoredName[] = "fuzz-stored.xml";
const char kExecuteBody[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<QX_Execute><filename>fuzz-stored.xml</filename></QX_Execute></SOAP-ENV:Body></SOAP-ENV:Envelope>";

struct Gateway {
  std::string folder;
  std::string html;
  std::string outside;
  std::map<std::string, std::string> files;  // the file directory as it must be after a run
  std::set<std::string> topLevel;            // what the scratch folder may hold
  WSQL_Hub* hub = nullptr;  // never deleted: see query_fuzz.cpp (paths end with the process)
  unsigned runs = 0;

  ~Gateway() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

Gateway* gateway = nullptr;

void setUp() {
  static Gateway g;
  g.folder = fuzzsupport::scratchFolder(kName, "reqfile-fuzz");
  g.html = g.folder + "/HTML";
  g.outside = g.folder + "/outside";
  setenv("ORVANE_BROKER", (g.folder + "/broker").c_str(), 1);
  setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
  setenv("KSH_DIRECTORY", g.html.c_str(), 1);
  setenv("ORVANE_WAREHOUSE", (g.folder + "/warehouse.db").c_str(), 1);
  setenv("ORVANE_SMTP_HOST", "127.0.0.1", 1);
  setenv("ORVANE_SMTP_PORT", "9", 1);
  setenv("ORVANE_SOAP_CONNECT_TIMEOUT", "1", 1);
  setenv("ORVANE_SOAP_TIMEOUT", "1", 1);
  for (const char* name : {"KSH_ROUTE_ALLOW", "ORVANE_MAIL_ALLOW", "KSH_HUB_FILE", "KSH_AUDIT_FILE",
                           "ORVANE_SQL_USER", "ORVANE_SQL_PASSWORD", "ORVANE_SMTP_USER"}) {
    unsetenv(name);
  }
  mkdir(g.html.c_str(), 0700);
  mkdir(g.outside.c_str(), 0700);
  fuzzsupport::writeFile(g.outside + "/secret.txt", kOutsideText);
  if (symlink("../outside", (g.html + "/linkout").c_str()) != 0) fail("cannot link outside", g.html);
  for (const char* const* f = kSampleFiles; *f != nullptr; ++f) {
    std::string text = fuzzsupport::readFile(std::string(ORVANE_SOURCE_DIR "/data/HTML/") + *f);
    if (text.empty()) fail("a sample file is missing", *f);
    g.files[*f] = text;
    fuzzsupport::writeFile(g.html + "/" + *f, text);
  }
  fuzzsupport::createSampleHub(kName, g.folder + "/sample.db");
  fuzzsupport::createSampleHub(kName, g.folder + "/east.db");
  fuzzsupport::writeFile(g.folder + "/broker",
                         "ORVFILE HUB_ORVANE sample.db\nORVFILEE RELAY_EAST east.db\n");
  // The hub files with their journals, the broker, the warehouse with its journals and the
  // record files of warehouse exports (written to the current directory).
  for (const char* base : {"sample.db", "east.db", "warehouse.db"}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      g.topLevel.insert(std::string(base) + suffix);
    }
  }
  for (const char* name : {"HTML", "outside", "broker", "kshsnap", "kshsnap.hdr"}) {
    g.topLevel.insert(name);
  }
  if (WSQL_InitFileDirectory() != 0) fail("no file directory", g.html);
  if (WSQL_GetCatalog() == nullptr) fail("no catalog", "");
  if (WSQL_Request::initialize() != 0) fail("the request engine does not start", "");
  g.hub = new WSQL_Hub("ORVFILE", "soap", "soap", nullptr);
  if (WSQL_HubListAppend(g.hub) != 0 ||
      WSQL_HubListAppend(new WSQL_Hub("ORVFILEE", "east", "east", nullptr)) != 0) {
    fail("cannot list the hubs", "");
  }
  gateway = &g;
}

bool fileNameOk(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits the input into the body and the files that follow it.
std::string split(const std::string& input, std::vector<std::pair<std::string, std::string>>* files) {
  static const std::string kOpen = "==> ";
  static const std::string kClose = " <==";
  std::string body;
  std::string* into = &body;
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    size_t next = end == std::string::npos ? input.size() : end + 1;
    std::string line = input.substr(at, (end == std::string::npos ? input.size() : end) - at);
    if (line.size() > kOpen.size() + kClose.size() && line.compare(0, kOpen.size(), kOpen) == 0 &&
        line.compare(line.size() - kClose.size(), kClose.size(), kClose) == 0) {
      std::string name = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
      if (fileNameOk(name)) {
        files->emplace_back(name, std::string());
        into = &files->back().second;
        at = next;
        continue;
      }
    }
    into->append(input, at, next - at);
    at = next;
  }
  return body;
}

// True when running `body` twice gives the same answer: a request that changes no hub data,
// no persistent request, no export (its name may hold the time), nothing the execute depth
// bounds, and no NUL (a stored request is read up to its first one).
bool readOnly(const std::string& body) {
  if (body.find('\0') != std::string::npos || body.find("QX_Get") == std::string::npos) return false;
  for (const char* word : {"action", "persist", "handle", "xecute", "QX_SQL", "sql", "Alert",
                           "Reset", "Acknowledge", "Resurface", "ctivate", "Thresholds", "WTO",
                           "Action", "Export"}) {
    if (body.find(word) != std::string::npos) return false;
  }
  return true;
}

// Posts `body` to the hub "soap" as the POST reader does; the answer written. Checks what
// every answer must meet.
std::string post(std::string body) {
  // The record files of warehouse exports go to the current directory: the scratch folder
  // while the request runs (libFuzzer's own paths may be relative to the caller's).
  int caller = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (caller < 0 || chdir(gateway->folder.c_str()) != 0) fail("cannot enter the scratch folder", "");
  fuzzsupport::MemoryExchange exchange("POST", "", "/soap/", "127.0.0.1:5000");
  WSQL_Request_t desc{};
  const char* action = nullptr;
  unsigned long length = body.size();
  int rc = WSQL_StartSoapRequest(&exchange, gateway->hub, &body[0], &length, &desc, &action);
  if (rc != 0 && exchange.getErrorMessage() == nullptr) {
    fail("a failed request records no error", std::to_string(rc) + "\n" + body);
  }
  exchange.WriteSoapResponse();
  if (fchdir(caller) != 0) fail("cannot return to the caller's folder", "");
  close(caller);
  if (exchange.body.compare(0, 5, "<?xml") != 0 &&
      exchange.body.compare(0, 18, "<SOAP-ENV:Envelope") != 0) {
    fail("the answer is no SOAP envelope", exchange.body.substr(0, 200));
  }
  if (WSQL_Request::countWithState(REQSTATE_ACTIVE) != 0) {
    fail("a request is still active after its exchange", body);
  }
  return exchange.body;
}

// Puts the file directory back and checks that nothing beside it changed.
void restore() {
  Gateway& g = *gateway;
  std::error_code ec;
  std::vector<fs::path> extra;
  for (const auto& entry : fs::directory_iterator(g.html, ec)) {
    std::string name = entry.path().filename().string();
    if (name == "linkout") {
      if (!entry.is_symlink()) fail("the link out of the file directory was replaced", name);
      continue;
    }
    if (g.files.count(name) == 0) extra.push_back(entry.path());
  }
  for (const fs::path& p : extra) fs::remove_all(p, ec);
  for (const auto& f : g.files) {
    std::string path = g.html + "/" + f.first;
    if (fuzzsupport::readFile(path) != f.second) {
      fs::remove_all(path, ec);
      fuzzsupport::writeFile(path, f.second);
    }
  }
  unsigned outsideEntries = 0;
  for (const auto& entry : fs::directory_iterator(g.outside, ec)) {
    outsideEntries++;
    if (entry.path().filename() != "secret.txt") {
      fail("a request wrote outside the file directory", entry.path().string());
    }
  }
  if (outsideEntries != 1 || fuzzsupport::readFile(g.outside + "/secret.txt") != kOutsideText) {
    fail("a request changed a file outside the file directory", g.outside);
  }
  for (const auto& entry : fs::directory_iterator(g.folder, ec)) {
    if (g.topLevel.count(entry.path().filename().string()) == 0) {
      fail("a request wrote beside the file directory", entry.path().string());
    }
  }
}

void housekeeping() {
  Gateway& g = *gateway;
  if (++g.runs % kSweepEvery != 0) return;
  // Persistent sub-requests are idle once their exchange ended: sweep them as expired.
  WSQL_Request::sweepExpired(time(nullptr) + 10 * 365 * 24 * 3600L);
  std::error_code ec;
  std::string warehouse = g.folder + "/warehouse.db";
  if (fs::exists(warehouse, ec) && fs::file_size(warehouse, ec) > kWarehouseMax) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(warehouse + suffix, ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Refused requests are the normal case: keep their error lines out unless asked for.
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
  setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> files;
  std::string body = split(input, &files);
  for (const auto& f : files) fuzzsupport::writeFile(gateway->html + "/" + f.first, f.second);

  std::string answer = post(body);
  if (files.empty() && !testsupport::CopiesRawText(body)) {
    fuzzsupport::requireWellFormed(kName, body, answer);
    KSH_XML parsed;
    if (parsed.parseMessage(answer.data(), static_cast<unsigned int>(answer.size())) != 0) {
      fail("an answer without raw text is not well-formed XML",
           body + "\n--- answer\n" + answer + "\n--- error\n" +
               (parsed.getParseError() != nullptr ? parsed.getParseError() : ""));
    }
  }
  if (files.empty() && readOnly(body)) {
    // A stored request answers as the same request posted.
    fuzzsupport::writeFile(gateway->html + "/" + kStoredName, body);
    std::string executed = post(kExecuteBody);
    if (executed != answer) {
      fail("a stored request answers otherwise than posted",
           body + "\n--- posted\n" + answer + "\n--- executed\n" + executed);
    }
  }
  restore();
  housekeeping();
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{kName, std::string("<>&/\"$\n\0", 8), 600, 7};
  return corpusdriver::main(argc, argv, options);
}
#endif
