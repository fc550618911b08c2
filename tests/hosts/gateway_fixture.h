// The running gateway of the program tests: a temporary instance (broker file, file directory
// with a hub list of our own) on a sample hub in a SQLite file or on PostgreSQL, orvane-server
// started on it at a free loopback port and stopped by signal, and plain HTTP/1.1 exchanges
// with it over a socket. Shared by the server's test files (each includes it once).
#ifndef ORVANE_TESTS_HOSTS_GATEWAY_FIXTURE_H
#define ORVANE_TESTS_HOSTS_GATEWAY_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sql/hubadmin.h"
#include "tests/hosts/hub_test_support.h"
#include "tests/platform/sql_fixture.h"
#include "tests/support/files.h"
#include "tests/support/http_chunked.h"
#include "tests/support/xml_check.h"

namespace gatewaytest {

inline const std::string kServer = ORVANE_BINARY_DIR "/orvane-server";

inline const char kHubList[] =
    "<ENTERPRISE>\n<HUB>\n<TAV_Name>HUB_ORVANE</TAV_Name>\n<Service_Name>soap</Service_Name>\n"
    "<Alias>soap</Alias>\n</HUB>\n</ENTERPRISE>\n";

using testsupport::readFile;

inline std::string envelope(const std::string& method) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" + method + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline const std::string kCpuRequest = envelope(
    "<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target><column>ORIGINNODE</column>"
    "<column>CPU</column><column>BUSYPCT</column></QX_Get>");

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// A header's value in a reply's head ("" when absent; names compared without case). A plain
// scan: client threads call it at once, and std::regex shares the locale's narrow cache, which
// ThreadSanitizer reports as a race.
inline std::string headerOf(const HttpReply& reply, const std::string& name) {
  const std::string& head = reply.head;
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    size_t start = at + 2;
    if (head.size() - start < name.size() + 1 ||
        strncasecmp(head.c_str() + start, name.c_str(), name.size()) != 0 ||
        head[start + name.size()] != ':') {
      continue;
    }
    size_t value = head.find_first_not_of(' ', start + name.size() + 1);
    if (value == std::string::npos) return "";
    size_t end = head.find('\r', value);
    return head.substr(value, end == std::string::npos ? std::string::npos : end - value);
  }
  return "";
}

// A whole reply of XML type (not a part of a range) to a request that copies no raw text must
// be a well-formed document: a test failure otherwise, naming the request's first line,
// Expat's message and the answer.
inline void checkXmlReply(const std::string& request, const HttpReply& reply) {
  if (reply.status == 206 || reply.body.empty() || testsupport::CopiesRawText(request) ||
      !testsupport::IsXmlContentType(headerOf(reply, "content-type"))) {
    return;
  }
  std::string body = reply.body;
  if (headerOf(reply, "transfer-encoding").find("chunked") != std::string::npos) {
    body = httpchunked::unchunk(body);
  }
  std::string error = testsupport::XmlFormError(body);
  if (!error.empty()) {
    ADD_FAILURE() << "a malformed XML answer (" << error << ") to "
                  << request.substr(0, request.find("\r\n")) << "\n--- answer\n" << body;
  }
}

// A socket connected to 127.0.0.1:port from the loopback address `source` (all of 127/8 is
// loopback: a test stands for several clients with 127.0.0.2, 127.0.0.3, ...); -1 when it
// cannot connect.
inline int connectFrom(int port, const char* source = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `text` (a whole HTTP request) to 127.0.0.1:port from `source` and reads until the
// server closes or `limit` passes. A reply without a status line has status 0. A whole XML
// reply is checked well-formed (checkXmlReply).
inline HttpReply sendRaw(int port, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(30),
                        const char* source = "127.0.0.1") {
  HttpReply reply;
  int fd = connectFrom(port, source);
  if (fd < 0) return reply;
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  bool whole = false;  // the server closed: the reply is all there
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t split = got.find("\r\n\r\n");
  if (got.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) return reply;
  reply.status = atoi(got.c_str() + 9);
  reply.head = got.substr(0, split);
  reply.body = got.substr(split + 4);
  if (whole && text.compare(0, 5, "HEAD ") != 0) checkXmlReply(text, reply);
  return reply;
}

// One HTTP/1.1 request with "Connection: close" to 127.0.0.1:port, read until the server
// closes or `limit` passes.
inline HttpReply request(int port, const std::string& method, const std::string& target,
                         const std::string& body = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return sendRaw(port,
                  method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Connection: close\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  limit);
}

inline int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// An instance folder (broker file naming `hubAddress` as HUB_ORVANE, a file directory with the
// hub list and a static file) and orvane-server run on it at a free loopback port.
class Gateway {
 public:
  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Writes the instance into `folder` (which exists).
  static void writeInstance(const std::string& folder, const std::string& hubAddress) {
    std::ofstream(folder + "/broker.txt") << "# test instance\nHUB_ORVANE HUB_ORVANE " << hubAddress
                                          << "\n";
    mkdir((folder + "/HTML").c_str(), 0700);
    std::ofstream(folder + "/HTML/kshxhubs.xml") << kHubList;
    std::ofstream(folder + "/HTML/notes.txt") << "static notes\n";
  }

  // Starts the server with the instance's settings and `extra`; true once it printed its
  // listening URL (port then holds the port).
  bool start(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {
        {"ORVANE_BROKER", dir + "/broker.txt"},
        {"KSH_DIRECTORY", dir + "/HTML"},
        {"KDH_PORT", "0"},
        {"QX_ATTRLIB", ORVANE_SOURCE_DIR "/data/attrlib"},
        {"ORVANE_TRACE", "error,state"},
        {"ORVANE_TRACE_FILE", dir + "/trace.log"}};
    for (const auto& e : extra) env[e.first] = e.second;
    unlink((dir + "/out.log").c_str());  // so that an earlier run's message is not read
    unlink((dir + "/err.log").c_str());
    pid = fork();
    if (pid == 0) {
      // Settings of the test's own environment that would change what the server does; a
      // test that wants one passes it in `extra`.
      for (const char* name :
           {"ORVANE_LOCAL_TAV", "ORVANE_LOCAL_NODE", "ORVANE_LOCAL_HUB", "ORVANE_VALIDATE",
            "ORVANE_MODULE", "KDH_SERVICEPOINT", "KSH_ADMIN_CLIENTS", "KSH_ROUTE_ALLOW",
            "ORVANE_MAIL_ALLOW", "ORVANE_SMTP_HOST", "ORVANE_SMTP_PORT", "ORVANE_SMTP_FROM",
            "KSH_HUB_FILE", "KSH_HTTP_LEGACY_STATUS", "KSH_PUBLIC_URL", "KSH_SOAP_NAMESPACE",
            "KDH_MAX_PER_CLIENT", "KDH_HEADER_TIMEOUT", "KDH_TLS_CERT", "KDH_TLS_KEY"}) {
        unsetenv(name);
      }
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      if (fileLimit.rlim_max != 0 && setrlimit(RLIMIT_NOFILE, &fileLimit) != 0) _exit(126);
      // The instance folder is the server's working folder (the warehouse's record files
      // land there).
      if (chdir(dir.c_str()) != 0 || !freopen((dir + "/out.log").c_str(), "w", stdout) ||
          !freopen((dir + "/err.log").c_str(), "w", stderr)) {
        _exit(127);
      }
      if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(126);
      execl(kServer.c_str(), kServer.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::regex listening("gateway listening on https?://127\\.0\\.0\\.1:([0-9]+)/");
    for (int i = 0; i < 600; i++) {
      std::smatch m;
      std::string out = readFile(dir + "/out.log");
      if (std::regex_search(out, m, listening)) {
        port = std::stoi(m[1]);
        return true;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exitStatus = status;
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The account the server runs as when not 0 (a test run as root that needs file modes to
  // count: root ignores them).
  uid_t user = 0;

  // Sends `signal` and waits up to `limit` for the exit; the exit status, or -1.
  int stop(int signal = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid <= 0) return -1;  // not running: kill(-1) would signal every process
    kill(pid, signal);
    return waitExit(limit);
  }

  int waitExit(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::string log(const char* name) const { return readFile(dir + "/" + name); }

  std::string dir;
  pid_t pid = -1;
  int port = 0;
  int exitStatus = -1;
  rlimit fileLimit = {0, 0};  // the server's open files limit, when rlim_max is not 0
};

// A new sample hub for one test: a file in `folder`, or a schema of its own on the tests'
// PostgreSQL server (ORVANE_TEST_PG_URI, else a private one). The broker file's address of it
// is set in *brokerAddress. Empty with *error when it cannot be made.
inline std::string makeSampleHub(SqlEngine engine, const std::string& folder, std::string* brokerAddress,
                          std::string* error) {
  std::string hub = SqlTestHubAddress(engine, folder, "hub.db", error);
  if (hub.empty()) return hub;
  if (hubtest::CreateSampleHub(hub, false, error) != 0) return std::string();
  *brokerAddress = engine == SqlEngine::SQLITE ? std::string("hub.db") : hub;
  return hub;
}

// A gateway instance on a sample hub file in a scratch folder of its own
// (/tmp/orvane-NAME-test-XXXXXX). A server a test left running is killed at the end and the
// folder removed. Fixtures that need more derive from it and call its SetUp first.
class SampleHubTest : public ::testing::Test {
 protected:
  explicit SampleHubTest(const char* name) : name_(name) {}
  void SetUp() override {
    std::string pattern = "/tmp/orvane-" + name_ + "-test-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    server_.dir = dir_;
    std::string error;
    hub_ = makeSampleHub(SqlEngine::SQLITE, dir_, &address_, &error);
    ASSERT_FALSE(hub_.empty()) << error;
    Gateway::writeInstance(dir_, address_);
  }
  void TearDown() override {
    if (server_.pid > 0) server_.stop(SIGKILL);
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  std::string name_;
  std::string dir_, hub_, address_;
  Gateway server_;
};

// Removes a hub made by makeSampleHub on PostgreSQL (a file goes with its folder).
inline void dropHub(SqlEngine engine, const std::string& hub) {
  std::string error;
  if (engine == SqlEngine::POSTGRES && !hub.empty() && HubAdmin_Destroy(hub.c_str(), &error) != 0) {
    ADD_FAILURE() << error;
  }
}

// The fault string of a SOAP answer, or "" for a success envelope.
inline std::string faultOf(const HttpReply& reply) {
  size_t start = reply.body.find("<faultstring>");
  if (start == std::string::npos) return "";
  start += 13;
  return reply.body.substr(start, reply.body.find("</faultstring>", start) - start);
}
}  // namespace gatewaytest

#endif
