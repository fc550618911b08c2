// What orvane-server leaves behind when it stops or crashes, and how it comes back from a hub
// that fails, on the sample hub in a SQLite file: an orderly stop empties the hub file's log,
// so that the file alone holds every committed row; an export killed on its way (SIGKILL of
// the server) leaves the file an earlier export wrote as it was; a hub file that could only be
// read when the server started takes changes once it is made writable, without a restart, and
// /health says the hub is down while its changes fail.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/hosts/gateway_fixture.h"
#include "tests/support/sqlite_rows.h"

namespace {

using gatewaytest::envelope;
using gatewaytest::Gateway;
using gatewaytest::HttpReply;
using gatewaytest::readFile;
using gatewaytest::request;

long long FileBytes(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> Named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dir != nullptr) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(entry->d_name);
  }
  if (dir != nullptr) closedir(dir);
  return names;
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-durable-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_.dir = dir_;
    std::string error, address;
    hub_ = gatewaytest::makeSampleHub(SqlEngine::SQLITE, dir_, &address, &error);
    ASSERT_FALSE(hub_.empty()) << error;
    Gateway::writeInstance(dir_, address);
  }
  void TearDown() override {
    if (server_.pid > 0) server_.stop(SIGKILL);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  HttpReply soap(const std::string& method) {
    return request(server_.port, "POST", "/soap/", envelope(method));
  }

  std::string dir_, hub_;
  Gateway server_;
};

TEST_F(Durable, AnOrderlyStopLeavesEveryCommittedRowInTheHubFileAlone) {
  ASSERT_TRUE(server_.start()) << readFile(dir_ + "/err.log");
  const int kAlerts = 40;
  for (int i = 0; i < kAlerts; i++) {
    HttpReply reply = soap("<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                           "<type>sampled</type><data>durable" + std::to_string(i) + "</data></QX_Alert>");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_GT(FileBytes(hub_ + "-wal"), 0) << "the changes should still lie in the log";
  ASSERT_EQ(server_.stop(), 0) << readFile(dir_ + "/err.log");
  EXPECT_LE(FileBytes(hub_ + "-wal"), 0) << "the stop left rows in the log";
  std::string copy = dir_ + "/copy.db";
  ASSERT_EQ(system(("cp '" + hub_ + "' '" + copy + "'").c_str()), 0);
  auto rows = testsupport::SqliteRows(copy, "SELECT count(*) FROM \"Z9SRV.TSITSTSH\" WHERE RESULTS LIKE '%durable%'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(kAlerts));
}

TEST_F(Durable, AnExportKilledOnItsWayLeavesTheEarlierFileWhole) {
  {
    // Enough rows for the export to take a while.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hub_.c_str(), &db), SQLITE_OK);
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
        "INSERT INTO \"OLNX.CPUUSE\" (ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, WAITPCT, BUSYPCT) "
        "SELECT 'web01.lnx', '1250610083000000', 1000 + i, 1, 2, 3, 4, 5 FROM n";
    ASSERT_EQ(sqlite3_exec(db, fill, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  ASSERT_TRUE(server_.start({{"KSH_EXPORT_MAX_MB", "512"}, {"KSH_EXPORT_MAX_TOTAL_MB", "1024"}}))
      << readFile(dir_ + "/err.log");
  const std::string exportBig = "<QX_Export><filename>big.xml</filename><request><QX_Get><table>OLNX.CPUUSE</table>"
                                "<target>web01.lnx</target></QX_Get></request></QX_Export>";
  HttpReply first = soap(exportBig);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
  const std::string html = dir_ + "/HTML";
  const std::string before = readFile(html + "/big.xml");
  ASSERT_GT(before.size(), 1000000u);
  EXPECT_TRUE(Named(html, ".big.xml.").empty());

  std::thread again([&] { soap(exportBig); });
  // The server dies while the export runs: once it writes (beside the file, or the file).
  bool running = false;
  for (int i = 0; i < 20000 && !running; i++) {
    running = !Named(html, ".big.xml.").empty() || FileBytes(html + "/big.xml") != static_cast<long long>(before.size());
    if (!running) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(running) << "the second export never began writing";
  kill(server_.pid, SIGKILL);
  waitpid(server_.pid, nullptr, 0);
  server_.pid = -1;
  again.join();
  const std::string after = readFile(html + "/big.xml");
  EXPECT_TRUE(after == before) << "big.xml holds " << after.size() << " bytes, not the " << before.size()
                               << " the first export wrote";
}

// The server runs as an account of its own (root ignores file modes), on a hub file that
// account owns but may only read at first.
TEST_F(Durable, AHubFileMadeWritableTakesChangesWithoutARestartAndHealthToldItFailed) {
  const uid_t kNobody = 65534;
  ASSERT_EQ(system(("chown -R 65534:65534 '" + dir_ + "' && chmod 755 '" + dir_ + "'").c_str()), 0);
  ASSERT_EQ(chmod(hub_.c_str(), 0444), 0);
  server_.user = kNobody;
  ASSERT_TRUE(server_.start()) << readFile(dir_ + "/err.log");
  const std::string alert = "<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                            "<type>sampled</type><data>again</data></QX_Alert>";
  HttpReply refused = soap(alert);
  EXPECT_NE(refused.status, 200) << refused.body;
  HttpReply health = request(server_.port, "GET", "/health");
  EXPECT_EQ(health.status, 503) << health.body;
  EXPECT_NE(health.body.find("\"failing\":[\"soap\"]"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"last_write\":{\"ok\":false"), std::string::npos) << health.body;

  ASSERT_EQ(chmod(hub_.c_str(), 0644), 0);
  for (int i = 0; i < 3; i++) {  // at once, and every change after
    HttpReply written = soap(alert);
    EXPECT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(written.body.find("Fault"), std::string::npos) << written.body;
  }
  health = request(server_.port, "GET", "/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_NE(health.body.find("\"last_write\":{\"ok\":true"), std::string::npos) << health.body;
  ASSERT_EQ(server_.stop(), 0) << readFile(dir_ + "/err.log");
  auto rows = testsupport::SqliteRows(hub_, "SELECT count(*) FROM \"Z9SRV.TSITSTSH\" WHERE RESULTS LIKE '%again%'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "3");
}

}  // namespace
