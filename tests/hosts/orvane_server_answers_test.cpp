// What an HTTP client sees of orvane-server's answers: the status of each kind of answer (and
// the legacy setting that restores 200), the redirect of a service path without its slash, the
// served WSDL's address and namespace, the request id in the answer, the trace and the audit
// trail, and faults that say what the hub found wrong.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/sql/hubadmin.h"
#include "tests/hosts/gateway_fixture.h"

namespace {

using namespace gatewaytest;

// Returns the text of the first detail message in the fault, or an empty string when the body
// holds none in exactly this form. Entities stay as they were sent, since the pattern only copies
// the characters up to the next tag, so a test that expects a quoted name has to look for &apos;
// and not for the quote itself.
std::string faultDetail(const HttpReply& reply) {
  std::smatch m;
  std::regex detail(
      "<detail><message xmlns=\"urn:orvane:listsit\">([^<]*)</message></detail>");
  return std::regex_search(reply.body, m, detail) ? m[1].str() : "";
}

// One request with the given extra header lines ("Name: value\r\n" each).
HttpReply send(int port, const std::string& method, const std::string& target,
               const std::string& headers, const std::string& body = "") {
  // The caller's header lines are pasted in directly before Connection, so each must end in its
  // own line break, and Host must be among them because none is added here. The type is fixed as
  // text/xml: a test that needs another type, or none, has to build the request itself and call
  // sendRaw.
  return sendRaw(port, method + " " + target + " HTTP/1.1\r\n" + headers +
                           "Connection: close\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A sample hub on SQLite with the gateway's WSDL in its file directory.
class AnswersTest : public SampleHubTest {
 protected:
  AnswersTest() : SampleHubTest("answers") {}
  void SetUp() override {
    SampleHubTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only, so without this
    // check the code would go on to write into a directory that may not be there. The server is
    // not started here, because each test starts it with settings of its own.
    if (HasFatalFailure()) return;
    std::ofstream(dir_ + "/HTML/orvane.wsdl")
        << readFile(ORVANE_SOURCE_DIR "/data/HTML/orvane.wsdl");
  }
  // The server stops in order: a test that leaves it running is not killed.
  void TearDown() override {
    server_.stop();
    SampleHubTest::TearDown();
  }


  // The argument replaces the default headers as a whole, so a caller that wants one more header
  // has to repeat the Host line with it.
  HttpReply soap(const std::string& method, const std::string& headers = "Host: 127.0.0.1\r\n") {
    return send(server_.port, "POST", "/soap/", headers, envelope(method));
  }

};

// When body is set, the test posts it to the service path through soap() and does not look at
// method and target; these two count only for the rows whose body is null. A null header skips the
// header check for that row.
struct StatusCase {
  const char* what;
  const char* method;
  const char* target;
  const char* body;    // a SOAP method, or null
  int status;
  int legacyStatus;    // under KSH_HTTP_LEGACY_STATUS=YES
  const char* header;  // "Name: value" the answer carries, or null
  const char* text;    // in the body
};

// The two status columns show how far the legacy setting reaches. Faults, failed GET actions and a
// missing file go back to 200, for example 404 becomes 200 for an unknown table, while an unknown
// action (400), a refused HTTP method (405) and the redirect (301) stay the same in both modes. A
// new row needs both values.
const StatusCase kStatusCases[] = {
    {"a SOAP success", "POST", "/soap/", "<QX_Get><table>OLNX.CPUUSE</table></QX_Get>", 200, 200,
     "Cache-Control: no-cache", "<SOAP-CHK:Success"},
    {"a SOAP client fault", "POST", "/soap/", "<QX_Get><hub>nosuch</hub></QX_Get>", 500, 200,
     "Cache-Control: no-cache", "Invalid Hub Alias."},
    {"a SOAP fault the hub explains", "POST", "/soap/",
     "<QX_SQL><sql>SELECT NOSUCH FROM OLNX.CPUUSE</sql><table>OLNX.CPUUSE</table></QX_SQL>", 500,
     200, nullptr, "column NOSUCH is not a column of table OLNX.CPUUSE</message></detail>"},
    {"a GET action without a table", "GET", "/soap/?action=start", nullptr, 400, 200, nullptr,
     "Unable to start request."},
    {"a GET action on an unknown table", "GET", "/soap/?action=start&table=NO.SUCH", nullptr, 404,
     200, nullptr, "Invalid object name: NO.SUCH"},
    {"a GET action of an unknown column", "GET",
     "/soap/?action=start&table=OLNX.CPUUSE&sql=SELECT%20NOSUCH%20FROM%20OLNX.CPUUSE", nullptr,
     400, 200, nullptr, "NOSUCH is not a column"},
    {"an unknown GET action", "GET", "/soap/?action=bogus", nullptr, 400, 400, nullptr,
     "Error 400"},
    {"a file that is not there", "GET", "/soap/nosuch.htm", nullptr, 404, 200, nullptr,
     "not found"},
    {"a file that is there", "GET", "/soap/notes.txt", nullptr, 200, 200, nullptr,
     "static notes"},
    {"PUT", "PUT", "/soap/", nullptr, 405, 405, "Allow: GET, HEAD, POST", "Method Not Allowed"},
    {"DELETE", "DELETE", "/soap/notes.txt", nullptr, 405, 405, "Allow: GET, HEAD, POST", ""},
    {"the service without its slash", "GET", "/soap", nullptr, 301, 301, "Location: /soap/", ""},
    {"the service without its slash, with a query", "GET", "/SOAP?x=1", nullptr, 301, 301,
     "Location: /SOAP/?x=1", ""},
};

// Runs the whole table twice, against a server with default statuses and then against one with the
// legacy setting. The setting is handed over at start, so each pass needs a server of its own, and
// the one before must have stopped by then.
TEST_F(AnswersTest, EachAnswerCarriesTheStatusOfItsCause) {
  for (bool legacy : {false, true}) {
    std::map<std::string, std::string> settings;
    if (legacy) settings["KSH_HTTP_LEGACY_STATUS"] = "YES";
    ASSERT_TRUE(server_.start(settings)) << server_.log("err.log");
    for (const StatusCase& c : kStatusCases) {
      SCOPED_TRACE(std::string(c.what) + (legacy ? " (legacy)" : ""));
      HttpReply reply = c.body != nullptr
                            ? soap(c.body)
                            : send(server_.port, c.method, c.target, "Host: 127.0.0.1\r\n");
      EXPECT_EQ(reply.status, legacy ? c.legacyStatus : c.status) << reply.head;
      if (c.header != nullptr) {
        // The name is what stands before the first colon, so a header in the table must contain
        // one. The line is then put together again from the answer and compared as a whole: for
        // "Location: /SOAP/?x=1" the value has to be exactly "/SOAP/?x=1", so a lost query or a
        // changed letter case of the path fails.
        std::string name(c.header, strchr(c.header, ':') - c.header);
        EXPECT_EQ(name + ": " + headerOf(reply, name), c.header) << reply.head;
      }
      EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    }
    EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
  }
}

// The address in the WSDL comes from one of three sources, and the test goes through them: the
// request's Host header when it is a plain host with an optional port, the listener's own address
// when it is not, and the configured public address, which wins over both.
TEST_F(AnswersTest, TheServedWsdlNamesTheAddressTheClientReached) {
  ASSERT_TRUE(server_.start()) << server_.log("err.log");
  // This is the address expected when the Host header is not used. The last three cases must fall
  // back to it: a slash would add a path, a quote would end the location attribute early, and
  // 99999999 is above the highest port number, 65535.
  const std::string listener = "http://127.0.0.1:" + std::to_string(server_.port) + "/soap/";
  struct Case {
    const char* headers;
    std::string location;
  } cases[] = {
      {"Host: 127.0.0.1:9999\r\n", "http://127.0.0.1:9999/soap/"},  // behind another port
      {"Host: monitor.example.net\r\n", "http://monitor.example.net/soap/"},
      {"Host: [::1]:8080\r\n", "http://[::1]:8080/soap/"},
      {"Host: evil.example/x\r\n", listener},  // not a plain host[:port]: ignored
      {"Host: a\"b\r\n", listener},
      {"Host: h:99999999\r\n", listener},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpReply wsdl = send(server_.port, "GET", "/soap/orvane.wsdl", c.headers);
    ASSERT_EQ(wsdl.status, 200);
    // The quotes and the end of the element are part of the text searched for, so an address with
    // anything before or after the expected one does not match.
    EXPECT_NE(wsdl.body.find("<soap:address location=\"" + c.location + "\"/>"),
              std::string::npos)
        << wsdl.body.substr(wsdl.body.rfind("<wsdl:service"));
    EXPECT_NE(wsdl.body.find("targetNamespace=\"urn:orvane:listsit\""), std::string::npos);
  }
  // The public address and the namespace are settings given at start, so this server has to end
  // before the next one can show their effect.
  EXPECT_EQ(server_.stop(), 0);

  // A public address and a namespace of the gateway's own: both reach the description, and a
  // method element in that namespace is read.
  ASSERT_TRUE(server_.start({{"KSH_PUBLIC_URL", "https://monitor.example.net/gw/"},
                             {"KSH_SOAP_NAMESPACE", "urn:example:mine"}}))
      << server_.log("err.log");
  // The first server answered this same Host header with port 9999 in the address. Here it must
  // have no effect, because the public address is set. That address ends in a slash and the
  // expected location has just one slash before "soap/", so the two parts must be joined without
  // doubling it.
  HttpReply wsdl = send(server_.port, "GET", "/soap/orvane.wsdl", "Host: 127.0.0.1:9999\r\n");
  EXPECT_NE(wsdl.body.find("location=\"https://monitor.example.net/gw/soap/\""),
            std::string::npos);
  EXPECT_NE(wsdl.body.find("targetNamespace=\"urn:example:mine\""), std::string::npos);
  // The configured namespace replaces the built-in one throughout the description and is not added
  // beside it. The requests below check the same on the reading side: a method element in the new
  // namespace is answered, and one in the built-in namespace is no longer taken as a method.
  EXPECT_EQ(wsdl.body.find("\"urn:orvane:listsit\""), std::string::npos);
  HttpReply mine = soap("<m:QX_Get xmlns:m=\"urn:example:mine\"><table>OLNX.CPUUSE</table></m:QX_Get>");
  EXPECT_EQ(mine.status, 200) << mine.body;
  HttpReply other =
      soap("<m:QX_Get xmlns:m=\"urn:orvane:listsit\"><table>OLNX.CPUUSE</table></m:QX_Get>");
  EXPECT_EQ(other.status, 500);
  EXPECT_NE(other.body.find("Invalid or missing QX method in string."), std::string::npos);
}

// Follows one request id through the places where it has to appear: the answer's header, the audit
// line, the detail of a server fault and the trace. The audit and trace files are read while the
// server is still running, so their lines must have been written by the time the client has its
// answer.
TEST_F(AnswersTest, TheRequestIdIsInTheAnswerTheTraceAndTheAuditLine) {
  const std::string audit = dir_ + "/audit.log";
  ASSERT_TRUE(server_.start({{"KSH_AUDIT_FILE", audit}})) << server_.log("err.log");
  const char* alert =
      "<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source></QX_Alert>";

  // The client's id, when short and printable, is the request's.
  HttpReply given = soap(alert, "Host: 127.0.0.1\r\nX-Request-Id: alert-42\r\n");
  EXPECT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(headerOf(given, "X-Request-Id"), "alert-42");
  EXPECT_NE(readFile(audit).find("\"request_id\":\"alert-42\""), std::string::npos)
      << readFile(audit);
  // Any other is replaced by one the gateway makes, different for every request.
  std::regex made("[0-9a-f]{16}");
  // Holds the ids seen so far, each followed by a space. As an id is 16 hexadecimal digits, the
  // space keeps a search from matching the end of one id joined to the start of the next.
  std::string ids;
  // Two of the four requests send no id at all. They are otherwise identical, so they show that a
  // generated id does not depend on the content of the request. The other two send an id that is
  // not accepted, one for its space and one for its length.
  for (const char* header : {"X-Request-Id: two words\r\n", "", "",
                             "X-Request-Id: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"}) {
    HttpReply reply = send(server_.port, "GET", "/soap/notes.txt",
                           std::string("Host: 127.0.0.1\r\n") + header);
    std::string id = headerOf(reply, "X-Request-Id");
    EXPECT_TRUE(std::regex_match(id, made)) << header << ": " << id;
    EXPECT_EQ(ids.find(id), std::string::npos) << id;
    ids += id + " ";
  }
  // The listener's own pages carry one too.
  EXPECT_FALSE(headerOf(send(server_.port, "GET", "/nosuch", "Host: 127.0.0.1\r\n"), "X-Request-Id")
                   .empty());

  // A server fault names the request in its detail, and the trace lines of that request name
  // it too, so an operator finds them from what the client saw.
  HttpReply fault = soap("<QX_Export><filename>x.xml</filename><request/></QX_Export>",
                         "Host: 127.0.0.1\r\nX-Request-Id: export-7\r\n");
  EXPECT_NE(fault.body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
      << fault.body;
  // The comparison is exact, so the detail of this server fault holds the request id and nothing
  // else.
  EXPECT_EQ(faultDetail(fault), "request id export-7");
  // The answer is ignored on purpose: this statement is sent only to make the server write a trace
  // line under a known id.
  soap("<QX_SQL><sql>SELEKT 1</sql><table>OLNX.CPUUSE</table></QX_SQL>",
       "Host: 127.0.0.1\r\nX-Request-Id: sql-9\r\n");
  EXPECT_NE(server_.log("trace.log").find(" req=sql-9: "), std::string::npos)
      << server_.log("trace.log");
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// A read-only user asked to change data, and a statement the hub does not accept: client
// faults whose detail is the hub's message, counted as client faults.
TEST_F(AnswersTest, RefusalsCausedByTheRequestAreClientFaultsThatSayWhy) {
  // The hub is prepared before the server starts. It gets two users: the one whose name and
  // password the server is started with, and a read-only one that appears only inside the
  // requests, so a refusal that names "reader" shows that the request's user was judged and not
  // the server's.
  std::string error;
  ASSERT_EQ(HubAdmin_AddUser(hub_.c_str(), "gateway", "gateway-pass", &error), 0) << error;
  ASSERT_EQ(HubAdmin_AddUser(hub_.c_str(), "reader", "reader-pass", &error, HUBADMIN_READ_ONLY),
            0)
      << error;
  ASSERT_EQ(HubAdmin_SetProperty(hub_.c_str(), "VALIDATION", "Y", &error), 0) << error;
  ASSERT_TRUE(server_.start({{"ORVANE_SQL_USER", "gateway"}, {"ORVANE_SQL_PASSWORD", "gateway-pass"}}))
      << server_.log("err.log");
  const std::string logon = "<userid>reader</userid><password>reader-pass</password>";
  struct Case {
    const char* what;
    std::string method;
    const char* detail;  // part of the fault's detail
  } cases[] = {
      {"a read-only user's alert",
       "<QX_Alert>" + logon + "<name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source></QX_Alert>",
       "user &apos;reader&apos; may only read: a status insert is refused"},
      {"an unknown column",
       "<QX_SQL>" + logon + "<sql>SELECT NOSUCH FROM OLNX.CPUUSE</sql><table>OLNX.CPUUSE</table></QX_SQL>",
       "NOSUCH"},
      {"a syntax error",
       "<QX_SQL>" + logon + "<sql>SELEKT 1</sql><table>OLNX.CPUUSE</table></QX_SQL>", "SELEKT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = soap(c.method);
    // SOAP 1.1 over HTTP uses status 500 for client faults as well, so the status cannot tell
    // whose fault it was. The faultcode and the counters below do.
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos)
        << reply.body;
    EXPECT_NE(faultDetail(reply).find(c.detail), std::string::npos) << reply.body;
  }
  // Read after all three cases. The alert's counter is 1 because just one of them is a QX_Alert;
  // the two statements are QX_SQL requests and do not count towards it.
  std::string metrics = send(server_.port, "GET", "/metrics", "Host: 127.0.0.1\r\n").body;
  EXPECT_NE(metrics.find("orvane_requests_total{interface=\"soap\",method=\"QX_Alert\","
                         "outcome=\"client_fault\"} 1"),
            std::string::npos)
      << metrics;
  // The text leaves out the method and the number, so one server_fault line for any method fails
  // the test, even with a count of 0.
  EXPECT_EQ(metrics.find("outcome=\"server_fault\"} "), std::string::npos) << metrics;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

}  // namespace

namespace {

// A SOAP request is XML, and a browser page of another origin may not change data through
// the client's browser; scripts (no Origin, no Sec-Fetch-Site) and the gateway's own pages may.
TEST_F(AnswersTest, RequestsFromOtherOriginsMayNotChangeData) {
  ASSERT_TRUE(server_.start({{"KSH_ALLOWED_ORIGINS", "https://console.example.net"}}))
      << server_.log("err.log");
  // The port belongs to an origin, so it has to be in both Host and Origin for the request to
  // count as the gateway's own. The case with port 1 on the same address is refused for that
  // difference.
  const std::string host = "127.0.0.1:" + std::to_string(server_.port);
  const std::string own = "Host: " + host + "\r\nOrigin: http://" + host + "\r\n";
  // The alert changes data and the query below only reads. Sent with the same foreign Origin, the
  // first must be refused and the second must return its rows, which shows that the check looks at
  // what a request does and not only at where it comes from.
  const char* alert =
      "<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source></QX_Alert>";
  const char* read = "<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>";
  // The kind of request decides how a cross-origin refusal looks: a SOAP method gets a fault with
  // status 500, a GET action gets 403. The configured origin may raise an alert but not run
  // addhub, which is left to the gateway's own pages and to scripts. X-Type is read for SOAP cases
  // only, so a GET case should not carry it.
  struct Case {
    const char* what;
    std::string method;  // SOAP body; empty: GET target
    std::string target;
    std::string headers;
    int status;
    const char* text;
  } cases[] = {
      {"text/plain", alert, "", "Host: x\r\nX-Type: text/plain\r\n", 415, "Unsupported content type"},
      {"a form", alert, "", "Host: x\r\nX-Type: application/x-www-form-urlencoded\r\n", 415,
       "Unsupported content type"},
      {"no type", alert, "", "Host: x\r\nX-Type: \r\n", 415, "Unsupported content type"},
      {"text/xml with a charset", read, "", "Host: x\r\nX-Type: text/xml; charset=utf-8\r\n", 200,
       "<ROW>"},
      {"application/soap+xml", read, "", "Host: x\r\nX-Type: APPLICATION/SOAP+XML\r\n", 200,
       "<ROW>"},
      {"a script's alert", alert, "", "Host: " + host + "\r\n", 200, "<RC>0</RC>"},
      {"the console's alert", alert, "", own + "Sec-Fetch-Site: same-origin\r\n", 200,
       "<RC>0</RC>"},
      {"the console's alert over TLS", alert, "",
       "Host: " + host + "\r\nOrigin: https://" + host + "\r\n", 200, "<RC>0</RC>"},
      {"an allowed origin's alert", alert, "",
       "Host: " + host + "\r\nOrigin: https://console.example.net\r\n", 200, "<RC>0</RC>"},
      {"a foreign page's alert", alert, "", "Host: " + host + "\r\nOrigin: http://evil.example\r\n",
       500, "Cross-origin request refused"},
      {"another port's alert", alert, "",
       "Host: " + host + "\r\nOrigin: http://127.0.0.1:1\r\nSec-Fetch-Site: same-site\r\n", 500,
       "Cross-origin request refused"},
      {"a cross-site alert without origin", alert, "", "Host: " + host + "\r\nSec-Fetch-Site: cross-site\r\n",
       500, "Cross-origin request refused"},
      {"a null origin's export", "<QX_Export><filename>x.xml</filename><request><insert><a/>"
       "</insert></request></QX_Export>", "", "Host: " + host + "\r\nOrigin: null\r\n", 500,
       "Cross-origin request refused"},
      {"a foreign page's read", read, "", "Host: " + host + "\r\nOrigin: http://evil.example\r\n",
       200, "<ROW>"},
      {"a foreign image's insert", "",
       "/soap/?action=insert&table=Z9SRV.TNODELST&filter=NODELIST;EQ;X&filter=NODE;EQ;y",
       "Host: " + host + "\r\nSec-Fetch-Site: cross-site\r\n", 403, "Error 403"},
      {"a foreign page's read action", "", "/soap/?action=start&table=OLNX.CPUUSE",
       "Host: " + host + "\r\nSec-Fetch-Site: cross-site\r\n", 200, "<ROW>"},
      {"a foreign image's addhub", "", "/soap/?action=addhub&tavname=HUB_NEW",
       "Host: " + host + "\r\nSec-Fetch-Site: cross-site\r\n", 403, "Error 403"},
      {"an allowed origin's addhub", "", "/soap/?action=addhub&tavname=HUB_NEW",
       "Host: " + host + "\r\nOrigin: https://console.example.net\r\n", 403, "Error 403"},
      // From the gateway's own page or a script the action runs (and fails on its items).
      {"the hub page's addhub", "", "/soap/?action=addhub&tavname=HUB_NEW",
       own + "Sec-Fetch-Site: same-origin\r\n", 400, "Unable to start request."},
      {"a script's addhub", "", "/soap/?action=addhub&tavname=HUB_NEW", "Host: " + host + "\r\n",
       400, "Unable to start request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply;
    if (c.method.empty()) {
      reply = send(server_.port, "GET", c.target, c.headers);
    } else {
      // The content type of the case (X-Type), text/xml when it names none.
      std::string headers = c.headers;
      std::string type = "text/xml";
      // X-Type is a marker for this loop and must not reach the server, so its value is taken out
      // and the whole line removed. With "Host: x" and "X-Type: text/plain", the marker starts at
      // 9 and its line ends at 27: the type is the 10 characters from 17, and erasing 20
      // characters from 9 leaves the Host line with its line break.
      size_t at = headers.find("X-Type: ");
      if (at != std::string::npos) {
        size_t end = headers.find("\r\n", at);
        type = headers.substr(at + 8, end - at - 8);
        headers.erase(at, end + 2 - at);
      }
      std::string body = envelope(c.method);
      // Uses sendRaw because send() would add a text/xml type of its own. An empty type leaves the
      // header line out altogether, which is how the case without a type is made.
      reply = sendRaw(server_.port, "POST /soap/ HTTP/1.1\r\n" + headers +
                                        (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
                                        "Connection: close\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
  }
  // The export with the null origin names x.xml. The fault alone would not show that the request
  // was stopped in time, so the test also checks that the file was not created.
  EXPECT_EQ(access((dir_ + "/HTML/x.xml").c_str(), F_OK), -1);
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

}  // namespace

namespace {

// text/html has no q value and so counts as 1, ahead of application/xml at 0.9. The table's XML
// client turns this round, with HTML at 0.5, and must get XML although it accepts HTML too.
const char kBrowserAccept[] =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";

// The html flag holds for a server that may render. The test overrides it when the size limit is
// 0, where XML is expected for each row.
struct RenderCase {
  const char* what;
  const char* target;
  const char* headers;  // extra header lines
  bool html;            // rendered on the server, else the XML with its style-sheet line
};

// The first four rows ask for the same address, so only the Accept header can make the difference
// between them. In the last two the browser would take HTML, but the sheet is missing or lies
// outside the directory: the answer must then be the plain XML with status 200, not an error.
const RenderCase kRenderCases[] = {
    {"a browser naming rows.xsl", "/soap/?action=start&table=OLNX.CPUUSE&targets=web01.lnx"
     "&xsl=rows.xsl", kBrowserAccept, true},
    {"a client that accepts anything", "/soap/?action=start&table=OLNX.CPUUSE&targets=web01.lnx"
     "&xsl=rows.xsl", "Accept: */*\r\n", false},
    {"a client without Accept", "/soap/?action=start&table=OLNX.CPUUSE&targets=web01.lnx"
     "&xsl=rows.xsl", "", false},
    {"a client that asks for XML", "/soap/?action=start&table=OLNX.CPUUSE&targets=web01.lnx"
     "&xsl=rows.xsl", "Accept: application/xml, text/html;q=0.5\r\n", false},
    {"a browser with a sheet that is not there", "/soap/?action=start&table=OLNX.CPUUSE"
     "&targets=web01.lnx&xsl=nosuch.xsl", kBrowserAccept, false},
    {"a browser with a sheet outside the directory", "/soap/?action=start&table=OLNX.CPUUSE"
     "&targets=web01.lnx&xsl=../rows.xsl", kBrowserAccept, false},
};

}  // namespace

TEST_F(AnswersTest, AGetAnswerIsRenderedForABrowserAndStaysXmlForOtherClients) {
  // Copies the sheet that the project ships, so the test also fails when a change to that sheet
  // drops the table or the cells searched for below.
  std::ofstream(dir_ + "/HTML/rows.xsl") << readFile(ORVANE_SOURCE_DIR "/data/HTML/rows.xsl");
  for (const char* limit : {"8", "0"}) {
    ASSERT_TRUE(server_.start({{"KSH_RENDER_MAX_MB", limit}})) << server_.log("err.log");
    for (const RenderCase& c : kRenderCases) {
      SCOPED_TRACE(std::string(c.what) + ", KSH_RENDER_MAX_MB=" + limit);
      // A limit of 0 turns rendering off, so even the browser that names an existing sheet gets
      // XML in the second pass.
      bool html = c.html && strcmp(limit, "0") != 0;
      HttpReply reply =
          send(server_.port, "GET", c.target, std::string("Host: 127.0.0.1\r\n") + c.headers);
      ASSERT_EQ(reply.status, 200) << reply.head << reply.body;
      if (html) {
        EXPECT_EQ(headerOf(reply, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(headerOf(reply, "X-Content-Type-Options"), "nosniff");
        EXPECT_NE(headerOf(reply, "Content-Security-Policy").find("default-src 'none'"),
                  std::string::npos);
        // One address gives two different bodies depending on Accept. Without this header a cache
        // between them could hand a browser's HTML to a client that asked for XML.
        EXPECT_EQ(headerOf(reply, "Vary"), "Accept");
        size_t rows = reply.body.find("<table class=\"rows\">");
        // Has to be an ASSERT: when the table is missing, rows is npos and the substr call on the
        // next line would throw instead of reporting the body.
        ASSERT_NE(rows, std::string::npos) << reply.body;
        // Counting starts at the table, so the name does not count when it stands earlier in the
        // page. The XML branch expects the same number, 3, so both forms must show the same rows.
        EXPECT_EQ(count(reply.body.substr(rows), "<td>web01.lnx</td>"), 3) << reply.body;
        EXPECT_EQ(reply.body.find("xml-stylesheet"), std::string::npos);
      } else {
        EXPECT_EQ(headerOf(reply, "Content-Type"), "text/xml; charset=utf-8");
        // The match must be at position 0, because an XML declaration is valid only at the very
        // start of a document, and the style-sheet line has to follow directly after it.
        EXPECT_EQ(reply.body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<?xml-stylesheet type=\"text/xsl\" href=\""),
                  0u)
            << reply.body;
        EXPECT_EQ(count(reply.body, "<System_Name>web01.lnx</System_Name>"), 3) << reply.body;
      }
    }
    EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
  }
}

TEST_F(AnswersTest, AMalformedBodyIsAFaultTracedOnce) {
  ASSERT_TRUE(server_.start()) << server_.log("err.log");
  HttpReply reply = send(server_.port, "POST", "/soap/", "Host: 127.0.0.1\r\n",
                         "<SOAP-ENV:Envelope><Body><QX_Get></Body>");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("<faultstring>XML parse error</faultstring>"), std::string::npos)
      << reply.body;
  // The position is line and column, with the column counted from zero. The three opening tags
  // take 19, 6 and 8 characters, so the closing tag begins at 33 and its name, which does not
  // match the open QX_Get, at 35.
  EXPECT_NE(reply.body.find("1:35: mismatched tag"), std::string::npos) << reply.body;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
  // Counted only after the server has stopped, so a second trace line written after the answer was
  // sent would be found as well.
  EXPECT_EQ(count(server_.log("trace.log"), "mismatched tag"), 1) << server_.log("trace.log");
}

TEST_F(AnswersTest, AStatusMethodSaysWhatHappenedBesideItsRcRow) {
  ASSERT_TRUE(server_.start()) << server_.log("err.log");
  struct Case {
    const char* method;
    const char* message;
  };
  // The cases run in this order on one server and one hub, so each meets the state the earlier
  // ones left. The item is sent as a&amp;b and must come back in just that form: a bare ampersand
  // would break the XML, and escaping it twice would give a&amp;amp;b. The reset names no source
  // or item, and its message ends after the name.
  const Case cases[] = {
      {"<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
       "<item>a&amp;b</item></QX_Alert>",
       "alert raised for Linux_CPU_Busy_Crit on web01.lnx, item a&amp;b"},
      {"<QX_Acknowledge><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
       "<item>a&amp;b</item><expire>60</expire></QX_Acknowledge>",
       "alert acknowledged for Linux_CPU_Busy_Crit on web01.lnx, item a&amp;b, "
       "acknowledgement expiry 60"},
      {"<QX_Resurface><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>"
       "<item>a&amp;b</item></QX_Resurface>",
       "alert resurfaced for Linux_CPU_Busy_Crit on web01.lnx, item a&amp;b"},
      {"<QX_Reset><name>Linux_CPU_Busy_Crit</name></QX_Reset>",
       "alert reset for Linux_CPU_Busy_Crit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HttpReply reply = soap(c.method);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The RC row as clients read it, then the words inside the same table.
    EXPECT_NE(reply.body.find(std::string("<DATA>\n<ROW>\n<RC>0</RC></ROW>\n</DATA>\n\n<MESSAGE>") +
                              c.message + "</MESSAGE>\n</TABLE>\n</SOAP-CHK:Success>"),
              std::string::npos)
        << reply.body;
  }
  // A method that fails says nothing of the kind.
  HttpReply refused = soap("<QX_Alert><name>Linux_CPU_Busy_Crit</name></QX_Alert>");
  EXPECT_EQ(refused.status, 500) << refused.body;
  // The alert above has no source and is refused. The message element must then be missing
  // altogether, so a client can take its presence as a sign that the action was carried out.
  EXPECT_EQ(refused.body.find("<MESSAGE>"), std::string::npos) << refused.body;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}
