// Streamed answers of orvane-server on a sample hub file with thousands of CPU rows: with
// KSH_STREAM_KB=1 a QX_Get and a GET query answer go out chunked (HTTP/1.1) or close-delimited
// (HTTP/1.0) with the same bytes as the whole answer of a server with the default; a limit
// reached after the first chunk ends the document, well-formed, with the fault (SOAP) or an
// error element (GET); a client that goes away mid-stream leaves the gateway serving.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/kshxmlxp.h"
#include "tests/hosts/gateway_fixture.h"
#include "tests/support/http_chunked.h"

namespace {

using namespace gatewaytest;
using httpchunked::unchunk;

constexpr int kRows = 3000;  // about 1 MB of SOAP answer

const char kGetQuery[] = "/soap/?action=start&table=OLNX.CPUUSE&targets=web01.lnx";

// One request in `version`, read to the server's close; head and decoded body.
struct Answer {
  std::string head;
  std::string body;
  bool chunked = false;
};

Answer ask(int port, const std::string& method, const std::string& target,
           const std::string& version, const std::string& body = "") {
  std::string text = method + " " + target + " " + version +
                     "\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: text/xml\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // sendRaw wants an HTTP/1.1 status line, which the listener writes for both versions.
  HttpReply reply = sendRaw(port, text);
  Answer a;
  a.head = reply.head;
  a.chunked = reply.head.find("Transfer-Encoding: chunked") != std::string::npos;
  a.body = a.chunked ? unchunk(reply.body) : reply.body;
  return a;
}

// The last element child of `node`, or null.
KSH_DOMNode* lastChild(KSH_DOMNode* node) {
  KSH_DOMNode* last = nullptr;
  for (KSH_DOMNode* c = node ? node->firstChildNode() : nullptr; c; c = c->nextSiblingNode()) last = c;
  return last;
}

std::string nameOf(KSH_DOMNode* node) { return node ? node->getName() : "(none)"; }
std::string valueOf(KSH_DOMNode* node) {
  return node && node->getValue() ? node->getValue() : "";
}

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-stream-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error, address;
    hub_ = makeSampleHub(SqlEngine::SQLITE, dir_, &address, &error);
    ASSERT_FALSE(hub_.empty()) << error;
    Gateway::writeInstance(dir_, address);
    fill(kRows);
  }

  // Makes web01.lnx hold `rows` CPU rows.
  void fill(int rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(hub_.c_str(), &db));
    std::string fill =
        "DELETE FROM \"OLNX.CPUUSE\" WHERE ORIGINNODE = 'web01.lnx';"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows - 1) +
        ") INSERT INTO \"OLNX.CPUUSE\" (ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, "
        "WAITPCT, BUSYPCT) SELECT 'web01.lnx', '1250610083000000', i, 70 + i % 20, 10 + i % 7, "
        "5 + i % 3, i % 2, 90 + i % 10 FROM n;";
    char* message = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &message))
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // A gateway on the instance in a folder of its own (its logs apart), with `settings`.
  void start(Gateway* server, const std::string& name,
             const std::map<std::string, std::string>& settings) {
    server->dir = dir_ + "/" + name;
    mkdir(server->dir.c_str(), 0700);
    std::string copy = "cp -r '" + dir_ + "/broker.txt' '" + dir_ + "/HTML' '" + server->dir + "/'";
    ASSERT_EQ(system(copy.c_str()), 0);
    std::string hubLink = "ln -s '" + hub_ + "' '" + server->dir + "/hub.db'";
    ASSERT_EQ(system(hubLink.c_str()), 0);
    ASSERT_TRUE(server->start(settings)) << server->log("err.log");
  }

  std::string dir_;
  std::string hub_;
};

TEST_F(StreamServerTest, StreamedAnswersAreTheWholeAnswersByteForByte) {
  Gateway streamed, whole;
  start(&streamed, "streamed", {{"KSH_STREAM_KB", "1"}});
  start(&whole, "whole", {});
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"SOAP QX_Get", "POST", "/soap/",
       envelope("<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>")},
      {"GET query", "GET", kGetQuery, ""},
  };
  for (const Case& c : cases) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(std::string(c.name) + " " + version);
      Answer a = ask(streamed.port, c.method, c.target, version, c.body);
      Answer b = ask(whole.port, c.method, c.target, version, c.body);
      EXPECT_NE(b.head.find("Content-Length:"), std::string::npos) << b.head;
      EXPECT_EQ(a.head.find("Content-Length:"), std::string::npos) << a.head;
      EXPECT_EQ(strcmp(version, "HTTP/1.1") == 0, a.chunked) << a.head;
      EXPECT_EQ(count(b.body, "<ROW>"), kRows);
      EXPECT_TRUE(a.body == b.body) << "streamed " << a.body.size() << " bytes, whole "
                                    << b.body.size();
    }
  }
  EXPECT_EQ(streamed.stop(), 0);
  EXPECT_EQ(whole.stop(), 0);
}

TEST_F(StreamServerTest, ALimitAfterTheFirstChunkEndsAWellFormedAnswerWithItsError) {
  Gateway streamed, whole;
  start(&streamed, "streamed", {{"KSH_STREAM_KB", "1"}, {"KSH_MAX_ROWS", "500"}});
  start(&whole, "whole", {{"KSH_MAX_ROWS", "500"}});
  struct Case {
    const char* name;
    Gateway* server;
    bool get;
    bool rowsBefore;  // rows were sent before the error
  } cases[] = {
      {"SOAP streamed", &streamed, false, true},
      {"SOAP whole", &whole, false, false},
      {"GET streamed", &streamed, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.get ? ask(c.server->port, "GET", kGetQuery, "HTTP/1.1")
                     : ask(c.server->port, "POST", "/soap/", "HTTP/1.1",
                           envelope("<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx"
                                    "</target></QX_Get>"));
    KSH_XML document;
    ASSERT_EQ(0, document.parseMessage(a.body.data(), static_cast<unsigned>(a.body.size())))
        << (document.getParseError() ? document.getParseError() : "") << a.body.substr(0, 300);
    int rows = count(a.body, "<ROW>");
    if (c.rowsBefore) {
      EXPECT_GT(rows, 0);
      EXPECT_LT(rows, 500);
    } else {
      EXPECT_EQ(rows, 0);
    }
    KSH_DOMNode* root = document.getRootNode();
    KSH_DOMNode* error = nullptr;
    if (c.get) {
      EXPECT_EQ("REQUEST", nameOf(root));
      error = lastChild(root);
      EXPECT_EQ("error", nameOf(error));
      EXPECT_NE(valueOf(error).find("KSH_MAX_ROWS (500)"), std::string::npos) << valueOf(error);
    } else {
      KSH_DOMNode* body = lastChild(root);
      EXPECT_EQ("SOAP-ENV:Body", nameOf(body));
      error = lastChild(body);
      ASSERT_EQ("SOAP-ENV:Fault", nameOf(error));
      EXPECT_NE(faultOf({200, "", a.body}).find("KSH_MAX_ROWS (500)"), std::string::npos);
      EXPECT_NE(a.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos);
    }
  }
  EXPECT_EQ(streamed.stop(), 0);
  EXPECT_EQ(whole.stop(), 0);
  std::string trace = streamed.log("trace.log");
  EXPECT_NE(trace.find("ended after"), std::string::npos) << trace;
  EXPECT_NE(trace.find("KSH_MAX_ROWS"), std::string::npos) << trace;
}

// Sends `text` to 127.0.0.1:port, reads until the head of the answer has come and closes
// the connection with the rest unread. The head, or "" when none came.
std::string readHeadAndLeave(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buf[4096];
    ssize_t n;
    while (got.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  return got.substr(0, got.find("\r\n\r\n"));
}

TEST_F(StreamServerTest, AClientGoneMidStreamLeavesTheGatewayServing) {
  fill(40000);  // about 13 MB: more than the sockets' buffers hold
  Gateway streamed;
  start(&streamed, "streamed", {{"KSH_STREAM_KB", "1"}});
  std::string head = readHeadAndLeave(
      streamed.port, std::string("GET ") + kGetQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  Answer next = ask(streamed.port, "GET", kGetQuery, "HTTP/1.1");
  EXPECT_EQ(count(next.body, "<ROW>"), 40000);
  EXPECT_EQ(streamed.stop(), 0);
  std::string trace = streamed.log("trace.log");
  EXPECT_NE(trace.find("The client's connection ended before the answer was sent."),
            std::string::npos) << trace;
}

}  // namespace
