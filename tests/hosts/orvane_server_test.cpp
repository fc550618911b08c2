// orvane-server run as a program on a temporary instance (sample hub in a SQLite file or on
// PostgreSQL, broker file, file directory with a hub list of our own) on a free loopback port:
// its start message, the "/" listing, a static file, a SOAP QX_Get answered with the hub's rows,
// the SOAP entry's checks, SIGTERM stopping it in order, a stop while a request waits for the
// hub, refused starts; and two gateways sharing one hub on PostgreSQL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sql/hubadmin.h"
#include "tests/hosts/gateway_fixture.h"
#include "tests/hosts/hub_test_support.h"
#include "tests/platform/sql_fixture.h"

namespace {

using namespace gatewaytest;

// A temporary instance on a sample hub kept by the engine of the test's parameter, and
// orvane-server running on it.
class ServerTest : public ::testing::TestWithParam<SqlEngine> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_.dir = dir_;
    std::string error, address;
    hub_ = makeSampleHub(GetParam(), dir_, &address, &error);
    ASSERT_FALSE(hub_.empty()) << error;
    Gateway::writeInstance(dir_, address);
  }

  void TearDown() override {
    if (server_.pid > 0) {
      kill(server_.pid, SIGKILL);
      waitpid(server_.pid, nullptr, 0);
      server_.pid = -1;
    }
    dropHub(GetParam(), hub_);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  bool start(const std::map<std::string, std::string>& extra = {}) { return server_.start(extra); }
  int stop(int signal = SIGTERM) { return server_.stop(signal); }

  std::string dir_;
  std::string hub_;  // the hub's address: a file, or a PostgreSQL URI
  Gateway server_;
};

INSTANTIATE_TEST_SUITE_P(Engines, ServerTest,
                         ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES), SqlEngineName);

TEST_P(ServerTest, ServesTheInstanceAndStopsInOrderOnSigterm) {
  ASSERT_TRUE(start()) << readFile(dir_ + "/err.log");
  std::string out = readFile(dir_ + "/out.log");
  EXPECT_NE(out.find("hub soap: http://127.0.0.1:" + std::to_string(server_.port) + "/soap/"),
            std::string::npos)
      << out;

  HttpReply listing = request(server_.port, "GET", "/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("/soap/"), std::string::npos) << listing.body;

  HttpReply file = request(server_.port, "GET", "/soap/notes.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "static notes\n");
  EXPECT_NE(file.head.find("text/plain"), std::string::npos) << file.head;

  // The rows of the answer are the hub's own.
  HubAdmin_Result rows;
  std::string error;
  ASSERT_EQ(HubAdmin_Query(hub_.c_str(),
                           "SELECT CPU, BUSYPCT FROM OLNX.CPUUSE WHERE ORIGINNODE = 'web01.lnx'",
                           &rows, &error),
            0)
      << error;
  ASSERT_FALSE(rows.rows.empty());
  HttpReply soap = request(server_.port, "POST", "/soap/", kCpuRequest);
  EXPECT_EQ(soap.status, 200);
  EXPECT_NE(soap.body.find("<SOAP-CHK:Success"), std::string::npos) << soap.body;
  EXPECT_EQ(count(soap.body, "<ROW>"), static_cast<int>(rows.rows.size())) << soap.body;
  for (const auto& row : rows.rows) {
    EXPECT_NE(soap.body.find("<Cpu dt=\"number\">" + row[0] + "</Cpu>\n<Busy_Percent dt=\"number\">" +
                             row[1] + "</Busy_Percent>"),
              std::string::npos)
        << soap.body;
  }

  // A request naming a hub the gateway does not serve is a fault, not a failure.
  HttpReply unknown = request(server_.port, "POST", "/soap/",
                              envelope("<QX_Get><hub>nowhere</hub><table>OLNX.CPUUSE</table>"
                                       "</QX_Get>"));
  EXPECT_NE(unknown.body.find("<faultstring>Invalid Hub Alias.</faultstring>"), std::string::npos)
      << unknown.body;

  EXPECT_EQ(stop(), 0) << readFile(dir_ + "/err.log");
  EXPECT_NE(readFile(dir_ + "/out.log").find("orvane-server: stopped"), std::string::npos);
  std::string trace = readFile(dir_ + "/trace.log");
  size_t exiting = trace.find("Thread for hub soap is exiting");
  size_t terminating = trace.find("main thread is terminating");
  size_t waited = trace.find("Wait Complete for Server main thread rc = 0");
  ASSERT_NE(waited, std::string::npos) << trace;
  EXPECT_LT(exiting, terminating);
  EXPECT_LT(terminating, waited);
  EXPECT_NE(request(server_.port, "GET", "/", "", std::chrono::seconds(2)).status, 200);
}

TEST_P(ServerTest, TheSoapEntryChecksEachMethod) {
  ASSERT_TRUE(start()) << readFile(dir_ + "/err.log");
  struct Case {
    const char* method;  // the method element
    const char* fault;   // expected fault string (a client fault); "" for success
  } cases[] = {
      {"<QX_Login><userid>u</userid></QX_Login>", "Invalid or missing QX method in string."},
      {"<QX_Get><hub>nowhere</hub><table>OLNX.CPUUSE</table></QX_Get>", "Invalid Hub Alias."},
      {"<QX_Get><hub>SOAP</hub><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>", ""},
      {"<QX_Get><table>OLNX.CPUUSE</table><action>update</action></QX_Get>",
       "Invalid or missing action in query string."},
      {"<QX_WTO><name>x</name></QX_WTO>", "Must specify data for QX WTO method"},
      {"<QX_Alert><name>Linux_CPU_Busy_Crit</name></QX_Alert>",
       "Invalid or missing source name for QX_Alert."},
      {"<QX_Reset><name>s</name><results>r</results></QX_Reset>",
       "Missing timestamp for results in QX status method."},
      {"<QX_Reset><name>s</name><results>r</results><timestamp>1250610082500000</timestamp>"
       "<data>d</data></QX_Reset>",
       "Results and data cannot both be specified in QX status method."},
      {"<QX_Acknowledge><name>s</name><expire>0</expire></QX_Acknowledge>",
       "Invalid QX_Alert expire value."},
      {"<QX_Resurface><source>web01.lnx</source></QX_Resurface>",
       "Invalid or missing object name."},
      {"<QX_Activate><name>Linux_CPU_Busy_Crit</name></QX_Activate>",
       "Invalid or missing object name."},
      {"<QX_Thresholds><name>s</name><thresholdname>a</thresholdname>"
       "<thresholdvalue>1</thresholdvalue></QX_Thresholds>",
       "Must specify a target with QX Thresholds method"},
      {"<QX_Thresholds><target>web01.lnx</target><thresholdname>a</thresholdname>"
       "<thresholdvalue>1</thresholdvalue></QX_Thresholds>",
       "Must specify a situation name with QX Thresholds method"},
      {"<QX_Thresholds><target>web01.lnx</target><name>s</name><thresholdname>a</thresholdname>"
       "</QX_Thresholds>",
       "Must specify Threshold Name/Value with QX Thresholds method."},
      {"<QX_Thresholds><target>web01.lnx</target><name>s</name><thresholdname>a</thresholdname>"
       "<thresholdvalue>1</thresholdvalue><keyname>k</keyname></QX_Thresholds>",
       "Must specify a key value with key name for QX Thresholds method"},
      {"<QX_Thresholds><target>web01.lnx</target><name>s</name><thresholdname>a</thresholdname>"
       "<thresholdvalue>1</thresholdvalue><keyvalue>v</keyvalue></QX_Thresholds>",
       "Must specify a key name with key value for QX Thresholds method"},
      {"<QX_Thresholds><overrides><x/></overrides></QX_Thresholds>",
       "Must specify a target with QX Thresholds method"},
      // An action element makes a status method an engine request: no method checks.
      {"<QX_Alert><action>start</action></QX_Alert>",
       "Invalid or missing object or table in request string."},
  };
  for (const Case& c : cases) {
    HttpReply reply = request(server_.port, "POST", "/soap/", envelope(c.method));
    EXPECT_EQ(reply.status, *c.fault != '\0' ? 500 : 200) << c.method;
    EXPECT_EQ(faultOf(reply), c.fault) << c.method << "\n" << reply.body;
    if (*c.fault != '\0') {
      EXPECT_NE(reply.body.find("SOAP-ENV:Client"), std::string::npos) << c.method;
    }
  }
  EXPECT_EQ(stop(), 0);
}

TEST_P(ServerTest, AValidatingHostAsksForCredentials) {
  ASSERT_TRUE(start({{"ORVANE_VALIDATE", "yes"}})) << readFile(dir_ + "/err.log");
  const std::string get =
      "<table>OLNX.CPUUSE</table><target>web01.lnx</target><column>CPU</column>";
  HttpReply anonymous = request(server_.port, "POST", "/soap/", envelope("<QX_Get>" + get + "</QX_Get>"));
  EXPECT_EQ(faultOf(anonymous), "Missing Userid or Password for TAV validation.");
  // The sample hub itself does not check logons, so any user id is let through.
  HttpReply named = request(server_.port, "POST", "/soap/",
                            envelope("<QX_Get><userid>ORVADMIN</userid>" + get + "</QX_Get>"));
  EXPECT_EQ(faultOf(named), "") << named.body;
  EXPECT_NE(named.body.find("<ROW>"), std::string::npos) << named.body;
  EXPECT_EQ(stop(), 0);
}

TEST_P(ServerTest, SigintStopsItToo) {
  ASSERT_TRUE(start()) << readFile(dir_ + "/err.log");
  EXPECT_EQ(stop(SIGINT), 0) << readFile(dir_ + "/err.log");
}

// Holds a hub so that the gateway's statements wait for it: the SQLite file's exclusive lock,
// or on PostgreSQL an access-exclusive lock of the CPU table taken by a psql session whose
// transaction stays open until release.
class HubHold {
 public:
  HubHold(SqlEngine engine, const std::string& hub, const std::string& folder) {
    if (engine == SqlEngine::SQLITE) {
      if (sqlite3_open(hub.c_str(), &db_) != SQLITE_OK) return;
      held_ = sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
      return;
    }
    // psql runs its shell escape only after the statements before it have finished, so the
    // mark file appears once the lock is held.
    std::string mark = folder + "/locked";
    std::string command = "psql -X -q -v ON_ERROR_STOP=1 '" + hub + "' >'" + folder + "/psql.log' 2>&1";
    psql_ = popen(command.c_str(), "w");
    if (psql_ == nullptr) return;
    fprintf(psql_, "BEGIN;\nLOCK TABLE \"OLNX.CPUUSE\" IN ACCESS EXCLUSIVE MODE;\n\\! touch '%s'\n",
            mark.c_str());
    fflush(psql_);
    for (int i = 0; i < 300 && !held_; i++) {
      held_ = access(mark.c_str(), F_OK) == 0;
      if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HubHold() { release(); }
  HubHold(const HubHold&) = delete;
  HubHold& operator=(const HubHold&) = delete;

  bool held() const { return held_; }

  void release() {
    if (db_ != nullptr) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (psql_ != nullptr) {
      pclose(psql_);  // the end of its input ends the session and its transaction
      psql_ = nullptr;
    }
  }

 private:
  sqlite3* db_ = nullptr;
  FILE* psql_ = nullptr;
  bool held_ = false;
};

TEST_P(ServerTest, StopWhileARequestWaitsForTheHub) {
  ASSERT_TRUE(start({{"ORVANE_SQL_BUSY_TIMEOUT", "4000"}})) << readFile(dir_ + "/err.log");
  // Hold the hub before the gateway has opened it, so that its first request waits for it.
  HubHold hold(GetParam(), hub_, dir_);
  ASSERT_TRUE(hold.held()) << "the hub could not be held";

  HttpReply waiting;
  std::thread client([&] { waiting = request(server_.port, "POST", "/soap/", kCpuRequest); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto begin = std::chrono::steady_clock::now();
  int status = stop();
  auto took = std::chrono::steady_clock::now() - begin;
  client.join();
  hold.release();

  EXPECT_EQ(status, 0) << readFile(dir_ + "/err.log");
  EXPECT_LT(took, std::chrono::seconds(30));
  // The request that was running got a whole answer: its rows or a fault, never a cut reply.
  EXPECT_TRUE(waiting.status == 200 || waiting.status == 500) << waiting.status;
  EXPECT_NE(waiting.body.find("</SOAP-ENV:Envelope>"), std::string::npos) << waiting.body;
  EXPECT_NE(readFile(dir_ + "/trace.log").find("Wait Complete for Server main thread rc = 0"),
            std::string::npos);
}

TEST_P(ServerTest, RefusedStartsExitWithAMessage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {"no broker file", {{"ORVANE_BROKER", "/nonexistent/broker.txt"}}, "no local hub"},
      {"local hub not in the broker file", {{"ORVANE_LOCAL_TAV", "RELAY_WEST"}},
       "set ORVANE_LOCAL_HUB"},
      {"no module", {{"ORVANE_MODULE", "/nonexistent/liblistsit.so"}}, "cannot load the module"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(start(c.env)) << c.name;
    EXPECT_TRUE(WIFEXITED(server_.exitStatus) && WEXITSTATUS(server_.exitStatus) == 1) << c.name;
    EXPECT_NE(readFile(dir_ + "/err.log").find(c.message), std::string::npos)
        << c.name << ": " << readFile(dir_ + "/err.log");
  }
}

TEST_P(ServerTest, APortInUseEndsTheServer) {
  ASSERT_TRUE(start()) << readFile(dir_ + "/err.log");
  int busyPort = server_.port;
  pid_t first = server_.pid;
  server_.pid = -1;
  EXPECT_FALSE(start({{"KDH_PORT", std::to_string(busyPort)}}));
  EXPECT_TRUE(WIFEXITED(server_.exitStatus) && WEXITSTATUS(server_.exitStatus) == 1);
  EXPECT_NE(readFile(dir_ + "/err.log").find("ended without a stop request"), std::string::npos)
      << readFile(dir_ + "/err.log");
  server_.pid = first;
  EXPECT_EQ(stop(), 0);
}

// The texts of every `<name ...>text</name>` element of an answer, in order.
std::vector<std::string> elementTexts(const std::string& body, const std::string& name) {
  std::vector<std::string> texts;
  std::regex element("<" + name + "(?: [^>]*)?>([^<]*)</" + name + ">");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), element); it != std::sregex_iterator();
       ++it) {
    texts.push_back((*it)[1]);
  }
  return texts;
}

// Two gateways, each with an instance of its own and its own loopback port, on one sample hub
// on PostgreSQL.
class SharedHubTest : public ::testing::Test {
 protected:
  static constexpr const char* kSituation = "Linux_Disk_Space_Full";
  static constexpr const char* kSystem = "db02.lnx";

  void SetUp() override {
    char pattern[] = "/tmp/orvane-shared-hub-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error, address;
    hub_ = makeSampleHub(SqlEngine::POSTGRES, dir_, &address, &error);
    ASSERT_FALSE(hub_.empty()) << error;
    for (int i = 0; i < 2; i++) {
      gateways_[i].dir = dir_ + "/gateway" + std::to_string(i);
      ASSERT_EQ(mkdir(gateways_[i].dir.c_str(), 0700), 0);
      Gateway::writeInstance(gateways_[i].dir, address);
      ASSERT_TRUE(gateways_[i].start()) << gateways_[i].log("err.log");
    }
    ASSERT_NE(gateways_[0].port, gateways_[1].port);
  }

  void TearDown() override {
    for (Gateway& gateway : gateways_) {
      if (gateway.pid > 0) {
        EXPECT_EQ(gateway.stop(), 0) << gateway.log("err.log");
      }
    }
    dropHub(SqlEngine::POSTGRES, hub_);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // A status method on the situation and system of these tests, for one item; the fault
  // string of its answer ("" for a success).
  static std::string status(const Gateway& gateway, const std::string& method, const std::string& item) {
    HttpReply reply = request(gateway.port, "POST", "/soap/",
                              envelope("<" + method + "><name>" + kSituation + "</name><source>" + kSystem +
                                       "</source><item>" + item + "</item><data>shared hub</data></" +
                                       method + ">"));
    if (reply.status != 200) return "HTTP status " + std::to_string(reply.status);
    if (reply.body.find("<SOAP-CHK:Success") == std::string::npos && faultOf(reply).empty()) {
      return "no answer envelope: " + reply.body;
    }
    return faultOf(reply);
  }

  // The current status of one item read through a gateway with QX_Get of Z9SRV.TSITSTSC: the
  // Status text of each row.
  static std::vector<std::string> currentStatus(const Gateway& gateway, const std::string& item) {
    HttpReply reply = request(gateway.port, "POST", "/soap/",
                              envelope(std::string("<QX_Get><table>Z9SRV.TSITSTSC</table><filter>SITNAME;EQ;") +
                                       kSituation + "</filter><filter>ORIGINNODE;EQ;" + kSystem +
                                       "</filter><filter>ATOMIZE;EQ;" + item + "</filter></QX_Get>"));
    EXPECT_EQ(faultOf(reply), "") << reply.body;
    std::vector<std::string> statuses = elementTexts(reply.body, "Status");
    EXPECT_EQ(static_cast<int>(statuses.size()), count(reply.body, "<ROW>")) << reply.body;
    return statuses;
  }

  // The ATOMIZE value of every row of a status table of the hub for the tests' situation and
  // system, read from the hub itself.
  std::vector<std::string> items(const std::string& table) {
    HubAdmin_Result result;
    std::string error;
    std::string sql = "SELECT ATOMIZE FROM " + table + " WHERE SITNAME = '" + kSituation +
                      "' AND ORIGINNODE = '" + kSystem + "'";
    EXPECT_EQ(HubAdmin_Query(hub_.c_str(), sql.c_str(), &result, &error), 0) << error;
    std::vector<std::string> values;
    for (const auto& row : result.rows) {
      std::string value = row.empty() ? "" : row[0];
      while (!value.empty() && value.back() == ' ') value.pop_back();
      values.push_back(value);
    }
    return values;
  }

  std::string dir_;
  std::string hub_;
  Gateway gateways_[2];
};

TEST_F(SharedHubTest, AStatusChangeThroughOneGatewayIsReadAtOnceThroughTheOther) {
  const std::string item = "/srv/shared";
  EXPECT_TRUE(currentStatus(gateways_[1], item).empty());
  ASSERT_EQ(status(gateways_[0], "QX_Alert", item), "");
  EXPECT_EQ(currentStatus(gateways_[1], item), (std::vector<std::string>{"Open"}));
  ASSERT_EQ(status(gateways_[1], "QX_Acknowledge", item), "");
  EXPECT_EQ(currentStatus(gateways_[0], item), (std::vector<std::string>{"Acknowledged"}));
  ASSERT_EQ(status(gateways_[0], "QX_Reset", item), "");
  EXPECT_EQ(currentStatus(gateways_[1], item), (std::vector<std::string>{"Closed"}));
}

// Client threads on both gateways raise alerts at once, half of them on an item of their own
// and half on one item they all share: every alert is one row of the status history, each own
// item has its current status and its row in the index, and the shared item exactly one of each.
TEST_F(SharedHubTest, StatusInsertsThroughBothGatewaysAtOnceLoseNothing) {
  const int kThreadsPerGateway = 4, kAlertsPerThread = 20;
  const std::string shared = "/srv/all";
  std::vector<std::thread> clients;
  std::vector<std::string> faults(2 * kThreadsPerGateway);
  for (int g = 0; g < 2; g++) {
    for (int t = 0; t < kThreadsPerGateway; t++) {
      int client = g * kThreadsPerGateway + t;
      clients.emplace_back([this, g, client, &shared, &faults] {
        for (int i = 0; i < kAlertsPerThread && faults[client].empty(); i++) {
          std::string item = i % 2 == 0 ? "/srv/c" + std::to_string(client) + "_" + std::to_string(i) : shared;
          faults[client] = status(gateways_[g], "QX_Alert", item);
        }
      });
    }
  }
  for (auto& client : clients) client.join();
  for (size_t c = 0; c < faults.size(); c++) EXPECT_EQ(faults[c], "") << "client " << c;

  const int sent = 2 * kThreadsPerGateway * kAlertsPerThread;
  const int ownItems = 2 * kThreadsPerGateway * ((kAlertsPerThread + 1) / 2);
  auto ours = [&shared](const std::vector<std::string>& values, bool sharedOnly) {
    int n = 0;
    for (const auto& v : values) {
      if (sharedOnly ? v == shared : (v == shared || v.rfind("/srv/c", 0) == 0)) n++;
    }
    return n;
  };
  std::vector<std::string> history = items("Z9SRV.TSITSTSH");
  std::vector<std::string> index = items("Z9SRV.ISITSTSH");
  std::vector<std::string> current = items("Z9SRV.TSITSTSC");
  EXPECT_EQ(ours(history, false), sent);
  EXPECT_EQ(ours(history, true), sent - ownItems);
  // The index holds one row per event and status, as the current status does per event.
  EXPECT_EQ(ours(index, true), 1);
  EXPECT_EQ(ours(index, false), ownItems + 1);
  EXPECT_EQ(ours(current, true), 1);
  EXPECT_EQ(ours(current, false), ownItems + 1);
  std::sort(current.begin(), current.end());
  EXPECT_EQ(std::adjacent_find(current.begin(), current.end()), current.end())
      << "an item has two current statuses";
  // Both gateways still answer, each reading what the other wrote.
  EXPECT_EQ(currentStatus(gateways_[0], "/srv/c" + std::to_string(kThreadsPerGateway) + "_0"),
            (std::vector<std::string>{"Open"}));
  EXPECT_EQ(currentStatus(gateways_[1], "/srv/c0_0"), (std::vector<std::string>{"Open"}));
}

TEST(ServerHelp, ListsTheSettings) {
  std::string out = "/tmp/orvane-server-help-" + std::to_string(getpid());
  std::string command = "'" + kServer + "' --help >" + out;
  ASSERT_EQ(system(command.c_str()), 0);
  std::string text = readFile(out);
  unlink(out.c_str());
  for (const char* setting : {"ORVANE_BROKER", "ORVANE_LOCAL_TAV", "ORVANE_LOCAL_NODE",
                              "ORVANE_LOCAL_HUB", "ORVANE_VALIDATE", "KSH_DIRECTORY",
                              "QX_ATTRLIB", "ORVANE_MODULE", "KDH_PORT"}) {
    EXPECT_NE(text.find(setting), std::string::npos) << setting;
  }
}

}  // namespace
