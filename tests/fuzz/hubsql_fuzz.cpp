// Fuzz target of the hub dialect: each input is one statement, prepared and run through the
// SQL client library (Sql_*) on a scratch hub made once per process from data/hub schema.sql
// and sample.sql. '?' markers get values from a small fixed set; every row is fetched. Any
// statement must run or fail with a status and a message, never crash or leak.
//
// Statements may write (the dialect has no transaction to roll back), so the scratch hub is
// replaced by a fresh copy of the pristine file every kRefreshEvery inputs: the path is closed,
// the copy made, and a new path opened.
//
// Default (g++) build: a standalone driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus-hubsql. libFuzzer build by hand: as xml_fuzz.cpp says, target hubsql_fuzz:
//   build-fuzz/tests/fuzz/hubsql_fuzz -max_total_time=600 -max_len=2048 -dict=tests/fuzz/hubsql.dict
//         /tmp/hubsql-corpus tests/fuzz/corpus-hubsql        (one command line; the dictionary
//         holds the dialect's keywords and the sample hub's table names)
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sql/hubadmin.h"
#include "platform/sql/sql.h"
#include "platform/trace/trace.h"
#include "tests/support/files.h"

namespace {

constexpr unsigned kRefreshEvery = 200;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "hubsql_fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

using testsupport::readFile;

struct ScratchHub {
  std::string folder;
  std::string pristine;  // made once, never written after
  std::string working;   // the file the statements run on
  std::string serverPath;
  SqlHandle path{};
  unsigned runs = 0;

  // Runs at exit, after the thread's own storage is gone, so it makes no Sql_* call: the
  // path ends with the process.
  ~ScratchHub() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }

  void refresh() {
    if (Sql_HandleValid(path)) Sql_DestroyPath(path);
    path = SqlHandle{};
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(working + suffix, ec);
    }
    if (!std::filesystem::copy_file(pristine, working, ec)) fail("cannot copy the hub", ec.message());
    int rc = Sql_CreatePath(serverPath.c_str(), nullptr, &path);
    if (rc != 0) fail("cannot open a path to the scratch hub", Sql_GetLastError());
  }
};

ScratchHub* hub = nullptr;

void setUp() {
  static ScratchHub scratch;
  char pattern[] = "/tmp/orvane-hubsql-fuzz-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) fail("cannot make a scratch folder", "");
  scratch.folder = made;
  scratch.pristine = scratch.folder + "/pristine.db";
  scratch.working = scratch.folder + "/hub.db";
  scratch.serverPath = "NCS:{SOCKET=" + scratch.working + "} QX/DS:{}";
  std::string schema = readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql");
  std::string data = readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql");
  if (schema.empty() || data.empty()) fail("data/hub is not readable", ORVANE_SOURCE_DIR);
  std::string error;
  if (HubAdmin_Create(scratch.pristine.c_str(), schema.c_str(), data.c_str(), true, &error) != 0) {
    fail("cannot create the scratch hub", error);
  }
  // Fold the write-ahead log into the file, so that a plain copy is the whole hub.
  HubAdmin_Result ignored;
  HubAdmin_Query(scratch.pristine.c_str(), "SELECT NODE FROM Z9SRV.INODESTS", &ignored, &error);
  scratch.refresh();
  hub = &scratch;
}

// Values for '?' markers, by input byte: texts of several shapes and integers.
void bind(sqlda* input, const uint8_t* data, size_t size) {
  static const char* const kTexts[] = {"web01.lnx", "", "*HUB", "x'y\"z", "HUB_ORVANE",
                                       "\xc3\xa9t\xc3\xa9", "%", "0123456789012345678901234567890123456789"};
  for (int i = 0; i < input->sqld && i < input->sqln; i++) {
    sqlvar* v = Sql_Var(input, i);
    uint8_t pick = size > 0 ? data[(static_cast<size_t>(i) * 7) % size] : 0;
    if (v->sqltype == SQL_TYPE_INTEGER || v->sqltype == SQL_TYPE_SMALLINT) {
      int32_t n = static_cast<int32_t>(pick) - 128;
      if (v->sqltype == SQL_TYPE_SMALLINT) {
        int16_t s = static_cast<int16_t>(n);
        memcpy(v->sqldata, &s, 2);
      } else {
        memcpy(v->sqldata, &n, 4);
      }
      continue;
    }
    const char* text = kTexts[pick % (sizeof kTexts / sizeof kTexts[0])];
    size_t n = strlen(text);
    if (n > static_cast<size_t>(v->sqlcapacity)) n = static_cast<size_t>(v->sqlcapacity);
    memcpy(v->sqldata, text, n);
    // A fixed-width entry keeps its blank padding up to the capacity.
    if (v->sqltype == SQL_TYPE_CHAR || v->sqltype == SQL_TYPE_NCHAR) {
      memset(v->sqldata + n, ' ', static_cast<size_t>(v->sqlcapacity) - n);
      v->sqllen = v->sqlcapacity;
    } else {
      v->sqllen = static_cast<int16_t>(n);
    }
  }
}

void checkRow(const sqlda* output) {
  for (int i = 0; i < output->sqld; i++) {
    const sqlvar* v = Sql_Var(const_cast<sqlda*>(output), i);
    if (v->sqllen < 0 || v->sqllen > v->sqlcapacity) {
      fail("a fetched value is longer than its area", std::to_string(v->sqllen));
    }
    if (v->sqlnamelen < 0 || v->sqlnamelen > 30) fail("column name length out of range", "");
    volatile unsigned sum = 0;
    for (int k = 0; k < v->sqllen; k++) sum += static_cast<unsigned char>(v->sqldata[k]);
    (void)sum;
  }
}

void expectMessage(int rc) {
  if (rc != 0 && Sql_GetLastError()[0] == '\0') {
    fail("a failing call leaves no message", std::to_string(rc));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
  setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  if (++hub->runs % kRefreshEvery == 0) hub->refresh();
  std::string text(reinterpret_cast<const char*>(data), size);
  SqlHandle stmt{}, request{}, cursor{};
  int rc = Sql_PrepareStatement(hub->path, text.c_str(), &stmt);
  expectMessage(rc);
  if (rc == 0) {
    rc = Sql_CreateRequest(hub->path, &request, 0, 0, nullptr, 0, 1, stmt, &cursor, 0);
    expectMessage(rc);
  }
  if (rc == 0) {
    sqlda* input = nullptr;
    sqlda* output = nullptr;
    Sql_GetInputSQLDA(request, &input);
    Sql_GetOutputSQLDA(cursor, &output);
    if (output == nullptr) fail("a request without an output area", text);
    if (input != nullptr) bind(input, data, size);
    rc = Sql_OpenRequest(request, input);
    expectMessage(rc);
    if (rc == 0) {
      int rows = 0;
      while ((rc = Sql_Fetch(cursor, output)) == 0) {
        checkRow(output);
        rows++;
      }
      if (rc != SQL_END_OF_DATA) fail("fetch ends with a failure", std::to_string(rc));
      Sql_CloseRequest(request);
    }
  }
  if (Sql_HandleValid(request)) Sql_DropRequest(request);
  if (Sql_HandleValid(stmt)) Sql_FreeStatement(stmt);
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

int main(int argc, char** argv) {
  corpusdriver::Options options{"hubsql_fuzz", std::string("'\"(), =*?;N\0", 12), 512, 3};
  return corpusdriver::main(argc, argv, options);
}
#endif
