// Shared fixture of the hub tests: temporary hub databases behind a broker file, and trace
// capture.
#include "tests/hub/hubtest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sql/hubadmin.h"
#include "platform/trace/trace.h"

namespace hubtest {

namespace {

// Used when the hub schema of the data folder is not there: the tables the tests reach.
const char kSmallSchema[] =
    "CREATE TABLE \"Z9SRV.TSITDESC\" (SITNAME CHAR(32) DEFAULT '', FULLNAME VARCHAR(256) "
    "DEFAULT '', AFFINITIES CHAR(43) DEFAULT '', PDT VARCHAR(2048) DEFAULT '');\n"
    "CREATE UNIQUE INDEX \"Z9SRV.TSITDESC.BYNAME\" ON \"Z9SRV.TSITDESC\" (SITNAME);\n"
    "CREATE TABLE HUB_PROPERTIES (NAME TEXT PRIMARY KEY, VALUE TEXT);\n"
    "CREATE TABLE HUB_USERS (USERID TEXT PRIMARY KEY, PWHASH TEXT NOT NULL);\n"
    "CREATE TABLE HUB_ROUTING (TABLENAME TEXT PRIMARY KEY, KIND TEXT NOT NULL, "
    "ROUTECOL TEXT NOT NULL);\n"
    "CREATE TABLE HUB_ACTIONLOG (ID INTEGER PRIMARY KEY, WRITETIME TEXT, TABLENAME TEXT, "
    "TARGET TEXT, COMMAND TEXT, USERID TEXT);\n"
    "INSERT INTO HUB_PROPERTIES (NAME, VALUE) VALUES ('NODEID', 'HUB'), ('VALIDATION', 'N'), "
    "('NLS', 'Y'), ('VERSION', '420'), ('BUILD', '1'), ('LEVEL', '420');\n";

// One column of every type the hub declares.
const char kTypesTable[] =
    "\nCREATE TABLE \"TEST.TYPES\" (C8 CHAR(8), V8 VARCHAR(8), NC8 NCHAR(8), "
    "NV8 NVARCHAR(8), I INTEGER, S SMALLINT);\n";

// A file that cannot be opened and one that is empty both leave the text empty, so both end in the
// small schema. TEST.TYPES is appended in either case, which lets tests rely on it whatever the
// source was.
std::string schemaText() {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/data/hub/schema.sql");
  std::string schema;
  if (in) {
    std::stringstream all;
    all << in.rdbuf();
    schema = all.str();
  }
  if (schema.empty()) schema = kSmallSchema;
  return schema + kTypesTable;
}

std::string brokerFile() { return Folder() + "/broker"; }

// The lines in memory are the master copy and the broker file is only written from them. They pile
// up over the process, so hubs of earlier tests stay listed.
std::vector<std::string>& brokerLines() {
  static std::vector<std::string> lines;
  return lines;
}
std::vector<std::string>& savedLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Rewrites the whole file, so lines taken out of the list vanish from it too. The stream closes on
// return, which flushes the text before a test's next lookup.
void writeBroker() {
  std::ofstream out(brokerFile(), std::ios::trunc);
  out << "# hub tests\n";
  for (const std::string& line : brokerLines()) out << line << "\n";
}

// Makes the folder (and the settings) before any test runs, and removes it at the end.
class FolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Folder(); }
  void TearDown() override {
    std::error_code ignored;
    // "/tmp" means mkdtemp failed and the shared directory itself is in use, so it must not be
    // deleted. The error code overload keeps a failed removal from throwing.
    if (Folder() != "/tmp") std::filesystem::remove_all(Folder(), ignored);
  }
};
::testing::Environment* const folderEnvironment =
    ::testing::AddGlobalTestEnvironment(new FolderEnvironment);

}  // namespace

// The initializer runs once, on the first call, and mkdtemp replaces the X's inside the local
// array.
const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/orvane-hubtest-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string dir = made != nullptr ? made : "/tmp";
    // Before the first lookup and the first default logon of the process: the global path
    // logs on with the default logon, which a validating hub checks like any other.
    setenv("ORVANE_BROKER", (dir + "/broker").c_str(), 1);
    setenv("ORVANE_SQL_USER", kGatewayUser, 1);
    setenv("ORVANE_SQL_PASSWORD", kGatewayPassword, 1);
    return dir;
  }();
  return folder;
}

// The tav must be unique within the process, since it names both the database file and the broker
// line: "TAV1_77" with node "N1" gives TAV1_77.db and the line "TAV1_77 N1 TAV1_77.db". A failed
// step marks the test as failed but does not stop it, so the path is returned even then.
std::string CreateHub(const std::string& tav, const std::string& node) {
  std::string name = tav + ".db";
  std::string db = Folder() + "/" + name;
  static const std::string schema = schemaText();
  std::string error;
  int rc = HubAdmin_Create(db.c_str(), schema.c_str(), nullptr, true, &error);
  EXPECT_EQ(rc, 0) << error;
  // Set after the schema has run, so these values replace its own, such as BUILD 1 in the small
  // schema.
  SetProperty(db, "NODEID", node.c_str());
  SetProperty(db, "VERSION", "420");
  SetProperty(db, "BUILD", "202501");
  SetProperty(db, "NLS", "Y");
  SetProperty(db, "VALIDATION", "N");
  brokerLines().push_back(tav + " " + node + " " + name);
  writeBroker();
  return db;
}

// Call it before the hub's first login: the probe reads VALIDATION once per connection, and the
// global path needs its user to be known by then.
void EnableValidation(const std::string& db) {
  AddUser(db, kGatewayUser, kGatewayPassword);
  SetProperty(db, "VALIDATION", "Y");
}

void SetProperty(const std::string& db, const char* name, const char* value) {
  std::string error;
  EXPECT_EQ(HubAdmin_SetProperty(db.c_str(), name, value, &error), 0)
      << name << "=" << value << ": " << error;
}

void AddUser(const std::string& db, const char* user, const char* password) {
  std::string error;
  EXPECT_EQ(HubAdmin_AddUser(db.c_str(), user, password, &error), 0) << error;
}

// There is one saved copy, so a second save overwrites the first. ClearBroker does not save by
// itself.
void SaveBroker() { savedLines() = brokerLines(); }
void ClearBroker() {
  brokerLines().clear();
  writeBroker();
}
// Puts back the saved list as a whole; a hub created since the save drops out of the broker file.
void RestoreBroker() {
  brokerLines() = savedLines();
  writeBroker();
}

// A new file per capture makes counts start at zero. The trace settings belong to the process, so
// two captures must not overlap: the end of one resets the trace for both.
TraceCapture::TraceCapture() {
  static int serial = 0;
  file_ = Folder() + "/trace" + std::to_string(++serial) + ".log";
  Trace_SetFile(file_.c_str());
  Trace_Configure("kshdsr=state|error,kshhub=state|error,sqlclient=error");
}

TraceCapture::~TraceCapture() {
  Trace_Configure("error");
  Trace_SetFile(nullptr);
}

std::string TraceCapture::contents() const {
  std::ifstream in(file_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Counts hits, not lines: the search resumes one character after each hit, so a line with the text
// twice adds 2, and "aa" in "aaa" also gives 2.
int TraceCapture::count(const char* text) const {
  std::string all = contents();
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
  return n;
}

// The record needs 48 bytes. A text of 16 characters fills its field with no NUL, and a longer one
// is cut.
void FillLogon(char* record, const char* user, const char* password) {
  memset(record, 0, 48);
  strncpy(record, user, 16);
  strncpy(record + 16, password, 16);
  strncpy(record + 32, "testhost", 16);
}

}  // namespace hubtest
