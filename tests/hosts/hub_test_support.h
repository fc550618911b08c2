// Shared set-up of the hub tests: one temporary folder per test process with a location
// broker file naming the sample hub databases the tests create there, and helpers that run
// hub SQL through the client library and read the rows back as text.
#ifndef ORVANE_TESTS_HOSTS_HUB_TEST_SUPPORT_H
#define ORVANE_TESTS_HOSTS_HUB_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace hubtest {

// TAV names of the broker file, each with its database file in the test folder:
// SAMPLE (sample.db, created once and only read), SCRATCH (scratch.db, recreated by tests
// that change data), TOOL (tool.db, the file the orvane-hub tests work on).
extern const char kSampleTav[];
extern const char kScratchTav[];
extern const char kToolTav[];

// The process's test folder (created on first use, with the broker file; ORVANE_BROKER is
// set to it).
const std::string& Folder();

// Full path of a file in the test folder.
std::string PathOf(const std::string& name);

// Reads a file of the source tree (relative to the repository root) into `text`.
bool ReadSource(const std::string& relative, std::string* text);

// Creates `file` from data/hub/schema.sql and (unless `empty`) data/hub/sample.sql through
// HubAdmin_Create, replacing it. Returns the HubAdmin status; `error` names the cause.
int CreateSampleHub(const std::string& file, bool empty, std::string* error);

// The rows of one statement, values as text: CHAR/NCHAR without their blank padding,
// integers in decimal, NULL as "<null>".
struct Rows {
  int status = -1;                           // first non-zero status of the run, or 0
  std::string step;                          // which call failed ("prepare", "open", ...)
  std::string error;                         // Sql_GetLastError at the failure
  std::vector<std::string> columns;          // output column names
  std::vector<int> types;                    // output SQL type codes
  std::vector<int> capacities;               // output capacities
  std::vector<std::vector<std::string>> rows;
  std::string Describe() const;              // status, step and error, for test messages
};

// One path to a hub of the broker file, opened through lookup and path creation exactly as
// the module does, with the default logon.
class HubConnection {
 public:
  explicit HubConnection(const char* tavName);
  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  int status() const { return status_; }       // 0 when the path is open
  const std::string& error() const { return error_; }
  const std::string& serverName() const { return serverName_; }
  SqlHandle path() const { return path_; }

  // Prepares, creates, sets the '?' inputs from `inputs` (text as the module stores it:
  // fixed text over blanks, varying text with its length, integers converted), opens and
  // fetches every row.
  Rows Run(const std::string& statement, const std::vector<std::string>& inputs = {});

 private:
  int status_ = 0;
  std::string error_;
  std::string serverName_;
  SqlHandle path_ {};
};

// The cells of column `column` of every row.
std::vector<std::string> Column(const Rows& rows, const std::string& column);

// The cells of a single-column or several-column result, each row joined with '|'.
std::vector<std::string> Joined(const Rows& rows);

}  // namespace hubtest

#endif
