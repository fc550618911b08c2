// Shared fixture of the request engine tests: the sample hub (schema and sample rows of
// data/hub) in a temporary folder behind a broker file, the sample attribute files as the
// catalog, the engine started, a hub object for it, and an in-memory HTTP exchange.
#ifndef ORVANE_TESTS_ENGINE_FIXTURE_H
#define ORVANE_TESTS_ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kshreq.h"
#include "hub/kshhub.h"
#include "protocol/kshhttp.h"
#include "protocol/kshprs.h"
#include "tests/support/checked_exchange.h"

namespace enginetest {

// The default logon of the test processes (the hub's shared path).
constexpr const char* kGatewayUser = "gateway";
constexpr const char* kGatewayPassword = "gw-pass-1";
constexpr const char* kTav = "ORVTEST";

// An exchange that keeps its headers and body in memory.
class MemoryExchange : public testsupport::CheckedExchange {
 public:
  explicit MemoryExchange(std::string query = "")
      : testsupport::CheckedExchange("POST", query, "/orvtest/soap") {
    if (!query.empty()) parseQueryString();
  }
  // The response buffer's text.
  std::string text() { return getBuffer() != nullptr ? getBuffer()->getBuffer() : ""; }
};

// Pairs of distinct user ids that a comparison of user ids must tell apart: they differ in the
// first byte, in a byte past the eighth, and (16 characters, the whole id field) in the last
// byte only.
struct UserPair {
  const char* owner;
  const char* other;
};
constexpr UserPair kDistinctUsers[] = {
    {"alice", "mallory"}, {"operator01", "operator02"}, {"monitoring-ops01", "monitoring-ops02"}};

// A zero-filled descriptor of a SOAP request (method element seen) by `user`.
struct Request {
  Request(const char* table, uint32_t method = METHOD_GET, const char* user = "alice",
          const char* password = "");
  WSQL_Request_t d{};
  Request& filter(const char* name, const char* oper, const char* value, bool attribute = false);
  Request& column(const char* name);
  Request& value(const char* name, const char* value);
  Request& parma(const char* name, const char* value);
  Request& persist();
};

// Per test process: the sample hub database, the broker file, the catalog and the engine.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Path of the sample hub database of this process.
  static const std::string& HubFile();
  // Runs hub SQL directly against the database (no logon); the rows as texts.
  static std::vector<std::vector<std::string>> Query(const std::string& sql);
  static void SetProperty(const char* name, const char* value);
  static void AddUser(const char* user, const char* password);

  std::unique_ptr<WSQL_Hub> hub;
};

// Text of a trace file written while an object of this class lives (engine units at
// `settings`).
class TraceFile {
 public:
  explicit TraceFile(const char* settings);
  ~TraceFile();
  std::string text() const;

 private:
  std::string path_;
};

// Holds the hub database's write lock, so that a change waits for it (up to the fixture's
// busy timeout of 3 seconds).
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace enginetest

#endif
