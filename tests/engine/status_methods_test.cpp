// Status, activation, threshold and WTO methods end to end against the sample hub: a SOAP
// body parsed by the grammar, completed by the method defaults and run by the engine, then
// the hub's tables read back (the status rows, the current status the hub keeps, the status
// index, the distributions and the take-action log); also status methods and queries from
// many threads at once.
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kshxmlxp.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class StatusMethods : public EngineTest {
 protected:
  struct Outcome {
    int status = -1;
    std::string error;
    std::string text;
  };

  // Parses `inner` as the body of `method`, completes and runs it as the SOAP entry does.
  Outcome call(const std::string& method, const std::string& inner) {
    std::string body =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><" + method + ">" + inner + "</" + method +
        "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    MemoryExchange exchange;
    WSQL_Request_t d{};
    WSQL_SetIdField(d.clientHost, "testhost");
    KSH_XML document;
    const char* action = nullptr;
    unsigned long length = body.size();
    Outcome o;
    o.status = WSQL_ParseSoapRequest(&exchange, hub.get(), body.c_str(), &length, &d, &action,
                                     &document);
    if (o.status == 0) o.status = connect();
    char scratch[4096];
    if (o.status == 0) {
      o.status = WSQL_SetupMethodDefaults(&exchange, hub->getNodeID(), &d, scratch, sizeof scratch,
                                          WSQL_RequestMethod(&d));
    }
    if (o.status == 0) o.status = WSQL_RunRequest(hub.get(), &exchange, &d, action);
    o.error = exchange.getErrorMessage() != nullptr ? exchange.getErrorMessage() : "";
    o.text = exchange.text();
    return o;
  }

  // The hub's node id (the NODE of the status rows) is known once the hub was reached.
  int connect() {
    if (hub->getNodeID() != nullptr && hub->getServerPath() != nullptr) return 0;
    DS_SQLRequest login(hub.get(), nullptr);
    login.useGlobalPath();
    return login.login(0);
  }

  static Rows history(const char* sit, const char* origin) {
    return Query(std::string("SELECT DELTASTAT, ATOMIZE, TYPE, RESULTS, NODE FROM Z9SRV.TSITSTSH "
                             "WHERE SITNAME = \"") + sit + "\" AND ORIGINNODE = \"" + origin + "\"");
  }
  static Rows current(const char* sit, const char* origin) {
    return Query(std::string("SELECT DELTASTAT, ATOMIZE, TYPE, RESULTS, NODE FROM Z9SRV.TSITSTSC "
                             "WHERE SITNAME = \"") + sit + "\" AND ORIGINNODE = \"" + origin + "\"");
  }
  static Rows index(const char* sit, const char* origin) {
    return Query(std::string("SELECT DELTASTAT FROM Z9SRV.ISITSTSH WHERE SITNAME = \"") + sit +
                 "\" AND ORIGINNODE = \"" + origin + "\"");
  }
  // The take-action log of the hub (an engine table, read with SQLite directly).
  static Rows actionLog() {
    Rows rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(HubFile().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT TABLENAME, TARGET, COMMAND, USERID FROM HUB_ACTIONLOG "
                                     "ORDER BY ID", -1, &stmt, nullptr),
              SQLITE_OK);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < 4; i++) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  static std::vector<std::string> column(const Rows& rows, size_t i) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(i < r.size() ? r[i] : "<none>");
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST_F(StatusMethods, AlertAcknowledgeResetOfOneEvent) {
  const char* sit = "Linux_Disk_Space_Full";
  const char* origin = "db02.lnx";
  const std::string event = std::string("<name>") + sit + "</name><source>" + origin +
                            "</source><item>/var/lib/pgsql</item>";
  ASSERT_TRUE(current(sit, origin).empty());

  Outcome alert = call("QX_Alert", "<userid>ORVADMIN</userid>" + event + "<data>disk full</data>");
  ASSERT_EQ(alert.status, 0) << alert.error;
  Rows now = current(sit, origin);
  ASSERT_EQ(now.size(), 1u);
  // A new current status is held by the system's monitoring server.
  EXPECT_EQ(now[0], (Texts{"Y", "/var/lib/pgsql", "0", "USR=ORVADMIN;DATA=disk full~", "RELAY_WEST"}));
  EXPECT_EQ(column(history(sit, origin), 0), (Texts{"Y"}));
  // The row written names the hub as its NODE.
  EXPECT_EQ(history(sit, origin)[0][4], "HUB_ORVANE");

  Outcome ack = call("QX_Acknowledge", "<userid>OPERATOR1</userid>" + event + "<data>on it</data>");
  ASSERT_EQ(ack.status, 0) << ack.error;
  now = current(sit, origin);
  ASSERT_EQ(now.size(), 1u);
  // The acknowledgement takes the event's type from the status index.
  EXPECT_EQ(now[0], (Texts{"A", "/var/lib/pgsql", "0", "USR=OPERATOR1;TXT=on it;~", "RELAY_WEST"}));
  EXPECT_EQ(column(history(sit, origin), 0), (Texts{"Y", "A"}));

  Outcome reset = call("QX_Reset", "<userid>ORVADMIN</userid>" + event);
  ASSERT_EQ(reset.status, 0) << reset.error;
  now = current(sit, origin);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], (Texts{"N", "/var/lib/pgsql", "0", "USR=ORVADMIN~", "RELAY_WEST"}));
  EXPECT_EQ(column(history(sit, origin), 0), (Texts{"Y", "A", "N"}));
  // The index holds the three changes (in an order of its own).
  Texts indexed = column(index(sit, origin), 0);
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, (Texts{"A", "N", "Y"}));
  // Other statuses are untouched.
  EXPECT_EQ(column(current("Linux_CPU_Busy_Crit", "db02.lnx"), 0), (Texts{"X"}));
}

TEST_F(StatusMethods, AnEventRaisedManyTimesIsAcknowledgedAndResetOnce) {
  const std::string event = "<name>Linux_Disk_Space_Full</name><source>db02.lnx</source>"
                            "<item>/srv/again</item>";
  for (int i = 0; i < 5; i++) ASSERT_EQ(call("QX_Alert", event).status, 0);
  Outcome ack = call("QX_Acknowledge", "<userid>OPERATOR1</userid>" + event);
  ASSERT_EQ(ack.status, 0) << ack.error;
  Outcome reset = call("QX_Reset", "<userid>OPERATOR1</userid>" + event);
  ASSERT_EQ(reset.status, 0) << reset.error;
  Rows rows = Query("SELECT DELTASTAT FROM Z9SRV.TSITSTSH WHERE SITNAME = \"Linux_Disk_Space_Full\" "
                    "AND ORIGINNODE = \"db02.lnx\" AND ATOMIZE = \"/srv/again\"");
  EXPECT_EQ(column(rows, 0), (Texts{"Y", "Y", "Y", "Y", "Y", "A", "N"}));
  // The index keeps one row per event and status, so what an acknowledge or reset reads does
  // not grow with the times the event was raised; raised again, it is reset again.
  Rows indexed = Query("SELECT DELTASTAT FROM Z9SRV.ISITSTSH WHERE SITNAME = \"Linux_Disk_Space_Full\" "
                       "AND ORIGINNODE = \"db02.lnx\" AND ATOMIZE = \"/srv/again\" ORDER BY DELTASTAT");
  EXPECT_EQ(column(indexed, 0), (Texts{"A", "N", "Y"}));
  for (int i = 0; i < 3; i++) ASSERT_EQ(call("QX_Alert", event).status, 0);
  ASSERT_EQ(call("QX_Reset", "<userid>OPERATOR1</userid>" + event).status, 0);
  EXPECT_EQ(column(Query("SELECT DELTASTAT FROM Z9SRV.TSITSTSC WHERE SITNAME = \"Linux_Disk_Space_Full\" "
                         "AND ORIGINNODE = \"db02.lnx\" AND ATOMIZE = \"/srv/again\""), 0),
            (Texts{"N"}));
  indexed = Query("SELECT DELTASTAT FROM Z9SRV.ISITSTSH WHERE SITNAME = \"Linux_Disk_Space_Full\" "
                  "AND ORIGINNODE = \"db02.lnx\" AND ATOMIZE = \"/srv/again\" ORDER BY DELTASTAT");
  EXPECT_EQ(column(indexed, 0), (Texts{"A", "N", "Y"}));
}

TEST_F(StatusMethods, StatusMethodsAndQueriesFromManyThreadsAllComplete) {
  constexpr int kWriters = 8;
  constexpr int kReaders = 4;
  constexpr int kEvents = 6;  // per writer: alert, acknowledge, reset of each
  const char* sit = "Linux_Disk_Space_Full";
  const char* origin = "db02.lnx";
  connect();
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::string firstFailure;
  std::mutex failureMutex;
  auto check = [&](const Outcome& o, const std::string& what) {
    if (o.status == 0) return;
    std::lock_guard<std::mutex> guard(failureMutex);
    if (failures++ == 0) firstFailure = what + ": " + std::to_string(o.status) + " " + o.error;
  };
  auto item = [](int writer, int event) {
    return "/srv/w" + std::to_string(writer) + "/e" + std::to_string(event);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int e = 0; e < kEvents; e++) {
        const std::string event = std::string("<name>") + sit + "</name><source>" + origin +
                                  "</source><item>" + item(w, e) + "</item>";
        check(call("QX_Alert", "<userid>ORVADMIN</userid>" + event + "<data>full</data>"), "alert");
        check(call("QX_Acknowledge", "<userid>OPERATOR1</userid>" + event), "acknowledge");
        check(call("QX_Reset", "<userid>ORVADMIN</userid>" + event), "reset");
      }
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      do {
        check(call("QX_Get", std::string("<userid>ORVADMIN</userid><table>OLNX.CPUUSE</table><target>") +
                                 (r % 2 == 0 ? "web01.lnx" : "orvhub.lnx") + "</target>"),
              "query");
      } while (writing.load());
    });
  }
  // A generous deadline, only so that a hang fails the test instead of the whole run.
  std::future<void> done = std::async(std::launch::async, [&] {
    for (int w = 0; w < kWriters; w++) threads[w].join();
    writing = false;
    for (size_t t = kWriters; t < threads.size(); t++) threads[t].join();
  });
  if (done.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
    fprintf(stderr, "status methods and queries did not end within 300 seconds\n");
    std::abort();
  }
  EXPECT_EQ(failures.load(), 0) << firstFailure;

  // Every event has its three status rows in order, each with its history row, and its
  // current status is the reset.
  std::map<std::string, std::string> statuses, currents;
  for (const auto& row : Query(std::string("SELECT ATOMIZE, DELTASTAT FROM Z9SRV.TSITSTSH WHERE SITNAME = \"") +
                               sit + "\" AND ORIGINNODE = \"" + origin + "\" AND ATOMIZE LIKE \"/srv/w%\""))
    statuses[row[0]] += row[1];
  for (const auto& row : Query(std::string("SELECT ATOMIZE, DELTASTAT FROM Z9SRV.TSITSTSC WHERE SITNAME = \"") +
                               sit + "\" AND ORIGINNODE = \"" + origin + "\" AND ATOMIZE LIKE \"/srv/w%\""))
    currents[row[0]] += row[1];
  for (int w = 0; w < kWriters; w++) {
    for (int e = 0; e < kEvents; e++) {
      EXPECT_EQ(statuses[item(w, e)], "YAN") << item(w, e);
      EXPECT_EQ(currents[item(w, e)], "N") << item(w, e);
    }
  }
  EXPECT_EQ(statuses.size(), static_cast<size_t>(kWriters * kEvents));
  const std::string ours = std::string(" WHERE SITNAME = \"") + sit + "\" AND ATOMIZE LIKE \"/srv/w%\"";
  EXPECT_EQ(Query("SELECT SITNAME FROM Z9SRV.TSITSTSH.HISTORY" + ours).size(),
            static_cast<size_t>(3 * kWriters * kEvents));
}

TEST_F(StatusMethods, AcknowledgeWithoutSourceReachesEveryOpenEventOfTheSituation) {
  const char* sit = "Linux_Disk_Space_Full";
  for (const char* origin : {"db02.lnx", "web01.lnx"}) {
    Outcome a = call("QX_Alert", std::string("<userid>ORVADMIN</userid><name>") + sit +
                                     "</name><source>" + origin + "</source>");
    ASSERT_EQ(a.status, 0) << a.error;
  }
  Outcome ack = call("QX_Acknowledge", std::string("<userid>OPERATOR1</userid><name>") + sit +
                                           "</name><expire>1250611000000000</expire>");
  ASSERT_EQ(ack.status, 0) << ack.error;
  for (const char* origin : {"db02.lnx", "web01.lnx"}) {
    Rows now = current(sit, origin);
    ASSERT_EQ(now.size(), 1u) << origin;
    EXPECT_EQ(now[0][0], "A") << origin;
    // The acknowledgement's expiry parts.
    EXPECT_EQ(now[0][3].rfind("USR=OPERATOR1;IUS=OPERATOR1;GTM=", 0), 0u) << now[0][3];
    EXPECT_NE(now[0][3].find(";EXP=1250611000000000~"), std::string::npos) << now[0][3];
    // web01.lnx is held by RELAY_EAST, db02.lnx by RELAY_WEST.
    EXPECT_EQ(now[0][4], strcmp(origin, "db02.lnx") == 0 ? "RELAY_WEST" : "RELAY_EAST");
  }
  Rows stamps = Query("SELECT GBLTMSTMP FROM Z9SRV.TSITSTSC WHERE SITNAME = \"Linux_Disk_Space_Full\"");
  EXPECT_EQ(column(stamps, 0), (Texts{"1250611000000000", "1250611000000000"}));
}

TEST_F(StatusMethods, ResurfaceOfAnAcknowledgedEventAndResetOfAnExistingOne) {
  // The sample's acknowledged web event surfaces again; its current row keeps its server.
  Outcome resurface = call("QX_Resurface", "<userid>OPERATOR1</userid><name>Web_Response_Slow</name>"
                                           "<source>web01.web</source><item>www.example.org</item>");
  ASSERT_EQ(resurface.status, 0) << resurface.error;
  Rows now = current("Web_Response_Slow", "web01.web");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], (Texts{"E", "www.example.org", "0", "USR=OPERATOR1~", "RELAY_EAST"}));

  Outcome reset = call("QX_Reset", "<userid>ORVADMIN</userid><name>Linux_CPU_Busy_Crit</name>"
                                   "<source>web01.lnx</source>");
  ASSERT_EQ(reset.status, 0) << reset.error;
  EXPECT_EQ(column(current("Linux_CPU_Busy_Crit", "web01.lnx"), 0), (Texts{"N"}));
}

TEST_F(StatusMethods, ActivationStartsAndStopsADistribution) {
  auto distributions = [] {
    return Query("SELECT OPERATION, QIBCLASSID, LSTUSRPRF FROM Z9SRV.TOBJACCL WHERE OBJNAME = "
                 "\"Linux_CPU_Busy_Warn\" AND NODEL = \"web01.lnx\"");
  };
  ASSERT_TRUE(distributions().empty());
  Outcome start = call("QX_Activate", "<userid>OPERATOR_NIGHT1</userid><name>Linux_CPU_Busy_Warn</name>"
                                      "<source>web01.lnx</source><type>situation</type>");
  ASSERT_EQ(start.status, 0) << start.error;
  EXPECT_EQ(distributions(), (Rows{{"R", "5625", "OPERATOR_N"}}));
  // Started again: the earlier row is replaced.
  ASSERT_EQ(call("QX_Activate", "<userid>ORVADMIN</userid><name>Linux_CPU_Busy_Warn</name>"
                                "<source>web01.lnx</source><type>situation</type>").status, 0);
  EXPECT_EQ(distributions(), (Rows{{"R", "5625", "ORVADMIN"}}));
  Outcome stop = call("QX_Deactivate", "<userid>ORVADMIN</userid><name>Linux_CPU_Busy_Warn</name>"
                                       "<source>web01.lnx</source><type>situation</type>");
  ASSERT_EQ(stop.status, 0) << stop.error;
  EXPECT_TRUE(distributions().empty());
  // Without a source the hub itself is the target.
  ASSERT_EQ(call("QX_Activate", "<name>_Z_LNX_Heartbeat</name><type>situation</type>").status, 0);
  EXPECT_EQ(Query("SELECT LSTUSRPRF FROM Z9SRV.TOBJACCL WHERE OBJNAME = \"_Z_LNX_Heartbeat\" AND "
                  "NODEL = \"HUB_ORVANE\""),
            (Rows{{"testhost"}}));
}

TEST_F(StatusMethods, ThresholdsAndMessagesReachTheTakeActionLog) {
  Outcome thresholds =
      call("QX_Thresholds", "<userid>OPERATOR1</userid><target>web01.lnx</target>"
                            "<name>Linux_CPU_Busy_Crit</name>"
                            "<thresholdname>Cpu_Use.Busy_Percent</thresholdname>"
                            "<thresholdvalue>90</thresholdvalue>");
  ASSERT_EQ(thresholds.status, 0) << thresholds.error;
  Outcome wto = call("QX_WTO", "<data>Backup finished</data><severity>2</severity>"
                               "<category>backup</category>");
  ASSERT_EQ(wto.status, 0) << wto.error;
  Rows log = actionLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0][0], "Z9SRV.CLACTRMT");
  EXPECT_EQ(log[0][2],
            "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"Linux_CPU_Busy_Crit\">"
            "<threshold column=\"BUSYPCT\">90</threshold></situation></overrides>");
  EXPECT_EQ(log[1][0], "Z9SRV.CLACTLCL");
  EXPECT_EQ(log[1][2], "message:severity=2;Category=backup;message=Backup finished");
  // The answer is the hub's one row with RC 0.
  EXPECT_NE(wto.text.find("<ROW>"), std::string::npos) << wto.text;
}

TEST_F(StatusMethods, RequestsThatMustNotWriteChangeNothing) {
  size_t statuses = Query("SELECT SITNAME FROM Z9SRV.TSITSTSH").size();
  struct Case {
    const char* method;
    const char* inner;
    bool refused;
  } cases[] = {
      // A separator of the status text inside a client value.
      {"QX_Alert", "<name>Linux_Disk_Space_Full</name><source>db02.lnx</source><data>a~b</data>", true},
      // An alert attribute without its object.
      {"QX_Alert", "<name>Linux_Disk_Space_Full</name><data><Disk_Used>9</Disk_Used></data>", true},
      // A quote in a value stays a value of the subquery: no open event matches it.
      {"QX_Reset", "<name>Linux_CPU_Busy_Crit</name><source>x\" OR \"1\" = \"1</source>", false},
  };
  for (const Case& c : cases) {
    Outcome o = call(c.method, c.inner);
    EXPECT_EQ(o.status != 0, c.refused) << c.inner << ": " << o.status << " " << o.error;
  }
  EXPECT_EQ(Query("SELECT SITNAME FROM Z9SRV.TSITSTSH").size(), statuses);
  EXPECT_EQ(column(current("Linux_CPU_Busy_Crit", "web01.lnx"), 0), (Texts{"Y"}));
}

}  // namespace
}  // namespace enginetest
