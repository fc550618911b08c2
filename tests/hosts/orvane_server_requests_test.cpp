// The request files end to end through orvane-server: each test starts the server on
// 127.0.0.1 with a temporary instance whose hub list names two hubs (two copies of the sample
// hub, "soap" and "east", told apart by web01.lnx's processor total), posts the sample request
// files of data/HTML over HTTP and checks what comes back, what was written, mailed or
// forwarded, each refusal, and that the server goes on and stops in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
#include "tests/support/files.h"
#include "tests/support/smtp_sink.h"

namespace {

const std::string kSamples = ORVANE_SOURCE_DIR "/data/HTML";

// Two hubs, one tag a line as the gateway keeps its hub list.
const char kHubList[] =
    "<ENTERPRISE>\n"
    "<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Service_Name>soap</Service_Name>\n<Alias>soap</Alias>\n</HUB>\n"
    "<HUB>\n<TAV_Name>HUB_EAST</TAV_Name>\n<Service_Name>east</Service_Name>\n<Alias>east</Alias>\n</HUB>\n"
    "</ENTERPRISE>\n";

// The sample request files the tests post, with the files they name.
const char* const kSampleFiles[] = {
    "report-hubs.xml", "report-head.txt", "report-tail.txt", "report-cpu.xsl",
    "export-daily.xml", "export-warehouse.xml", "mail-raised.xml", "chain-outer.xml",
    "chain-inner.xml", "stored-cpu.xml", "kshhsoap.htm"};

using gatewaytest::envelope;
using gatewaytest::Gateway;
using testsupport::readFile;
using testsupport::writeFile;

// access follows symbolic links, so a link whose target is missing counts as absent.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// web01.lnx's processor total on the hub `alias`.
std::string cpuGet(const std::string& alias) {
  // The filter CPU = -1 picks the total row, the same one that SetUp changes in the second hub.
  // The <hub> element selects the hub, so the request can be posted to /soap/ and still read
  // "east".
  return "<QX_Get><hub>" + alias + "</hub><table>OLNX.CPUUSE</table><target>web01.lnx</target>"
         "<column>ORIGINNODE</column><column>BUSYPCT</column><filter>CPU;EQ;-1</filter></QX_Get>";
}

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;

  std::string fault() const {
    size_t start = body.find("<faultstring>");
    if (start == std::string::npos) return "";
    start += 13;
    return body.substr(start, body.find("</faultstring>", start) - start);
  }
  // What the success element holds ("(fault)" for a fault, "(none)" without an envelope).
  std::string content() const {
    if (!fault().empty()) return "(fault)";
    size_t open = body.find("<SOAP-CHK:Success");
    size_t close = body.rfind("</SOAP-CHK:Success>");
    if (open == std::string::npos || close == std::string::npos) return "(none)";
    open = body.find('>', open) + 1;
    std::string inside = body.substr(open, close - open);
    // An export ends its answer with the name of the file it wrote.
    size_t note = inside.rfind("<EXPORTED file=\"");
    if (note != std::string::npos && inside.compare(inside.size() - 4, 4, "\"/>\n") == 0) {
      inside.erase(note);
    }
    return inside;
  }
};

// One HTTP/1.1 POST with "Connection: close" to 127.0.0.1:port, read until the server closes.
HttpReply post(int port, const std::string& path, const std::string& body) {
  // The fixture does the HTTP exchange, with a limit of 60 seconds; the result is copied into this
  // file's type to gain fault() and content().
  gatewaytest::HttpReply got = gatewaytest::request(port, "POST", path, body, std::chrono::seconds(60));
  HttpReply reply;
  reply.status = got.status;
  reply.body = got.body;
  return reply;
}

// Binds to port 0 so that the system picks a free port, then reads the number back with
// getsockname. The socket is closed so that the server can bind the port itself. Returns 0 when
// either call fails, which the caller has to check.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The text between <XML ID="id"> and the next </XML>, or "(none)".
std::string framed(const std::string& content, const std::string& id) {
  // The closing tag is searched for only from behind the opening one, so in a report of several
  // frames each id gets its own rows and not those of an earlier frame.
  std::string open = "<XML ID=\"" + id + "\">";
  size_t at = content.find(open);
  if (at == std::string::npos) return "(none)";
  at += open.size();
  return content.substr(at, content.find("</XML>", at) - at);
}

// The local date as the variable $yymmdd$ writes it.
std::string today(time_t when) {
  // Two digits each for year, month and day, so 5 March 2031 gives "310305". Local time is used
  // because the file name under test is built from the local date.
  struct tm local;
  localtime_r(&when, &local);
  char text[16];
  strftime(text, sizeof text, "%y%m%d", &local);
  return text;
}

// A temporary instance with two hubs and the sample request files, and orvane-server run in
// its folder (the warehouse's record file and metafile land there).
class RequestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-server-requests-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_EQ(hubtest::CreateSampleHub(dir_ + "/hub.db", false, &error), 0) << error;
    // Both hubs start with the same rows; only the update below makes them differ.
    ASSERT_EQ(hubtest::CreateSampleHub(dir_ + "/east.db", false, &error), 0) << error;
    HubAdmin_Result changed;
    // Only web01.lnx's total changes, to 55 against 98 in the first hub. The other nodes keep
    // equal values, so a report with the hubs mixed up shows itself in this one row.
    ASSERT_EQ(HubAdmin_Query((dir_ + "/east.db").c_str(),
                             "UPDATE OLNX.CPUUSE SET BUSYPCT = 55 WHERE ORIGINNODE = 'web01.lnx' "
                             "AND CPU = -1",
                             &changed, &error),
              0)
        << error;
    // The database names are relative while the hub names match the TAV_Name entries of kHubList;
    // the two lists must agree for a request to reach its hub.
    writeFile(dir_ + "/broker.txt", "HUB_ORVANE HUB_ORVANE hub.db\nHUB_EAST HUB_EAST east.db\n");
    ASSERT_EQ(mkdir(html("").c_str(), 0700), 0);
    // A sibling of HTML, where the tests put files that the server must not read or write through
    // "../outside" or a link.
    ASSERT_EQ(mkdir((dir_ + "/outside").c_str(), 0700), 0);
    writeFile(html("kshxhubs.xml"), kHubList);
    for (const char* name : kSampleFiles) {
      std::error_code failed;
      // The overload with an error code does not throw, so a missing sample file fails the
      // assertion below with its name.
      std::filesystem::copy_file(kSamples + "/" + name, html(name), failed);
      ASSERT_FALSE(failed) << name << ": " << failed.message();
    }
  }

  void TearDown() override {
    // So each test also checks that SIGTERM ends the server with status 0. A server already
    // stopped by the test, or one that never came up, has pid -1 and is skipped. If stop() runs
    // out of time, the destructor of server_ kills the process later.
    if (server_.pid > 0) {
      EXPECT_EQ(stop(), 0) << log("err.log");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string html(const std::string& name) const { return dir_ + "/HTML/" + name; }
  std::string log(const std::string& name) const { return readFile(dir_ + "/" + name); }

  // Starts the server on `port` (0: any) with the instance's settings, its warehouse and
  // `extra`; true once it printed its listening URL.
  bool start(std::map<std::string, std::string> extra = {}, int port = 0) {
    extra.emplace("KDH_PORT", std::to_string(port));
    extra.emplace("ORVANE_WAREHOUSE", dir_ + "/warehouse.db");
    server_.dir = dir_;
    return server_.start(extra);
  }

  // SIGTERM and the exit status (-1 when it did not end within a minute).
  int stop() { return server_.stop(); }

  HttpReply postSoap(const std::string& body) { return post(server_.port, "/soap/", body); }
  HttpReply postSample(const std::string& name) { return postSoap(readFile(html(name))); }

  std::string dir_;
  Gateway server_;
};

TEST_F(RequestFilesTest, TheTwoHubReportIsFramedByIdAndTransformed) {
  ASSERT_TRUE(start()) << log("err.log");

  // Without its style sheet the report shows the frame: the prefix, each hub's rows under
  // the id of its sub-request, the suffix.
  std::string framedReport = readFile(html("report-hubs.xml"));
  // [^<]* cannot run past the next tag, so only the <stylesheet> element and its line break are
  // removed.
  framedReport = std::regex_replace(framedReport, std::regex("<stylesheet>[^<]*</stylesheet>\n"), "");
  // The unstyled run writes to a file of its own, so report-hubs.txt can come only from the styled
  // runs below.
  framedReport = std::regex_replace(framedReport, std::regex("report-hubs\\.txt"), "report-frame.xml");
  HttpReply frame = postSoap(framedReport);
  ASSERT_EQ(frame.status, 200);
  std::string content = frame.content();
  // rfind with position 0 can match only at the start, which makes this a test that the content
  // begins with the prefix and the first frame.
  EXPECT_EQ(content.rfind("<CPUREPORT>\n<XML ID=\"soap\"><TABLE name=\"OLNX.CPUUSE\">", 0), 0u)
      << content;
  EXPECT_NE(content.find("</XML><XML ID=\"east\">"), std::string::npos) << content;
  const std::string end = "</TABLE>\n</XML></CPUREPORT>\n";
  // Keeps the subtraction below from wrapping around: with content shorter than `end` the unsigned
  // difference would be huge and substr would throw.
  ASSERT_GE(content.size(), end.size());
  EXPECT_EQ(content.substr(content.size() - end.size()), end) << content;
  const std::string web01 = "<System_Name>web01.lnx</System_Name>\n<Busy_Percent dt=\"number\">";
  // The "<" after the number closes the value, so 98 is not matched by the start of a longer
  // number. The two values show that each frame holds its own hub's rows.
  EXPECT_NE(framed(content, "soap").find(web01 + "98<"), std::string::npos) << content;
  EXPECT_NE(framed(content, "east").find(web01 + "55<"), std::string::npos) << content;
  // The file must equal the answer byte for byte, frame and line breaks included.
  EXPECT_EQ(readFile(html("report-frame.xml")), content);

  // With it, the answer and the export file hold the style sheet's text.
  const std::string expected =
      "Processor totals by hub\n"
      "soap orvhub.lnx 17%\nsoap web01.lnx 98%\nsoap db02.lnx 45%\n"
      "east orvhub.lnx 17%\neast web01.lnx 55%\neast db02.lnx 45%\n";
  HttpReply report = postSample("report-hubs.xml");
  EXPECT_EQ(report.content(), expected) << report.body;
  // The answer and the exported file are both compared with the transformed text, since a fault in
  // writing the file would not show in the answer.
  EXPECT_EQ(readFile(html("report-hubs.txt")), expected);

  // Run as a stored request it answers the same.
  unlink(html("report-hubs.txt").c_str());
  HttpReply stored = postSoap(envelope("<QX_Execute><filename>report-hubs.xml</filename></QX_Execute>"));
  EXPECT_EQ(stored.content(), expected) << stored.body;
  // The file was deleted before this run, so its content can come only from the stored request and
  // not from the post above.
  EXPECT_EQ(readFile(html("report-hubs.txt")), expected);
}

TEST_F(RequestFilesTest, FilesOutsideTheFileDirectoryAreNeverRead) {
  // The files outside exist and are usable: a real style sheet, and a request that would succeed.
  // A refusal below therefore cannot be explained by a missing or broken file.
  writeFile(dir_ + "/outside/secret.txt", "outside secret");
  std::filesystem::copy_file(html("report-cpu.xsl"), dir_ + "/outside/cpu.xsl");
  writeFile(dir_ + "/outside/stored.xml", envelope(cpuGet("soap")));
  // The links have harmless names inside the file directory and lead out of it, so checking the
  // name alone would not catch them.
  ASSERT_EQ(symlink((dir_ + "/outside/secret.txt").c_str(), html("link.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/outside/stored.xml").c_str(), html("link.xml").c_str()), 0);
  ASSERT_TRUE(start()) << log("err.log");

  const std::string secret = dir_ + "/outside/secret.txt";
  // Three ways out of the directory: a relative path, an absolute path and a link. The same name
  // is tried as prefix, suffix and attachment in one request.
  for (const std::string& name : {std::string("../outside/secret.txt"), secret, std::string("link.txt")}) {
    SCOPED_TRACE(name);
    // A prefix or suffix that cannot be read is left out; an attachment is an error element.
    HttpReply reply = postSoap(envelope("<QX_Export><filename>out.xml</filename><prefix>" + name +
                                        "</prefix><suffix>" + name + "</suffix><request id=\"a\">"
                                        "<attach>" + name + "</attach></request></QX_Export>"));
    // Comparing the full content also proves that nothing stands before or after the frame, where
    // the prefix and suffix would appear.
    EXPECT_EQ(reply.content(), "<XML ID=\"a\">\n<error>Unable to attach file</error>\n</XML>")
        << reply.body;
  }
  for (const std::string& sheet : {std::string("../outside/cpu.xsl"), dir_ + "/outside/cpu.xsl"}) {
    SCOPED_TRACE(sheet);
    HttpReply reply = postSoap(envelope("<QX_Export><filename>out.xml</filename><stylesheet>" + sheet +
                                        "</stylesheet><request>" + cpuGet("soap") + "</request></QX_Export>"));
    const std::string marker = "</TABLE>\n<transform>FAILED</transform>";
    // The rows still come back in their table, untransformed, with the failure mark behind them,
    // so only the end of the content is compared.
    std::string content = reply.content();
    ASSERT_GE(content.size(), marker.size()) << reply.body;
    EXPECT_EQ(content.substr(content.size() - marker.size()), marker);
  }
  for (const std::string& name : {std::string("../outside/stored.xml"), dir_ + "/outside/stored.xml",
                                  std::string("link.xml")}) {
    SCOPED_TRACE(name);
    HttpReply reply = postSoap(envelope("<QX_Execute><filename>" + name + "</filename></QX_Execute>"));
    // The three names get the same fault text, whether the path or the link leads outside.
    EXPECT_EQ(reply.fault(), "Unable to open or read execute file.") << reply.body;
  }
}

TEST_F(RequestFilesTest, AnExportNeverReplacesAPageOrTheHubList) {
  ASSERT_TRUE(start()) << log("err.log");
  // Read once the server is up and compared again after all the refusals, so a page that was
  // overwritten or cut short would show.
  const std::string page = readFile(html("kshhsoap.htm"));
  // One case per rule. The first two fail on the file type; kshxhubs.xml has an allowed type and
  // is refused for what it is; the fourth leaves the directory; the last uses $mmdd$, which is not
  // accepted as a date variable although $yymmdd$ is.
  struct Case {
    const char* name;
    const char* fault;
  } cases[] = {
      {"kshhsoap.htm", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"report-cpu.xsl", "Export filename refused: only .xml, .txt, .csv or .dat files are written."},
      {"kshxhubs.xml", "Export filename refused: the hub list file cannot be replaced."},
      {"../outside/page.xml", "Export filename refused: the name must lead into the file directory."},
      {"cpu-$mmdd$.xml", "Invalid export filename date/time stamp variable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = postSoap(envelope(std::string("<QX_Export><filename>") + c.name +
                                        "</filename><request>" + cpuGet("soap") + "</request></QX_Export>"));
    EXPECT_EQ(reply.fault(), c.fault) << reply.body;
  }
  // The fault texts alone would not prove that nothing was written, so the files are checked too.
  EXPECT_EQ(readFile(html("kshhsoap.htm")), page);
  EXPECT_EQ(readFile(html("kshxhubs.xml")), kHubList);
  EXPECT_FALSE(exists(dir_ + "/outside/page.xml"));
}

TEST_F(RequestFilesTest, TheDailyExportWritesADatedFile) {
  ASSERT_TRUE(start()) << log("err.log");
  // Taken on both sides of the request, so the day on which the server named the file is one of
  // the two.
  time_t before = time(nullptr);
  HttpReply reply = postSample("export-daily.xml");
  time_t after = time(nullptr);
  std::string content = reply.content();
  EXPECT_NE(framed(content, "cpu").find("<Busy_Percent dt=\"number\">98<"), std::string::npos)
      << reply.body;
  // framed() gives "(none)" only when the frame is absent, so this asks for the frame without
  // depending on which situations are raised.
  EXPECT_NE(framed(content, "raised"), "(none)") << reply.body;
  // Around midnight the file may carry either day.
  std::string file = html("cpu-" + today(before) + ".xml");
  if (!exists(file)) file = html("cpu-" + today(after) + ".xml");
  // Also fails when neither name exists, because the missing file reads as "" and the content is
  // known to hold rows by then.
  EXPECT_EQ(readFile(file), content);
}

TEST_F(RequestFilesTest, TheWarehouseExportAppendsARecord) {
  ASSERT_TRUE(start()) << log("err.log");
  // The gateway wrote the metafile in its folder at start.
  EXPECT_EQ(readFile(dir_ + "/kshsnap.hdr"),
            "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)");
  // Two posts of the same file must leave two records, which shows that the export appends and
  // does not replace.
  for (int i = 0; i < 2; i++) {
    HttpReply reply = postSample("export-warehouse.xml");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.fault(), "") << reply.body;
  }
  sqlite3* db = nullptr;
  // Opened read-only, so a database that was not created is an error here and is not silently made
  // empty by the test.
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/warehouse.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT WRITETIME, XMLDATA, TAVNAMES FROM SNAPSHOT ORDER BY rowid",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  int records = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    records++;
    // A NULL column comes back as a null pointer, from which a std::string must not be built; it
    // is read as "" and then fails the checks below.
    auto text = [st](int column) {
      const unsigned char* v = sqlite3_column_text(st, column);
      return std::string(v != nullptr ? reinterpret_cast<const char*>(v) : "");
    };
    // 1 + 12 + 3 characters make the 16 that the metafile gives for WRITETIME; regex_match demands
    // that the whole value fits.
    EXPECT_TRUE(std::regex_match(text(0), std::regex("1[0-9]{12}000"))) << text(0);
    EXPECT_NE(framed(text(1), "cpu").find("<System_Name>web01.lnx</System_Name>\n"
                                          "<Busy_Percent dt=\"number\">98<"),
              std::string::npos)
        << text(1);
    EXPECT_NE(text(2).find("HUB_ORVANE"), std::string::npos) << text(2);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(records, 2);
}

TEST_F(RequestFilesTest, TheMailReachesTheRelayOnlyForAllowedReceivers) {
  std::string sink = dir_ + "/sink";
  testsupport::SmtpSink smtp;
  std::string port = smtp.start(sink);
  ASSERT_FALSE(port.empty()) << "the SMTP sink did not start";
  ASSERT_TRUE(start({{"ORVANE_SMTP_HOST", "127.0.0.1"},
                     {"ORVANE_SMTP_PORT", port},
                     {"ORVANE_SMTP_TIMEOUT", "20"},
                     {"ORVANE_MAIL_ALLOW", "example.org"}}))
      << log("err.log");

  // A receiver outside the allow list: a fault, and nothing reaches the relay.
  std::string elsewhere = std::regex_replace(readFile(html("mail-raised.xml")),
                                             std::regex("operators@example\\.org"),
                                             "operators@example.org;someone@example.net");
  HttpReply refused = postSoap(elsewhere);
  EXPECT_EQ(refused.fault(), "Email receiver not allowed: ORVANE_MAIL_ALLOW does not permit it.")
      << refused.body;

  HttpReply sent = postSample("mail-raised.xml");
  EXPECT_EQ(sent.fault(), "") << sent.body;
  ASSERT_TRUE(smtp.waitForMessage(1)) << log("trace.log");
  EXPECT_FALSE(exists(sink + "/msg2.env"));
  EXPECT_EQ(readFile(sink + "/msg1.env"), "gateway@example.org\noperators@example.org\n");
  EXPECT_EQ(readFile(sink + "/msg1.subject"), "Raised situations");
  // The attachment is the collected output: the message, then the framed rows.
  std::string attachment;
  for (int k = 1; exists(sink + "/msg1.part" + std::to_string(k) + ".bin"); k++) {
    std::string part = readFile(sink + "/msg1.part" + std::to_string(k) + ".bin");
    if (part.find("<XML ID=\"raised\">") != std::string::npos) attachment = part;
  }
  EXPECT_NE(attachment.find("<MESSAGE>Situations raised at the time of this mail.</MESSAGE>\n"
                            "<TABLE name=\"Z9SRV.TSITSTSC\">"),
            std::string::npos)
      << attachment;
  EXPECT_NE(sent.content().find("<XML ID=\"raised\">"), std::string::npos) << sent.body;
}

TEST_F(RequestFilesTest, ARedirectReachesOnlyAllowedEndpoints) {
  // The allow list names the gateway's own second hub, so the port is chosen beforehand.
  int port = freePort();
  // freePort() reports failure as 0, which start() would take as "any port" and the allow list
  // would then name the wrong one.
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(start({{"KSH_ROUTE_ALLOW", base + "/east/"}}, port)) << log("err.log");

  // The inner request names no hub, so the path of the endpoint alone decides whose rows come
  // back.
  auto redirect = [](const std::string& endpoint) {
    return envelope("<QX_Redirect><request endpoint=\"" + endpoint + "\">" +
                    envelope("<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target>"
                             "<column>BUSYPCT</column><filter>CPU;EQ;-1</filter></QX_Get>") +
                    "</request></QX_Redirect>");
  };
  // The answer holds the body of east's own answer: its success element with east's rows.
  HttpReply forwarded = postSoap(redirect(base + "/east/"));
  EXPECT_EQ(forwarded.fault(), "") << forwarded.body;
  // 55 is the value only "east" has, so the request was truly answered by the second hub and not
  // by the one it was posted to.
  EXPECT_NE(forwarded.content().find("<Busy_Percent dt=\"number\">55</Busy_Percent>"),
            std::string::npos)
      << forwarded.body;

  // Each endpoint differs from the allowed one in a single point: another path, a path that only
  // begins with the same letters, another loopback address on the same port, and a user name
  // before the host.
  for (const std::string& endpoint :
       {base + "/soap/", base + "/eastern/", "http://127.0.0.2:" + std::to_string(port) + "/east/",
        "http://user@127.0.0.1:" + std::to_string(port) + "/east/"}) {
    SCOPED_TRACE(endpoint);
    HttpReply refused = postSoap(redirect(endpoint));
    EXPECT_EQ(refused.fault(), "Redirect endpoint not allowed: KSH_ROUTE_ALLOW does not permit it.")
        << refused.body;
  }
  EXPECT_NE(log("trace.log").find("refused"), std::string::npos);
}

// On a hub that validates logons a request file logs on itself, and its user must be on the
// Update list, before it writes, mails or forwards anything: its insert, attach and prefix
// parts run no request that would check it. Each refusal writes nothing and is audited.
TEST_F(RequestFilesTest, RequestFilesOnAValidatingHubNeedAnUpdateUsersLogon) {
  std::string error;
  const std::string hub = dir_ + "/hub.db";
  for (const char* user : {"gateway", "operator1", "reader1"}) {
    ASSERT_EQ(HubAdmin_AddUser(hub.c_str(), user, "right-pass", &error), 0) << error;
  }
  ASSERT_EQ(HubAdmin_SetProperty(hub.c_str(), "VALIDATION", "Y", &error), 0) << error;
  writeFile(html("kshxhubs.xml"),
            "<ENTERPRISE>\n<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Service_Name>soap</Service_Name>\n"
            "<Alias>soap</Alias>\n<Access>\n<Query>\n<User>reader1</User>\n</Query>\n<Update>\n"
            "<User>operator1</User>\n</Update>\n</Access>\n</HUB>\n</ENTERPRISE>\n");
  const std::string audit = dir_ + "/audit.log";
  ASSERT_TRUE(start({{"ORVANE_VALIDATE", "YES"},
                     {"ORVANE_SQL_USER", "gateway"},
                     {"ORVANE_SQL_PASSWORD", "right-pass"},
                     {"KSH_AUDIT_FILE", audit},
                     {"KSH_ROUTE_ALLOW", "http://127.0.0.1:1/"},
                     {"ORVANE_MAIL_ALLOW", "example.org"}}))
      << log("err.log");

  auto logon = [](const std::string& user, const std::string& password) {
    return (user.empty() ? "" : "<userid>" + user + "</userid>") +
           (password.empty() ? "" : "<password>" + password + "</password>");
  };
  struct Kind {
    const char* method;
    std::string body;  // after the credentials
  } kinds[] = {
      {"QX_Export", "<filename>secured.xml</filename><prefix>report-head.txt</prefix>"
                    "<request><insert><note>written</note></insert></request>"},
      {"QX_EMail", "<server>relay</server><sender>gateway@example.org</sender>"
                   "<receiver>operators@example.org</receiver><request><attach>report-head.txt"
                   "</attach></request>"},
      {"QX_Redirect", "<request endpoint=\"http://127.0.0.1:1/east/\">" +
                          envelope("<QX_Get><table>OLNX.CPUUSE</table></QX_Get>") + "</request>"},
      {"QX_Execute", "<filename>stored-cpu.xml</filename>"},
  };
  struct Refusal {
    std::string credentials;
    const char* fault;
  } refusals[] = {
      {logon("", ""), "Missing Userid or Password for TAV validation."},
      {logon("operator1", ""), "Missing Userid or Password for TAV validation."},
      {logon("operator1", "wrong-pass"), "TAV logon validation failed."},
      {logon("nobody", "right-pass"), "TAV logon validation failed."},
      {logon("operator1", "right-passXXXXXXXXXXXX"), "TAV logon validation failed."},
      {logon("reader1", "right-pass"), "Hub User Access List Validation Failed."},
  };
  int lines = 0;
  for (const Kind& k : kinds) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(std::string(k.method) + " " + r.credentials);
      std::string method = k.method;
      HttpReply reply = postSoap(envelope("<" + method + ">" + r.credentials + k.body + "</" +
                                          method + ">"));
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.fault(), r.fault) << reply.body;
      EXPECT_FALSE(exists(html("secured.xml")));
      std::string trail = readFile(audit);
      EXPECT_EQ(std::count(trail.begin(), trail.end(), '\n'), ++lines) << trail;
      EXPECT_NE(trail.rfind("\"method\":\"" + method + "\""), std::string::npos) << trail;
      EXPECT_NE(trail.rfind("\"outcome\":\"refused\""), std::string::npos) << trail;
    }
  }
  // An Update user's export writes its file, and is audited too.
  HttpReply written = postSoap(envelope("<QX_Export>" + logon("operator1", "right-pass") +
                                        kinds[0].body + "</QX_Export>"));
  EXPECT_EQ(written.fault(), "") << written.body;
  EXPECT_NE(readFile(html("secured.xml")).find("<note>written</note>"), std::string::npos);
  std::string trail = readFile(audit);
  EXPECT_NE(trail.find("\"user\":\"operator1\",\"client\""), std::string::npos) << trail;
  EXPECT_EQ(trail.substr(trail.rfind("{")).find("\"outcome\":\"ok\"") != std::string::npos, true)
      << trail;
}

TEST_F(RequestFilesTest, StoredRequestsNestAndARecursionIsAClientFault) {
  writeFile(html("loop.xml"), envelope("<QX_Execute><filename>loop.xml</filename></QX_Execute>"));
  ASSERT_TRUE(start()) << log("err.log");

  // Three deep: chain-outer.xml runs chain-inner.xml, which runs stored-cpu.xml.
  HttpReply direct = postSample("stored-cpu.xml");
  ASSERT_NE(direct.content().find("<ROW>"), std::string::npos) << direct.body;
  HttpReply chained = postSoap(envelope("<QX_Execute><filename>chain-outer.xml</filename></QX_Execute>"));
  EXPECT_EQ(chained.content(), direct.content());
  // As a sub-request of a request file, framed by its id.
  HttpReply sub = postSoap(envelope("<QX_Export><filename>chain.xml</filename><request id=\"c\">"
                                    "<execute>chain-outer.xml</execute></request></QX_Export>"));
  EXPECT_EQ(framed(sub.content(), "c"), direct.content()) << sub.body;

  HttpReply loop = postSoap(envelope("<QX_Execute><filename>loop.xml</filename></QX_Execute>"));
  EXPECT_EQ(loop.status, 500);
  EXPECT_EQ(loop.fault(), "Execute requests nested too deeply.") << loop.body;
  EXPECT_NE(loop.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos);
  // The server goes on.
  HttpReply after = postSoap(envelope(cpuGet("east")));
  EXPECT_NE(after.content().find("<Busy_Percent dt=\"number\">55<"), std::string::npos) << after.body;
  EXPECT_EQ(stop(), 0) << log("err.log");
}

}  // namespace
