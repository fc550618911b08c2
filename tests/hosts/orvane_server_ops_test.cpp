// orvane-server's operations pages and audit trail on a temporary instance (sample hub on
// SQLite, a free loopback port): /metrics scraped during traffic moves its counters, /health
// answers 200 on the sample hub and 503 naming a hub whose database is missing, and every kind
// of request that changes hub data leaves one audit line (refused ones included, never a
// password), while reads leave none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hosts/gateway_fixture.h"
#include "tests/hosts/hub_test_support.h"

namespace {

using gatewaytest::envelope;
using gatewaytest::readFile;
using gatewaytest::request;
using Reply = gatewaytest::HttpReply;

// Runs the real server process in a fresh folder for each test and judges it from outside, by its
// HTTP answers and by the audit file it writes. A test calls start() first, since soap() and get()
// need the port the server then listens on. Metrics text becomes numbers through lines(), sample()
// and requests(), so most checks on counters compare two scrapes instead of fixed totals. The
// audit test works the same way, counting the lines of audit.log before and after a request.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of the sample line beginning with `series`, or -1.
double sample(const std::string& text, const std::string& series) {
  // The space after the series is part of the match, so `series` must be the full name with its
  // labels, and a longer name that starts the same is not taken. For "orvane_requests_active 0"
  // the text after the space is "0", which gives 0.
  for (const std::string& line : lines(text)) {
    if (line.compare(0, series.size() + 1, series + " ") == 0) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // A missing series stays distinct from one that stands at 0, so a check for 0 also proves that
  // the page lists the series.
  return -1;
}

// Reads one request counter by its three labels, which must be given in the order the page prints
// them.
double requests(const std::string& text, const char* interface, const char* method,
                const char* outcome) {
  double v = sample(text, std::string("orvane_requests_total{interface=\"") + interface +
                              "\",method=\"" + method + "\",outcome=\"" + outcome + "\"}");
  // A counter may be absent until its first request. Counting it as 0 keeps differences right:
  // three new requests give 3 - 0 = 3, where -1 would give 4.
  return v < 0 ? 0 : v;
}

// A temporary instance: the sample hub, a broker file that also names HUB_GONE at a missing
// database, a hub list (the sample hub under "soap", and `extraHubs`), and orvane-server.
class Instance : public ::testing::Test {
 protected:
  // Prepares the files but leaves the server stopped, so that a test can hand start() more hubs.
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/orvane-ops-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_EQ(hubtest::CreateSampleHub(dir_ + "/hub.db", false, &error), 0) << error;
    // The "missing" folder is never created, which is what makes HUB_GONE unreachable. Each
    // unnamed stream here closes at the end of its statement, so the files are complete before a
    // server can read them.
    std::ofstream(dir_ + "/broker.txt") << "HUB_ORVANE HUB_ORVANE hub.db\n"
                                        << "HUB_GONE HUB_GONE missing/gone.db\n";
    mkdir((dir_ + "/HTML").c_str(), 0700);
    std::ofstream(dir_ + "/HTML/notes.txt") << "notes\n";
    // Run by the "stored request" case of the audit test through QX_Execute, which leaves a line
    // for this QX_Reset as well as its own.
    std::ofstream(dir_ + "/HTML/stored-reset.xml")
        << envelope("<QX_Reset><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source></QX_Reset>");
  }

  void TearDown() override {
    // The server has to be gone before its folder is removed. SIGKILL gives it no orderly end, so
    // these tests check no exit status.
    if (server_.pid > 0) server_.stop(SIGKILL);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Writes the hub list and starts the server; true once it printed its URL.
  bool start(const std::string& extraHubs = "") {
    // `extraHubs` goes in just before the closing tag, so it must hold whole HUB elements, written
    // one tag a line like the first.
    std::ofstream(dir_ + "/HTML/kshxhubs.xml")
        << "<ENTERPRISE>\n<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Service_Name>soap</Service_Name>\n"
           "<Alias>soap</Alias>\n</HUB>\n"
        << extraHubs << "</ENTERPRISE>\n";
    server_.dir = dir_;
    return server_.start({{"KSH_AUDIT_FILE", dir_ + "/audit.log"}});
  }

  Reply soap(const std::string& method) {
    return request(server_.port, "POST", "/soap/", envelope(method));
  }
  Reply get(const std::string& target) { return request(server_.port, "GET", target); }
  // Reads the whole file anew on each call. A final newline adds no empty element, so size() is
  // the number of audit lines.
  std::vector<std::string> audit() { return lines(readFile(dir_ + "/audit.log")); }

  std::string dir_;
  gatewaytest::Gateway server_;
};

const char kCpuGet[] =
    "<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>";

}  // namespace

TEST_F(Instance, MetricsMoveWithTrafficAndNameEveryHub) {
  ASSERT_TRUE(start()) << readFile(dir_ + "/err.log");
  Reply first = get("/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
      << first.head;
  // Expects 0 and not sample()'s -1, so the hub must be listed before any request has used it.
  EXPECT_EQ(sample(first.body, "orvane_hub_path_up{hub=\"soap\",tav=\"HUB_ORVANE\"}"), 0)
      << "no request has reached the hub yet";

  // Traffic while the page is scraped: good reads, a body that is not XML, a bad GET action.
  std::vector<std::thread> clients;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<int> statuses(6, 0);
  for (int i = 0; i < 3; i++) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] { statuses[i] = soap(kCpuGet).status; });
  }
  // No method can be read from this body, so it is counted under "unknown"; so is the unrecognised
  // action of the next request.
  clients.emplace_back([&] { statuses[3] = request(server_.port, "POST", "/soap/", "not xml").status; });
  clients.emplace_back([&] { statuses[4] = get("/soap/?action=nosuch").status; });
  clients.emplace_back([&] { statuses[5] = get("/metrics").status; });
  // All the requests must have been answered before the second scrape, or the exact differences
  // below would not hold.
  for (auto& c : clients) c.join();
  EXPECT_EQ(statuses[5], 200);

  Reply after = get("/metrics");
  ASSERT_EQ(after.status, 200);
  const std::string& a = after.body;
  const std::string& b = first.body;
  EXPECT_EQ(requests(a, "soap", "QX_Get", "ok") - requests(b, "soap", "QX_Get", "ok"), 3) << a;
  EXPECT_EQ(requests(a, "soap", "unknown", "client_fault") -
                requests(b, "soap", "unknown", "client_fault"),
            1)
      << a;
  EXPECT_EQ(requests(a, "get", "unknown", "client_fault") -
                requests(b, "get", "unknown", "client_fault"),
            1)
      << a;
  // Refusals by the entry's checks and by an action's handler are the client's.
  EXPECT_EQ(soap("<QX_WTO><severity>2</severity></QX_WTO>").status, 500);
  EXPECT_NE(get("/soap/?action=addhub&tavname=HUB_NEW").status, 0);
  // A third scrape, compared with the second. Both refusals carry a method name the server knows,
  // so they count under QX_WTO and addhub and not under "unknown".
  std::string refused = get("/metrics").body;
  EXPECT_EQ(requests(refused, "soap", "QX_WTO", "client_fault") -
                requests(a, "soap", "QX_WTO", "client_fault"),
            1)
      << refused;
  EXPECT_EQ(requests(refused, "get", "addhub", "client_fault") -
                requests(a, "get", "addhub", "client_fault"),
            1)
      << refused;
  // The four are the three reads and the body that is not XML; the bad action counts under "get".
  // sample() is used directly, so the series must already be on the first page: were it missing
  // there, the difference would be 4 - (-1) = 5.
  EXPECT_EQ(sample(a, "orvane_request_duration_seconds_count{interface=\"soap\"}") -
                sample(b, "orvane_request_duration_seconds_count{interface=\"soap\"}"),
            4);
  EXPECT_GT(sample(a, "orvane_http_sent_bytes_total"), sample(b, "orvane_http_sent_bytes_total"));
  EXPECT_EQ(sample(a, "orvane_hub_path_up{hub=\"soap\",tav=\"HUB_ORVANE\"}"), 1) << a;
  EXPECT_EQ(sample(a, "orvane_hub_communication_failures_total{hub=\"soap\"}"), 0);
  // The scrape that reads this gauge is itself being answered, yet the expected value is 0, so it
  // does not count itself.
  EXPECT_EQ(sample(a, "orvane_requests_active"), 0);
  EXPECT_EQ(sample(a, "orvane_persistent_requests"), 0);

  // A persistent request stays registered after its answer.
  Reply persisted = soap(
      "<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target>"
      "<PersistRequest/></QX_Get>");
  ASSERT_NE(persisted.body.find("handle=\""), std::string::npos) << persisted.body;
  EXPECT_EQ(sample(get("/metrics").body, "orvane_persistent_requests"), 1);
}

TEST_F(Instance, HealthIsUpOnTheSampleHub) {
  ASSERT_TRUE(start()) << readFile(dir_ + "/err.log");
  Reply health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.head.find("Content-Type: application/json"), std::string::npos);
  // Compares the whole body, so key order and the final newline matter. No request may come before
  // it, as the zero counts show. The hub is already up here, although orvane_hub_path_up starts at
  // 0 on a fresh server.
  EXPECT_EQ(health.body,
            "{\"status\":\"up\",\"failing\":[],\"hubs\":[{\"hub\":\"soap\",\"tav\":\"HUB_ORVANE\","
            "\"up\":true,\"statements_last_minute\":0,\"server_faults_last_minute\":0}]}\n");
}

TEST_F(Instance, HealthNamesTheHubWhoseDatabaseIsUnreachable) {
  ASSERT_TRUE(start("<HUB>\n<TAV_Name>HUB_GONE</TAV_Name>\n<Service_Name>gone</Service_Name>\n"
                    "<Alias>gone</Alias>\n</HUB>\n"))
      << readFile(dir_ + "/err.log");
  // One failing hub is enough for 503, even though the sample hub is up in the same answer.
  Reply health = get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("\"status\":\"down\",\"failing\":[\"gone\"]"), std::string::npos)
      << health.body;
  // The failing hub says why in words, beside its status number.
  EXPECT_NE(health.body.find("\"reason\":\"no path to the hub (status "), std::string::npos)
      << health.body;
  EXPECT_NE(health.body.find("{\"hub\":\"soap\",\"tav\":\"HUB_ORVANE\",\"up\":true,"),
            std::string::npos)
      << health.body;
  std::string metrics = get("/metrics").body;
  EXPECT_EQ(sample(metrics, "orvane_hub_path_up{hub=\"gone\",tav=\"HUB_GONE\"}"), 0) << metrics;
  // No request was sent to "gone" before this scrape, so the failure comes from the /health call
  // above, which must stay first. The number of attempts is left open, hence at least 1.
  EXPECT_GE(sample(metrics, "orvane_hub_communication_failures_total{hub=\"gone\"}"), 1)
      << metrics;
  // The other hub keeps serving.
  EXPECT_NE(soap(kCpuGet).body.find("<SOAP-CHK:Success"), std::string::npos);
}

TEST_F(Instance, EveryChangeOfHubDataLeavesOneAuditLine) {
  ASSERT_TRUE(start()) << readFile(dir_ + "/err.log");
  // One row is one request, sent in this order to the same server. `audited` is matched as a piece
  // of the line, so it can stop early: the client delete ends at "outcome":" and accepts any
  // outcome. The alert and hub addition rows check user and client instead. In the hub removal,
  // %23 is an encoded #, so the table reads #99.
  struct Case {
    const char* what;
    std::string method;   // SOAP method element, or empty for a GET target
    std::string target;
    const char* audited;  // expected start of the line's method, table and outcome; null: none
    // A request file's own line comes after the line of what it ran: that one's text.
    const char* ranInside = nullptr;
  } cases[] = {
      {"read", kCpuGet, "", nullptr},
      {"client select", "<QX_SQL><sql>SELECT SITNAME FROM Z9SRV.TSITDESC</sql></QX_SQL>", "",
       nullptr},
      {"alert",
       "<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source><type>sampled</type>"
       "<data>busy</data><userid>OPERATOR1</userid><password>s3cr3tpw</password></QX_Alert>",
       "", "\"user\":\"OPERATOR1\",\"client\":\"127.0.0.1:"},
      {"reset", "<QX_Reset><name>Unix_Process_Missing</name><source>aix01.unx</source></QX_Reset>",
       "", "\"method\":\"QX_Reset\",\"table\":\"Z9SRV.TSITSTSH\",\"outcome\":\"ok\""},
      {"activate",
       "<QX_Activate><name>Linux_Disk_Space_Full</name><source>orvhub.lnx</source>"
       "<type>situation</type></QX_Activate>",
       "", "\"method\":\"QX_Activate\",\"table\":\"Z9SRV.TOBJACCL\",\"outcome\":\"ok\""},
      {"thresholds without a target", "<QX_Thresholds><name>X</name></QX_Thresholds>", "",
       "\"method\":\"QX_Thresholds\",\"table\":\"\",\"outcome\":\"refused\",\"reason\":\"Must "
       "specify a target with QX Thresholds method\""},
      {"wto", "<QX_WTO><data>Nightly backup finished</data></QX_WTO>", "",
       "\"method\":\"QX_WTO\",\"table\":\"Z9SRV.CLACTLCL\",\"outcome\":\"ok\""},
      {"wto without data", "<QX_WTO><severity>2</severity></QX_WTO>", "",
       "\"method\":\"QX_WTO\",\"table\":\"\",\"outcome\":\"refused\",\"reason\":\"Must specify "
       "data for QX WTO method\""},
      {"take action",
       "<QX_Action><action>start</action><table>Z9SRV.CLACTRMT</table><target>web01.lnx</target>"
       "<name>Linux_Disk_Space_Full</name><filter>ACTSECURE;EQ;ORVADMIN</filter>"
       "<filter>CLCMD;EQ;df -k /srv/www</filter></QX_Action>",
       "", "\"method\":\"QX_Action\",\"table\":\"Z9SRV.CLACTRMT\",\"outcome\":\"ok\""},
      {"client delete", "<QX_SQL><sql>DELETE FROM Z9SRV.TNODELST WHERE NODE = 'none'</sql></QX_SQL>",
       "", "\"method\":\"QX_SQL\",\"table\":\"\",\"outcome\":\""},
      {"get insert", "",
       "/soap/?action=insert&table=Z9SRV.TNODELST&column=NODELIST&column=NODE&userid=OPERATOR1"
       "&password=s3cr3tpw",
       "\"method\":\"insert\",\"table\":\"Z9SRV.TNODELST\""},
      {"get delete", "", "/soap/?action=delete&table=OLNX.CPUUSE&filter=ORIGINNODE;EQ;nobody",
       "\"method\":\"delete\",\"table\":\"OLNX.CPUUSE\",\"outcome\":\"ok\""},
      {"get update without a table", "", "/soap/?action=update",
       "\"method\":\"update\",\"table\":\"\",\"outcome\":\"refused\""},
      {"get read", "", "/soap/?action=start&table=OLNX.CPUUSE", nullptr},
      {"stored request", "<QX_Execute><filename>stored-reset.xml</filename></QX_Execute>", "",
       "\"method\":\"QX_Execute\",\"table\":\"\",\"outcome\":\"ok\"",
       "\"method\":\"QX_Reset\",\"table\":\"Z9SRV.TSITSTSH\",\"outcome\":\"ok\""},
      {"sub-request of an export",
       "<QX_Export><filename>report.xml</filename><request><QX_Get><table>Z9SRV.TNODELST</table>"
       "<action>delete</action><filter>NODE;EQ;nothing</filter></QX_Get></request></QX_Export>",
       "", "\"method\":\"QX_Export\",\"table\":\"\",\"outcome\":\"ok\"",
       "\"method\":\"QX_Get(delete)\",\"table\":\"Z9SRV.TNODELST\""},
      {"hub addition without its items", "", "/soap/?action=addhub&tavname=HUB_NEW",
       "\"user\":\"\",\"client\":\"127.0.0.1:"},
      {"hub removal", "", "/soap/?action=delhub&DelHubList=%2399",
       "\"method\":\"delhub\",\"table\":\"#99\""},
  };
  // Total over all rows, 13 single lines and two rows with 2 lines each, so 17. Comparing it with
  // the file at the end catches a line that appeared after its own row was checked.
  size_t expected = 0;
  for (const Case& c : cases) {
    // Serves as the old count and, later, as the index of the first new line.
    size_t before = audit().size();
    Reply r = c.method.empty() ? get(c.target) : soap(c.method);
    // Only asks for an answer, since several rows are meant to be refused.
    EXPECT_NE(r.status, 0) << c.what;
    // Read without waiting, so the server must have written its line by the time the answer is
    // complete.
    std::vector<std::string> got = audit();
    if (c.audited == nullptr) {
      // The file may still be empty here, as for the first row, and back() on an empty vector is
      // undefined.
      EXPECT_EQ(got.size(), before) << c.what << ": " << (got.empty() ? "" : got.back());
      continue;
    }
    size_t added = c.ranInside != nullptr ? 2 : 1;
    expected += added;
    // Must end the test on failure, because the lines below index the new entries. For the stored
    // request, got[before] is the QX_Reset line and got.back() the QX_Execute line.
    ASSERT_EQ(got.size(), before + added) << c.what << "\n" << r.body;
    if (c.ranInside != nullptr) {
      EXPECT_NE(got[before].find(c.ranInside), std::string::npos) << c.what << ": " << got[before];
    }
    EXPECT_NE(got.back().find(c.audited), std::string::npos) << c.what << ": " << got.back();
    EXPECT_NE(got.back().find("\"hub\":\"soap\""), std::string::npos) << got.back();
  }
  std::string all = readFile(dir_ + "/audit.log");
  // The alert and the GET insert both sent this password, one in XML and one in the query string.
  EXPECT_EQ(all.find("s3cr3tpw"), std::string::npos) << "a password reached the audit file";
  EXPECT_EQ(lines(all).size(), expected);
  // Anchored at the start, so the time must be the first key, to the second and ending in Z.
  std::regex stamp("^\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",");
  for (const std::string& line : lines(all)) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/audit.log").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps only the permission bits: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
