// Shared fixture of the hub tests: a temporary folder with a location broker file and small
// embedded hub databases made from the hub schema, one per test hub, and a way to count
// lines of the trace (lookups, re-connects).
#ifndef ORVANE_TESTS_HUB_HUBTEST_H
#define ORVANE_TESTS_HUB_HUBTEST_H

#include <string>
#include <vector>

#include "hub/kshhub.h"

namespace hubtest {

// The test folder (created once per process, with ORVANE_BROKER pointing into it).
const std::string& Folder();

// Creates a hub database "<name>.db" in the folder with the hub schema plus the test table
// "TEST.TYPES", lists it in the broker file as "<tav> <node> <name>.db", and sets the
// properties that make it a current, national-language capable hub without validation.
// Returns the database file's path; fails the calling test on error.
std::string CreateHub(const std::string& tav, const std::string& node);

// The default logon of the test process (the global path's credentials).
constexpr const char* kGatewayUser = "gateway";
constexpr const char* kGatewayPassword = "gw-pass-1";

// Sets VALIDATION Y and adds the default logon's user to the hub.
void EnableValidation(const std::string& db);

// Sets a hub property; fails the calling test on error.
void SetProperty(const std::string& db, const char* name, const char* value);
// Adds a hub user; fails the calling test on error.
void AddUser(const std::string& db, const char* user, const char* password);

// Removes (or restores) all broker lines.
void SaveBroker();
void ClearBroker();
void RestoreBroker();

// Sends the trace of the hub units to a file of its own and counts lines containing a text.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  int count(const char* text) const;
  std::string contents() const;

 private:
  std::string file_;
};

// Fills a logon record (user, password, client host; 16 bytes each, NUL-padded).
void FillLogon(char* record, const char* user, const char* password);

}  // namespace hubtest

#endif
