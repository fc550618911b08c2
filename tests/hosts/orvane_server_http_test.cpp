// The gateway driven over HTTP through orvane-server on a temporary instance (both engines
// where the hub matters): every SOAP method's main path and refusals, the GET actions, static
// files and traversal attempts, an over-long body, persistent requests resumed, refused and
// expired, hubs added and removed at run time, and a stop while several requests run.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sql/hubadmin.h"
#include "tests/hosts/gateway_fixture.h"

namespace {

using namespace gatewaytest;

// The handle attribute of an answer's TABLE element, "" when there is none.
std::string handleOf(const std::string& body) {
  size_t at = body.find(" handle=\"");
  if (at == std::string::npos) return "";
  at += 9;
  return body.substr(at, body.find('"', at) - at);
}

// An instance on a sample hub of the test's engine, with a file outside the file directory and
// a symbolic link to it inside; the server is started by each test with its own settings.
class HttpTest : public ::testing::TestWithParam<SqlEngine> {
 protected:
  void SetUp() override { makeInstance(GetParam()); }

  void makeInstance(SqlEngine engine) {
    engine_ = engine;
    char pattern[] = "/tmp/orvane-http-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_.dir = dir_;
    std::string error;
    hub_ = makeSampleHub(engine, dir_, &address_, &error);
    ASSERT_FALSE(hub_.empty()) << error;
    Gateway::writeInstance(dir_, address_);
    std::ofstream(dir_ + "/secret.txt") << "outside the file directory\n";
    ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/HTML/link.txt").c_str()), 0);
  }

  void TearDown() override {
    if (server_.pid > 0) {
      kill(server_.pid, SIGKILL);
      waitpid(server_.pid, nullptr, 0);
      server_.pid = -1;
    }
    dropHub(engine_, hub_);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  bool start(const std::map<std::string, std::string>& extra = {}) { return server_.start(extra); }

  HttpReply soap(const std::string& method) {
    return request(server_.port, "POST", "/soap/", envelope(method));
  }
  HttpReply get(const std::string& target) { return request(server_.port, "GET", target); }

  // The rows of a statement on the hub itself, each row's values joined by '|' with the
  // padding of fixed-width columns dropped.
  std::vector<std::string> hubRows(const std::string& sql) {
    if (sql == kActionLog) return actionLog();
    HubAdmin_Result result;
    std::string error;
    EXPECT_EQ(HubAdmin_Query(hub_.c_str(), sql.c_str(), &result, &error), 0) << error << "\n" << sql;
    std::vector<std::string> rows;
    for (const auto& row : result.rows) {
      std::string joined;
      for (size_t i = 0; i < row.size(); i++) {
        std::string value = row[i];
        while (!value.empty() && value.back() == ' ') value.pop_back();
        joined += (i > 0 ? "|" : "") + value;
      }
      rows.push_back(joined);
    }
    return rows;
  }

  // The hub's log of take actions (a table of its own, outside the hub dialect) as
  // "TABLENAME|TARGET|COMMAND" rows, read from the hub file; on PostgreSQL nothing is read
  // and the log holds the one row kUnread.
  std::vector<std::string> actionLog() {
    if (engine_ != SqlEngine::SQLITE) return {kUnread};
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(hub_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT TABLENAME || '|' || TARGET || '|' || COMMAND FROM HUB_ACTIONLOG",
                             -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          rows.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
  }

  static constexpr const char* kActionLog = "HUB_ACTIONLOG";
  static constexpr const char* kUnread = "(not read)";

  SqlEngine engine_ = SqlEngine::SQLITE;
  std::string dir_;
  std::string hub_;
  std::string address_;  // the hub's address in the broker file
  Gateway server_;
};

INSTANTIATE_TEST_SUITE_P(Engines, HttpTest, ::testing::Values(SqlEngine::SQLITE, SqlEngine::POSTGRES),
                         SqlEngineName);

// Tests where the hub's engine does not matter run on a hub file only.
class HttpFileTest : public HttpTest {
 protected:
  void SetUp() override { makeInstance(SqlEngine::SQLITE); }
};

// Each method's main path answers a success envelope, and what it changed is read back from
// the hub.
TEST_P(HttpTest, EverySoapMethodAnswersItsMainPath) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  const char* kStatus = "SELECT ATOMIZE, DELTASTAT FROM Z9SRV.TSITSTSC WHERE SITNAME = "
                        "'Linux_CPU_Busy_Crit' AND ORIGINNODE = 'web01.lnx' AND ATOMIZE = 'http-alert'";
  const char* kDistribution = "SELECT OBJNAME, NODEL, OPERATION FROM Z9SRV.TOBJACCL WHERE "
                              "OBJNAME = 'Linux_Disk_Space_Full' AND QIBCLASSID = '5625'";
  struct Case {
    const char* name;
    const char* method;
    const char* answer;    // a text the success envelope holds ("" for none)
    const char* readBack;  // a statement on the hub whose rows hold `row` (null: none)
    const char* row;
    bool present;          // false: the rows must not hold `row`
  } cases[] = {
      {"QX_Get", "<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target>"
                 "<column>ORIGINNODE</column><column>CPU</column></QX_Get>",
       "<ROW>", nullptr, nullptr, true},
      {"QX_SQL", "<QX_SQL><sql>SELECT SITNAME, ORIGINNODE FROM Z9SRV.TSITSTSC</sql>"
                 "<table>Z9SRV.TSITSTSC</table></QX_SQL>",
       "<ROW>", nullptr, nullptr, true},
      {"QX_Alert", "<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                   "<item>http-alert</item><data>raised over HTTP</data></QX_Alert>",
       "", kStatus, "http-alert|Y", true},
      {"QX_Acknowledge", "<QX_Acknowledge><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                         "<item>http-alert</item><expire>60</expire></QX_Acknowledge>",
       "", kStatus, "http-alert|A", true},
      {"QX_Resurface", "<QX_Resurface><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                       "<item>http-alert</item></QX_Resurface>",
       "", kStatus, "http-alert|E", true},
      {"QX_Reset", "<QX_Reset><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
                   "<item>http-alert</item></QX_Reset>",
       "", kStatus, "http-alert|N", true},
      {"QX_Activate", "<QX_Activate><name>Linux_Disk_Space_Full</name><source>orvhub.lnx</source>"
                      "<type>situation</type></QX_Activate>",
       "", kDistribution, "Linux_Disk_Space_Full|orvhub.lnx|R", true},
      {"QX_Deactivate", "<QX_Deactivate><name>Linux_Disk_Space_Full</name><source>orvhub.lnx</source>"
                        "<type>situation</type></QX_Deactivate>",
       "", kDistribution, "Linux_Disk_Space_Full|orvhub.lnx|R", false},
      {"QX_Thresholds", "<QX_Thresholds><target>web01.lnx</target><name>Linux_Disk_Space_Low</name>"
                        "<keyname>Fs_Use.Mount_Dir</keyname><keyvalue>/srv/www</keyvalue>"
                        "<thresholdname>Fs_Use.Used_Percent</thresholdname>"
                        "<thresholdvalue>90</thresholdvalue></QX_Thresholds>",
       "", kActionLog,
       "Z9SRV.CLACTRMT|web01.lnx|thresh:<?xml version=\"1.0\"?><overrides><situation "
       "name=\"Linux_Disk_Space_Low\"><key column=\"MOUNTDIR\" value=\"/srv/www\"><threshold "
       "column=\"USEDPCT\">90</threshold></key></situation></overrides>",
       true},
      {"QX_WTO", "<QX_WTO><data>backup over HTTP finished</data><severity>2</severity>"
                 "<category>Backup</category></QX_WTO>",
       "", kActionLog, "Z9SRV.CLACTLCL|*HUB|message:severity=2;Category=Backup;message=backup over HTTP finished",
       true},
      {"QX_Action insert", "<QX_Action><action>insert</action><table>Z9SRV.TNODELST</table><row>"
                           "<column name=\"NODELIST\">Http_Tier</column><column name=\"NODE\">web01.log"
                           "</column><column name=\"NODETYPE\">M</column></row></QX_Action>",
       "", "SELECT NODELIST, NODE FROM Z9SRV.TNODELST WHERE NODELIST = 'Http_Tier'",
       "Http_Tier|web01.log", true},
      {"QX_Action start", "<QX_Action><action>start</action><table>Z9SRV.CLACTRMT</table>"
                          "<target>web01.lnx</target><name>Linux_Disk_Space_Full</name>"
                          "<filter>ACTSECURE;EQ;ORVADMIN</filter><filter>CLCMD;EQ;df -k /srv</filter>"
                          "</QX_Action>",
       "", kActionLog, "Z9SRV.CLACTRMT|web01.lnx|df -k /srv", true},
  };
  for (const Case& c : cases) {
    HttpReply reply = soap(c.method);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(faultOf(reply), "") << c.name << "\n" << reply.body;
    EXPECT_NE(reply.body.find("<SOAP-CHK:Success"), std::string::npos) << c.name << "\n" << reply.body;
    EXPECT_NE(reply.body.find(c.answer), std::string::npos) << c.name << "\n" << reply.body;
    if (c.readBack != nullptr) {
      std::vector<std::string> rows = hubRows(c.readBack);
      if (rows == std::vector<std::string>{kUnread}) continue;
      std::string all;
      for (const std::string& row : rows) all += row + "\n";
      EXPECT_EQ(std::find(rows.begin(), rows.end(), c.row) != rows.end(), c.present)
          << c.name << ": " << c.readBack << "\n" << all;
    }
  }
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// Refusals answered as SOAP faults over HTTP, the server serving on after each.
TEST_P(HttpTest, SoapRefusalsAreFaults) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  struct Case {
    const char* name;
    std::string body;  // the whole request body
    const char* fault;
  } cases[] = {
      {"not XML", "<SOAP-ENV:Envelope><QX_Get>", nullptr},
      {"no method", envelope("<QX_Nothing/>"), "Invalid or missing QX method in string."},
      {"QX_Get unknown table", envelope("<QX_Get><table>NO.SUCHTABLE</table></QX_Get>"),
       "Invalid object name"},
      {"QX_Get without table", envelope("<QX_Get><target>web01.lnx</target></QX_Get>"), nullptr},
      {"QX_SQL bad statement",
       envelope("<QX_SQL><sql>SELEKT nothing</sql><table>Z9SRV.TSITSTSC</table></QX_SQL>"), nullptr},
      {"QX_Alert without source", envelope("<QX_Alert><name>Linux_CPU_Busy_Crit</name></QX_Alert>"),
       "Invalid or missing source name for QX_Alert."},
      {"QX_Acknowledge bad expire",
       envelope("<QX_Acknowledge><name>s</name><expire>0</expire></QX_Acknowledge>"),
       "Invalid QX_Alert expire value."},
      {"QX_Reset results without timestamp",
       envelope("<QX_Reset><name>s</name><results>r</results></QX_Reset>"),
       "Missing timestamp for results in QX status method."},
      {"QX_Resurface without name", envelope("<QX_Resurface><source>web01.lnx</source></QX_Resurface>"),
       "Invalid or missing object name."},
      {"QX_Activate without source",
       envelope("<QX_Activate><name>Linux_CPU_Busy_Crit</name></QX_Activate>"),
       "Invalid or missing object name."},
      {"QX_Deactivate without source",
       envelope("<QX_Deactivate><name>Linux_CPU_Busy_Warn</name></QX_Deactivate>"),
       "Invalid or missing object name."},
      {"QX_Thresholds without target",
       envelope("<QX_Thresholds><name>s</name><thresholdname>a</thresholdname>"
                "<thresholdvalue>1</thresholdvalue></QX_Thresholds>"),
       "Must specify a target with QX Thresholds method"},
      {"QX_WTO without data", envelope("<QX_WTO><severity>2</severity></QX_WTO>"),
       "Must specify data for QX WTO method"},
      {"QX_Action without action", envelope("<QX_Action><table>Z9SRV.TNODELST</table></QX_Action>"),
       nullptr},
      {"QX_Action unknown action",
       envelope("<QX_Action><action>drop</action><table>Z9SRV.TNODELST</table></QX_Action>"),
       nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = request(server_.port, "POST", "/soap/", c.body);
    EXPECT_EQ(reply.status, 500) << c.name;  // SOAP 1.1: every fault answers 500
    std::string fault = faultOf(reply);
    EXPECT_NE(fault, "") << c.name << "\n" << reply.body;
    if (c.fault != nullptr) {
      EXPECT_EQ(fault, c.fault) << c.name << "\n" << reply.body;
    }
    EXPECT_NE(reply.body.find("</SOAP-ENV:Envelope>"), std::string::npos) << c.name;
  }
  EXPECT_GT(count(request(server_.port, "POST", "/soap/", kCpuRequest).body, "<ROW>"), 0);
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// The GET actions of a hub's service: rows with the style sheet line, a row inserted and
// deleted, update refused, situation events, and unknown actions.
TEST_P(HttpTest, GetActionsAnswerOverHttp) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  HttpReply rows = get("/soap/?action=start&table=OLNX.CPUUSE&targets=web01.lnx&column=ORIGINNODE"
                       "&column=CPU&xsl=rows.xsl");
  EXPECT_EQ(rows.status, 200);
  EXPECT_NE(rows.head.find("xml"), std::string::npos) << rows.head;
  EXPECT_NE(rows.body.find("<?xml-stylesheet type=\"text/xsl\" href=\"rows.xsl\" ?>"), std::string::npos)
      << rows.body;
  EXPECT_GT(count(rows.body, "<ROW>"), 0) << rows.body;
  EXPECT_NE(rows.body.find("web01.lnx"), std::string::npos);
  EXPECT_EQ(rows.body.find("orvhub.lnx"), std::string::npos);

  const std::string list = "SELECT NODELIST, NODE FROM Z9SRV.TNODELST WHERE NODELIST = 'Get_Tier'";
  HttpReply insert = get("/soap/?action=insert&table=Z9SRV.TNODELST&filter=NODELIST;EQ;Get_Tier"
                         "&filter=NODE;EQ;db02.lnx&filter=NODETYPE;EQ;M");
  EXPECT_EQ(insert.status, 200) << insert.body;
  EXPECT_NE(insert.body.find("<RC>0</RC>"), std::string::npos) << insert.body;
  EXPECT_EQ(hubRows(list), std::vector<std::string>{"Get_Tier|db02.lnx"});
  HttpReply removed = get("/soap/?action=delete&table=Z9SRV.TNODELST&filter=NODELIST;EQ;Get_Tier");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(hubRows(list).empty());

  // A query string carries no values to set: update has nothing to build. Requests that
  // cannot start are answered with the error page, with the status of the cause.
  HttpReply update = get("/soap/?action=update&table=Z9SRV.TNODELST&filter=NODELIST;EQ;Web_Tier");
  EXPECT_EQ(update.status, 400) << update.body;
  EXPECT_NE(update.body.find("Unable to start request."), std::string::npos) << update.body;
  EXPECT_EQ(hubRows("SELECT NODE FROM Z9SRV.TNODELST WHERE NODELIST = 'Web_Tier'").empty(), false);

  HttpReply events = get("/soap/?action=events&table=Z9SRV.TSITSTSC");
  EXPECT_EQ(events.status, 200) << events.body;
  EXPECT_NE(events.body.find("</REQUEST>"), std::string::npos) << events.body;

  struct Refusal {
    const char* target;
    int status;
    const char* text;
  } refusals[] = {
      {"/soap/?action=nothing", 400, "Invalid or missing action in query string."},
      {"/soap/?action=START&table=OLNX.CPUUSE", 400, "Invalid or missing action in query string."},
      {"/soap/?action=start", 400, "Unable to start request."},
      {"/soap/?action=start&table=NO.SUCHTABLE", 404, "Invalid object name: NO.SUCHTABLE"},
      {"/soap/?action=start&table=OLNX.CPUUSE&filter=CPU;1", 400, "Unable to start request."},
      {"/soap/?action=start&table=OLNX.CPUUSE&userid=ABCDEFGHIJKLMNOPQ", 400,
       "Unable to start request."},
      {"/soap/?action=start&table=OLNX.CPUUSE&sql=SELECT%20NOSUCH%20FROM%20OLNX.CPUUSE", 400,
       "NOSUCH is not a column"},
      {"/soap/?action=addhub&tavname=X", 400, "Unable to start request."},
      {"/soap/?action=addhub&tavname=X%0AY&servicename=x&aliasname=x", 400, "Unable to add the hub."},
      {"/soap/?action=delhub&DelHubList=2", 400, "Unable to start request."},
      {"/soap/nosuch.htm", 404, "not found"},
  };
  for (const Refusal& r : refusals) {
    HttpReply reply = get(r.target);
    EXPECT_EQ(reply.status, r.status) << r.target;
    EXPECT_NE(reply.body.find(r.text), std::string::npos) << r.target << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("<ROW>"), std::string::npos) << r.target;
  }
  EXPECT_EQ(readFile(dir_ + "/HTML/kshxhubs.xml"), kHubList);
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// The login action on a hub that validates logons: a hub user is let in (the requested page),
// a wrong password or an over-long value gets the 401 page, a malformed query the 400 page.
TEST_P(HttpTest, LoginChecksTheHubUser) {
  std::string error;
  ASSERT_EQ(HubAdmin_AddUser(hub_.c_str(), "gateway", "gateway-pass", &error), 0) << error;
  ASSERT_EQ(HubAdmin_AddUser(hub_.c_str(), "operator1", "right-pass", &error), 0) << error;
  ASSERT_EQ(HubAdmin_SetProperty(hub_.c_str(), "VALIDATION", "Y", &error), 0) << error;
  std::ofstream(dir_ + "/HTML/welcome.htm") << "<HTML>welcome</HTML>\n";
  ASSERT_TRUE(start({{"ORVANE_SQL_USER", "gateway"}, {"ORVANE_SQL_PASSWORD", "gateway-pass"}}))
      << server_.log("err.log");
  struct Case {
    const char* query;
    int status;
    const char* text;
  } cases[] = {
      {"action=login&userid=operator1&password=right-pass", 200, "welcome"},
      {"action=login&userid=operator1&password=wrong-pass", 401, "Invalid user ID or password."},
      {"action=login&userid=nobody&password=right-pass", 401, "Invalid user ID or password."},
      {"action=login&userid=operator1&password=right-passXXXXXXXXXXXXXXXXX", 401,
       "Invalid user ID or password."},
      {"action=login&userid=operator1", 400, "takes a user ID and a password"},
      {"action=login&userid=operator1&password=right-pass&table=x", 400,
       "takes a user ID and a password"},
  };
  for (const Case& c : cases) {
    HttpReply reply = get(std::string("/soap/welcome.htm?") + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << "\n" << reply.body;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.query << "\n" << reply.body;
  }
  EXPECT_EQ(server_.log("trace.log").find("right-pass"), std::string::npos);
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// Files of the file directory are served; no name reaches a byte outside it.
TEST_F(HttpFileTest, StaticFilesStayInsideTheFileDirectory) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  HttpReply notes = get("/soap/notes.txt");
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.body, "static notes\n");
  HttpReply hubs = get("/soap/kshxhubs.xml");
  EXPECT_EQ(hubs.status, 200);
  EXPECT_NE(hubs.body.find("<TAV_Name>HUB_ORVANE</TAV_Name>"), std::string::npos) << hubs.body;

  // A file outside on a lower-case path (names are lower-cased before they are looked up),
  // so that an absolute name would find it.
  const std::string outside = "/tmp/orvane-http-outside-" + std::to_string(getpid()) + ".txt";
  std::ofstream(outside) << "outside the file directory\n";
  enum Answer { ILLEGAL, NOT_FOUND, NO_SERVICE };
  struct Attempt {
    std::string target;
    Answer answer;
  } attempts[] = {
      {"/soap/../secret.txt", ILLEGAL},
      {"/soap/..%2fsecret.txt", ILLEGAL},
      {"/soap/%2e%2e/secret.txt", ILLEGAL},
      {"/soap/%2E%2E%2Fsecret.txt", ILLEGAL},
      {"/soap/..%5csecret.txt", ILLEGAL},
      {"/soap/....//secret.txt", ILLEGAL},
      {"/soap/.hidden", ILLEGAL},
      {"/soap/%252e%252e%252fsecret.txt", NOT_FOUND},  // decoded once: a name of its own
      {"/soap/link.txt", NOT_FOUND},                   // a link out of the file directory
      {"/soap/%2flink.txt", NOT_FOUND},
      {"/soap/" + outside, NOT_FOUND},
      {"/soap/%2f" + outside.substr(1), NOT_FOUND},
      {"/soap//etc/passwd", NOT_FOUND},
      {"/soap/%2fetc%2fpasswd", NOT_FOUND},
      {"/../secret.txt", NO_SERVICE},
  };
  for (const Attempt& a : attempts) {
    HttpReply reply = get(a.target);
    EXPECT_EQ(reply.status, a.answer == ILLEGAL ? 400 : 404) << a.target;
    const char* page = a.answer == ILLEGAL ? "Illegal filename specified" : a.answer == NOT_FOUND ? "not found" : "Not Found";
    EXPECT_NE(reply.body.find(page), std::string::npos) << a.target << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("outside the file directory"), std::string::npos) << a.target;
    EXPECT_EQ(reply.body.find("root:"), std::string::npos) << a.target;
  }
  unlink(outside.c_str());
  // The server goes on serving.
  EXPECT_EQ(get("/soap/notes.txt").body, "static notes\n");
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// A body over KDH_MAX_BODY gets 413 without being read; the server serves on.
TEST_F(HttpFileTest, ABodyOverTheLimitGets413) {
  ASSERT_TRUE(start({{"KDH_MAX_BODY", "4096"}})) << server_.log("err.log");
  std::string big = envelope("<QX_Get><table>OLNX.CPUUSE</table><target>" + std::string(8000, 'x') +
                             "</target></QX_Get>");
  HttpReply over = request(server_.port, "POST", "/soap/", big);
  EXPECT_EQ(over.status, 413) << over.head;
  std::string chunked = "POST /soap/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; i++) chunked += "800\r\n" + std::string(2048, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  // A chunked body is cut off once past the limit: 413 or a closed connection, never run.
  HttpReply cut = sendRaw(server_.port, chunked);
  EXPECT_TRUE(cut.status == 0 || cut.status == 413) << cut.head << cut.body;
  HttpReply within = request(server_.port, "POST", "/soap/", kCpuRequest);
  EXPECT_EQ(within.status, 200);
  EXPECT_GT(count(within.body, "<ROW>"), 0) << within.body;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// A persistent request: answered with its handle, resumed by its user, another user's use of
// the handle runs a request of its own, and once expired the handle resumes nothing.
TEST_P(HttpTest, PersistentRequestsAreResumedOnlyByTheirUser) {
  ASSERT_TRUE(start({{"KSH_REQUEST_EXPIRY", "2"}})) << server_.log("err.log");
  auto cpu = [](const std::string& user, const std::string& system, const std::string& handle,
                bool persist) {
    return std::string("<QX_Get") + (persist ? " persist=\"yes\"" : "") +
           (handle.empty() ? "" : " handle=\"" + handle + "\"") + "><userid>" + user +
           "</userid><table>OLNX.CPUUSE</table><column>ORIGINNODE</column><column>CPU</column>"
           "<filter>ORIGINNODE;EQ;" + system + "</filter></QX_Get>";
  };
  HttpReply first = soap(cpu("alice", "web01.lnx", "", true));
  ASSERT_EQ(faultOf(first), "") << first.body;
  std::string handle = handleOf(first.body);
  ASSERT_FALSE(handle.empty()) << first.body;
  EXPECT_NE(first.body.find("web01.lnx"), std::string::npos);

  HttpReply resumed = soap(cpu("alice", "orvhub.lnx", handle, false));
  EXPECT_EQ(faultOf(resumed), "") << resumed.body;
  EXPECT_EQ(handleOf(resumed.body), handle) << resumed.body;
  EXPECT_NE(resumed.body.find("orvhub.lnx"), std::string::npos) << resumed.body;
  EXPECT_EQ(resumed.body.find("web01.lnx"), std::string::npos) << resumed.body;

  // Another user naming the handle gets a new request of its own, not alice's.
  HttpReply other = soap(cpu("mallory", "web01.lnx", handle, false));
  EXPECT_EQ(faultOf(other), "") << other.body;
  EXPECT_EQ(handleOf(other.body), "") << other.body;
  HttpReply again = soap(cpu("alice", "web01.lnx", handle, false));
  EXPECT_EQ(handleOf(again.body), handle) << again.body;

  // Past its expiry the handle resumes nothing. The scout sweeps every 2 s here, so either
  // the sweep or the resume deletes it; that the resume alone does, before any sweep, is
  // shown by the registry's tests, which drive its clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  HttpReply late = soap(cpu("alice", "web01.lnx", handle, false));
  EXPECT_EQ(faultOf(late), "") << late.body;
  EXPECT_EQ(handleOf(late.body), "") << late.body;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// A handle kept by a client from before a restart is unknown after it: naming it runs a new
// request of the client's own instead of resuming one that the new process made for another
// query (handles are not counted from the same start again).
TEST_P(HttpTest, AHandleFromBeforeARestartIsUnknownAfterIt) {
  auto cpu = [](const std::string& system, const std::string& handle, bool persist) {
    return std::string("<QX_Get") + (persist ? " persist=\"yes\"" : "") +
           (handle.empty() ? "" : " handle=\"" + handle + "\"") + "><userid>alice</userid>"
           "<table>OLNX.CPUUSE</table><column>ORIGINNODE</column><column>CPU</column>"
           "<filter>ORIGINNODE;EQ;" + system + "</filter></QX_Get>";
  };
  ASSERT_TRUE(start()) << server_.log("err.log");
  std::vector<std::string> before;
  for (int i = 0; i < 3; i++) before.push_back(handleOf(soap(cpu("web01.lnx", "", true)).body));
  ASSERT_FALSE(before[0].empty());
  ASSERT_EQ(server_.stop(), 0) << server_.log("err.log");

  ASSERT_TRUE(start()) << server_.log("err.log");
  std::vector<std::string> after;
  for (int i = 0; i < 3; i++) after.push_back(handleOf(soap(cpu("orvhub.lnx", "", true)).body));
  for (const std::string& old : before) {
    SCOPED_TRACE(old);
    EXPECT_EQ(std::count(after.begin(), after.end(), old), 0);
    HttpReply resumed = soap(cpu("web01.lnx", old, false));
    EXPECT_EQ(faultOf(resumed), "") << resumed.body;
    EXPECT_EQ(handleOf(resumed.body), "") << resumed.body;  // a new request, not a resumed one
  }
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// A hub added over HTTP gets a service of its own that answers, and is written into the hub
// list file; removed, it leaves the file and is not served after a restart.
TEST_P(HttpTest, HubsAreAddedAndRemovedOverHttp) {
  std::ofstream(dir_ + "/broker.txt", std::ios::app) << "RELAY_EAST RELAY_EAST " << address_ << "\n";
  // Listing other administration clients takes nothing from loopback. (A refusal needs a
  // client address other than loopback, which these tests do not use: the handlers' unit
  // tests refuse such clients.)
  ASSERT_TRUE(start({{"KSH_ADMIN_CLIENTS", "10.0.0.5"}})) << server_.log("err.log");
  EXPECT_NE(get("/east/notes.txt").body, "static notes\n");

  HttpReply added = get("/soap/notes.txt?action=addhub&tavname=RELAY_EAST&servicename=east"
                        "&aliasname=east");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, "static notes\n");
  std::string file = readFile(dir_ + "/HTML/kshxhubs.xml");
  EXPECT_NE(file.find("<TAV_Name>RELAY_EAST</TAV_Name>"), std::string::npos) << file;
  EXPECT_NE(file.find("<Alias>east</Alias>"), std::string::npos) << file;
  EXPECT_NE(file.find("<TAV_Name>HUB_ORVANE</TAV_Name>"), std::string::npos) << file;

  // The new hub's service answers, on its own path and by its alias.
  HttpReply rows = request(server_.port, "POST", "/east/", kCpuRequest);
  EXPECT_EQ(faultOf(rows), "") << rows.body;
  EXPECT_GT(count(rows.body, "<ROW>"), 0) << rows.body;
  HttpReply byAlias = soap("<QX_Get><hub>east</hub><table>OLNX.CPUUSE</table>"
                           "<target>web01.lnx</target></QX_Get>");
  EXPECT_EQ(faultOf(byAlias), "") << byAlias.body;
  EXPECT_NE(get("/").body.find("/east/"), std::string::npos);

  HttpReply removed = get("/soap/notes.txt?action=delhub&DelHubList=%232");
  EXPECT_EQ(removed.status, 200) << removed.body;
  file = readFile(dir_ + "/HTML/kshxhubs.xml");
  EXPECT_EQ(file.find("RELAY_EAST"), std::string::npos) << file;
  EXPECT_NE(file.find("<TAV_Name>HUB_ORVANE</TAV_Name>"), std::string::npos) << file;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");

  ASSERT_TRUE(start()) << server_.log("err.log");
  EXPECT_EQ(get("/").body.find("/east/"), std::string::npos);
  HttpReply gone = soap("<QX_Get><hub>east</hub><table>OLNX.CPUUSE</table></QX_Get>");
  EXPECT_EQ(faultOf(gone), "Invalid Hub Alias.") << gone.body;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// SIGTERM while several clients keep sending requests: every answer a client gets is whole,
// the others find the connection closed, nothing is answered once the server has exited, and
// it exits 0.
TEST_P(HttpTest, AStopWhileRequestsRunLeavesNoClientWithAPartAnswer) {
  ASSERT_TRUE(start()) << server_.log("err.log");
  const int kClients = 8;
  std::vector<std::vector<HttpReply>> replies(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  std::atomic<bool> exited{false};
  std::vector<bool> answeredAfterExit(kClients, false);
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      // Until the server is gone: the requests in flight when the signal comes are the test.
      for (;;) {
        bool late = exited.load();
        HttpReply r = i % 2 == 0 ? request(server_.port, "POST", "/soap/", kCpuRequest)
                                 : get("/soap/?action=start&table=Z9SRV.TSITSTSC");
        replies[i].push_back(r);
        if (r.status == 0) break;
        if (late) {
          answeredAfterExit[i] = true;
          break;
        }
        answered++;
      }
    });
  }
  while (answered.load() < 2 * kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int status = server_.stop();
  exited = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(status, 0) << server_.log("err.log");
  for (int i = 0; i < kClients; i++) {
    const char* end = i % 2 == 0 ? "</SOAP-ENV:Envelope>" : "</REQUEST>";
    EXPECT_FALSE(answeredAfterExit[i]) << "client " << i;
    for (const HttpReply& r : replies[i]) {
      if (r.status == 0) continue;  // closed without an answer
      // Whole: as long as its header says. Once the hub services are gone the listener
      // answers "Not Found" for their paths until it closes; an answer of a request is whole.
      size_t length = r.head.find("Content-Length: ");
      ASSERT_NE(length, std::string::npos) << i << "\n" << r.head;
      EXPECT_EQ(std::stoul(r.head.substr(length + 16)), r.body.size()) << i;
      EXPECT_TRUE(r.status == 200 || r.status == 500 || r.status == 404) << i << "\n" << r.head;
      if (r.status == 200) {
        EXPECT_NE(r.body.find(end), std::string::npos) << i << "\n" << r.body;
      }
    }
  }
}

}  // namespace
