// What orvane-server leaves behind when it stops or crashes, and how it comes back from a hub
// that fails, on the sample hub in a SQLite file: an orderly stop empties the hub file's log,
// so that the file alone holds every committed row; an export killed on its way (SIGKILL of
// the server) leaves the file an earlier export wrote as it was; a hub file that could only be
// read when the server started takes changes once it is made writable, without a restart, and
// /health says the hub is down while its changes fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/hosts/gateway_fixture.h"
#include "tests/support/sqlite_rows.h"

namespace {

using gatewaytest::envelope;
using gatewaytest::Gateway;
using gatewaytest::SampleHubTest;
using gatewaytest::HttpReply;
using gatewaytest::readFile;
using gatewaytest::request;

long long FileBytes(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class Durable : public SampleHubTest {
 protected:
  Durable() : SampleHubTest("durable") {}

  // 200,000 more rows of web01.lnx in OLNX.CPUUSE, written before the server starts.
  void FillCpuRows() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hub_.c_str(), &db), SQLITE_OK);
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
        "INSERT INTO \"OLNX.CPUUSE\" (ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, WAITPCT, BUSYPCT) "
        "SELECT 'web01.lnx', '1250610083000000', 1000 + i, 1, 2, 3, 4, 5 FROM n";
    EXPECT_EQ(sqlite3_exec(db, fill, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  HttpReply soap(const std::string& method) {
    return request(server_.port, "POST", "/soap/", envelope(method));
  }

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
  FillCpuRows();  // enough rows for the export to take a while
  ASSERT_TRUE(server_.start({{"KSH_EXPORT_MAX_MB", "512"}, {"KSH_EXPORT_MAX_TOTAL_MB", "1024"}}))
      << readFile(dir_ + "/err.log");
  const std::string exportBig = "<QX_Export><filename>big.xml</filename><request><QX_Get><table>OLNX.CPUUSE</table>"
                                "<target>web01.lnx</target></QX_Get></request></QX_Export>";
  HttpReply first = soap(exportBig);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
  const std::string html = dir_ + "/HTML";
  const std::string before = readFile(html + "/big.xml");
  ASSERT_GT(before.size(), 1000000u);
  EXPECT_TRUE(testsupport::namesStartingWith(html, ".big.xml.").empty());

  std::thread again([&] { soap(exportBig); });
  // The server dies while the export runs: once it writes (beside the file, or the file).
  bool running = false;
  for (int i = 0; i < 20000 && !running; i++) {
    running = !testsupport::namesStartingWith(html, ".big.xml.").empty() || FileBytes(html + "/big.xml") != static_cast<long long>(before.size());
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
  EXPECT_NE(health.body.find("\"reason\":\"its last change failed (status "), std::string::npos)
      << health.body;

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

// The audit line of a change is in the file when the change's answer arrives: a crash of the
// gateway right after the answer loses no line (SIGKILL at once, then the lines are counted).
TEST_F(Durable, EveryChangeAnsweredHasItsAuditLineBeforeTheAnswer) {
  const std::string audit = dir_ + "/audit.log";
  ASSERT_TRUE(server_.start({{"KSH_AUDIT_FILE", audit}})) << readFile(dir_ + "/err.log");
  auto lines = [&] {
    std::string text = readFile(audit);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  int changes = 0;
  for (int i = 0; i < 20; i++) {
    HttpReply reply =
        i % 2 == 0
            ? soap("<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source><type>sampled</type>"
                   "<data>audited</data></QX_Alert>")
            : request(server_.port, "GET", "/soap/?action=delete&table=OLNX.CPUUSE&filter=ORIGINNODE;EQ;nobody");
    ASSERT_EQ(reply.status, 200) << reply.body;
    changes++;
    EXPECT_EQ(lines(), changes) << "the answer of change " << changes << " came before its line";
  }
  kill(server_.pid, SIGKILL);
  waitpid(server_.pid, nullptr, 0);
  server_.pid = -1;
  EXPECT_EQ(lines(), changes);
}

// Opens a connection to the server and sends `text`; the socket, or -1.
int SendTo(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` into *got until it holds `bytes` (0: until the server closes) or 30 s pass.
void ReadFrom(int fd, std::string* got, size_t bytes) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < end && (bytes == 0 || got->size() < bytes)) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    got->append(buffer, static_cast<size_t>(n));
  }
}

// A stop ends an answer that streams at a row, with the fault after the rows sent; and it
// waits for running requests at most KSH_STOP_SECONDS, so a client that takes no more bytes
// does not keep the gateway from ending.
TEST_F(Durable, AStopEndsAStreamAtARowAndWaitsAtMostKshStopSeconds) {
  FillCpuRows();  // an answer that streams for a while
  const std::string body = envelope("<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>");
  auto post = [&] {
    return "POST /soap/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // The orderly stop has time enough even on a loaded machine (under the sanitizers it took
  // more than 2 s); the stop with a client that takes nothing is bounded at 2 s below.
  std::map<std::string, std::string> settings = {{"KSH_STREAM_KB", "16"}, {"KSH_STOP_SECONDS", "30"},
                                                {"KSH_MAX_ROWS", "0"}};
  ASSERT_TRUE(server_.start(settings)) << readFile(dir_ + "/err.log");
  int reader = SendTo(server_.port, post());
  ASSERT_GE(reader, 0);
  std::string got;
  ReadFrom(reader, &got, 200000);  // the answer streams
  ASSERT_GE(got.size(), 200000u);
  kill(server_.pid, SIGTERM);
  ReadFrom(reader, &got, 0);
  close(reader);
  EXPECT_EQ(server_.waitExit(std::chrono::seconds(30)), 0) << readFile(dir_ + "/err.log");
  EXPECT_NE(got.find("The gateway is stopping"), std::string::npos) << got.substr(got.size() - 600);
  size_t tail = got.rfind("</ROW>");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_NE(got.find("<SOAP-ENV:Fault>", tail), std::string::npos) << got.substr(tail, 600);
  EXPECT_NE(got.find("</SOAP-ENV:Envelope>", tail), std::string::npos) << got.substr(tail, 600);

  // A client that takes nothing: the stop gives up after KSH_STOP_SECONDS.
  settings["KSH_STOP_SECONDS"] = "2";
  ASSERT_TRUE(server_.start(settings)) << readFile(dir_ + "/err.log");
  int stuck = SendTo(server_.port, post());
  ASSERT_GE(stuck, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answer fills the socket
  auto asked = std::chrono::steady_clock::now();
  kill(server_.pid, SIGTERM);
  EXPECT_EQ(server_.waitExit(std::chrono::seconds(30)), 1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 6);
  EXPECT_NE(readFile(dir_ + "/err.log").find("KSH_STOP_SECONDS"), std::string::npos);
  close(stuck);
}

TEST_F(Durable, SighupStopsInOrderAsSigtermDoes) {
  ASSERT_TRUE(server_.start()) << readFile(dir_ + "/err.log");
  ASSERT_EQ(soap("<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                 "<type>sampled</type><data>hup</data></QX_Alert>").status, 200);
  EXPECT_EQ(server_.stop(SIGHUP), 0) << readFile(dir_ + "/err.log");
  EXPECT_NE(readFile(dir_ + "/out.log").find("orvane-server: stopped"), std::string::npos);
  EXPECT_LE(FileBytes(hub_ + "-wal"), 0);
}

// A start that ends at once names the port only when another socket holds it.
TEST_F(Durable, TheStartNamesThePortOnlyWhenItIsInUse) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  EXPECT_FALSE(server_.start({{"KDH_PORT", port}}));
  server_.stop(SIGKILL);
  std::string err = readFile(dir_ + "/err.log");
  EXPECT_NE(err.find("port " + port + " on 127.0.0.1 is in use"), std::string::npos) << err;
  close(holder);

  EXPECT_FALSE(server_.start({{"KDH_THREADS", "many"}}));
  server_.stop(SIGKILL);
  err = readFile(dir_ + "/err.log");
  EXPECT_NE(err.find("ended without a stop request"), std::string::npos) << err;
  EXPECT_EQ(err.find("in use"), std::string::npos) << err;
}

// Settings out of range or not numbers are warned about alike, each naming itself, and so is a
// file directory that is no folder; the gateway serves on with the values it says it uses.
TEST_F(Durable, SettingsOutOfRangeOrNotNumbersAreWarnedAboutAlike) {
  ASSERT_TRUE(server_.start({{"ORVANE_SQL_THREADS", "1000"},
                             {"ORVANE_SQL_BUSY_TIMEOUT", "abc"},
                             {"KSH_STREAM_KB", "-1"},
                             {"KSH_MAX_ROWS", "lots"},
                             {"KSH_DIRECTORY", dir_ + "/no-such-folder"}}))
      << readFile(dir_ + "/err.log");
  const std::string get = "<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>";
  EXPECT_NE(soap(get).body.find("<ROW>"), std::string::npos);
  EXPECT_NE(soap("<QX_Get persist=\"yes\"><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>")
                .body.find("<ROW>"),
            std::string::npos);
  ASSERT_EQ(server_.stop(), 0) << readFile(dir_ + "/err.log");
  std::string err = readFile(dir_ + "/err.log");
  for (const char* warning :
       {"warning: setting ORVANE_SQL_THREADS=1000 is outside 1 to 64; 64 is used",
        "warning: setting ORVANE_SQL_BUSY_TIMEOUT=abc is not a number; 5000 is used",
        "warning: setting KSH_STREAM_KB=-1 is outside 0 to 1073741824; 0 is used",
        "warning: setting KSH_MAX_ROWS=lots is not a number; 500000 is used",
        "warning: setting KSH_DIRECTORY="}) {
    EXPECT_NE(err.find(warning), std::string::npos) << warning << "\n" << err;
  }
}

}  // namespace
