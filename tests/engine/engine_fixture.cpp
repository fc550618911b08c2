// The engine tests' fixture: one sample hub database per test process.
#include "tests/engine/engine_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/kshcat.h"
#include "platform/sql/hubadmin.h"
#include "platform/trace/trace.h"
#include "tests/support/files.h"

namespace enginetest {

namespace {

using testsupport::readFile;

// The first call sets the environment as a side effect, and the static runs the lambda once per
// process, so code that reads these variables must come after a call to folder(). SetUp meets this
// because HubFile() calls it before the catalog is loaded.
const std::string& folder() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/orvane-enginetest-XXXXXX";
    const char* made = mkdtemp(pattern);
    // mkdtemp fills in the pattern in place, which is why it is a writable array; on failure plain
    // /tmp is used, a value TearDown checks for.
    std::string d = made != nullptr ? made : "/tmp";
    // Before the first lookup, default logon and catalog load of the process.
    setenv("ORVANE_BROKER", (d + "/broker").c_str(), 1);
    setenv("ORVANE_SQL_USER", kGatewayUser, 1);
    setenv("ORVANE_SQL_PASSWORD", kGatewayPassword, 1);
    setenv("ORVANE_SQL_BUSY_TIMEOUT", "3000", 1);
    setenv("QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib", 1);
    return d;
  }();
  return dir;
}

class FolderCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    // In the fallback case the folder is the system's own /tmp, which must not be removed. The
    // error_code overload keeps a failed removal from throwing.
    if (folder() != "/tmp") std::filesystem::remove_all(folder(), ignored);
  }
};
::testing::Environment* const cleanup = ::testing::AddGlobalTestEnvironment(new FolderCleanup);

}  // namespace

Request::Request(const char* table, uint32_t method, const char* user, const char* password) {
  d.table = table;
  d.methods = method;
  d.reqType = REQTYPE_METHOD_SEEN;
  WSQL_SetIdField(d.userid, user);
  WSQL_SetIdField(d.password, password);
  WSQL_SetIdField(d.clientHost, "testhost");
}

Request& Request::filter(const char* name, const char* oper, const char* value, bool attribute) {
  WSQL_Filter_t& f = d.filters[d.filterCount++];
  f.name = name;
  f.oper = oper;
  f.value = value;
  f.isAfilter = attribute ? 1 : 0;
  return *this;
}

Request& Request::column(const char* name) {
  d.columns[d.columnCount++] = name;
  return *this;
}

// Name and value land in the same slot only while both counts are equal: after one column() call,
// the first value would take slot 0 while its name takes slot 1.
Request& Request::value(const char* name, const char* v) {
  d.columns[d.columnCount++] = name;
  d.values[d.valueCount++] = v;
  return *this;
}

Request& Request::parma(const char* name, const char* v) {
  d.parma[d.parmaCount].name = name;
  d.parma[d.parmaCount].value = v;
  d.parmaCount++;
  return *this;
}

Request& Request::persist() {
  d.elements |= ELEMENT_PERSIST;
  return *this;
}

namespace {

// Creates (or replaces) the sample hub database of this process.
void createHub(const std::string& file) {
  // TEST.ROWS: one column of every type the hub declares, for the row tests.
  std::string schema = readFile(ORVANE_SOURCE_DIR "/data/hub/schema.sql") +
                       "\nCREATE TABLE \"TEST.ROWS\" (C CHAR(24), V VARCHAR(64), NC NCHAR(24), "
                       "NV NVARCHAR(64), I INTEGER, S SMALLINT, RESULTS VARCHAR(512));\n";
  std::string data = readFile(ORVANE_SOURCE_DIR "/data/hub/sample.sql");
  std::string error;
  EXPECT_EQ(HubAdmin_Create(file.c_str(), schema.c_str(), data.c_str(), true, &error), 0) << error;
  // The temporary stream closes at the end of the statement, so the broker file is complete before
  // SetUp goes on. With kTav the line reads "ORVTEST HUB_ORVANE sample.db".
  std::ofstream(folder() + "/broker") << kTav << " HUB_ORVANE sample.db\n";
}

}  // namespace

const std::string& EngineTest::HubFile() {
  static const std::string db = folder() + "/sample.db";
  return db;
}

void EngineTest::SetUp() {
  // Every test starts from the sample rows, also when several run in one process.
  createHub(HubFile());
  ASSERT_NE(WSQL_GetCatalog(), nullptr);
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  hub.reset(new WSQL_Hub(kTav, "orvtest", "orvtest", nullptr));
}

void EngineTest::TearDown() {
  WSQL_Request::terminate();
  hub.reset();
}

// A failed statement marks the test as failed but does not stop it; the caller then gets whatever
// rows the result holds.
std::vector<std::vector<std::string>> EngineTest::Query(const std::string& sql) {
  HubAdmin_Result result;
  std::string error;
  EXPECT_EQ(HubAdmin_Query(HubFile().c_str(), sql.c_str(), &result, &error), 0) << sql << ": " << error;
  return result.rows;
}

void EngineTest::SetProperty(const char* name, const char* value) {
  std::string error;
  EXPECT_EQ(HubAdmin_SetProperty(HubFile().c_str(), name, value, &error), 0) << error;
}

void EngineTest::AddUser(const char* user, const char* password) {
  std::string error;
  EXPECT_EQ(HubAdmin_AddUser(HubFile().c_str(), user, password, &error), 0) << error;
}

// The serial gives each object its own file, trace1.log, trace2.log and so on, so text() does not
// read back an earlier object's output.
TraceFile::TraceFile(const char* settings) {
  static int serial = 0;
  path_ = folder() + "/trace" + std::to_string(++serial) + ".log";
  Trace_SetFile(path_.c_str());
  Trace_Configure(settings);
}

// Puts the level back to errors before letting go of the file, so that the settings of one test do
// not stay on for the next.
TraceFile::~TraceFile() {
  Trace_Configure("error");
  Trace_SetFile(nullptr);
}

std::string TraceFile::text() const { return readFile(path_); }

}  // namespace enginetest
