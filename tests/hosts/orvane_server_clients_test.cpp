// The listener against clients that hold connections, through orvane-server: one address
// holding slow connections past its limit while another address is answered, request heads
// that come too slowly closed however often they send a byte, and the connections in all
// sized to the open files limit, which the start raises to its hard value.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hosts/gateway_fixture.h"

namespace {

using namespace gatewaytest;

// True when the server has closed the connection `fd` (its end read, or the socket failed).
bool closedByServer(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections from one address that begin a request head and then send one more header line
// every 300 ms, never ending the head (what slowhttptest -H does), until destroyed.
class SlowClients {
 public:
  SlowClients(int port, int count, const char* source = "127.0.0.1") {
    for (int i = 0; i < count; i++) {
      int fd = connectFrom(port, source);
      if (fd < 0) continue;
      const char head[] = "POST /soap/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n";
      send(fd, head, sizeof head - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      fds_.push_back(fd);
    }
    dribbler_ = std::thread([this] {
      while (!stop_.load()) {
        for (int fd : fds_) send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 6 && !stop_.load(); i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  ~SlowClients() {
    stop_.store(true);
    dribbler_.join();
    for (int fd : fds_) close(fd);
  }
  int connected() const { return static_cast<int>(fds_.size()); }
  // Connections the server still holds open.
  int open() const {
    int n = 0;
    for (int fd : fds_) n += closedByServer(fd) ? 0 : 1;
    return n;
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread dribbler_;
};

// Sockets the process `pid` holds open.
int socketsOf(pid_t pid) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    char target[64] = "";
    std::string link = folder + "/" + e->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).compare(0, 7, "socket:") == 0) n++;
  }
  closedir(d);
  return n;
}

// The soft open files limit of the process `pid`, from /proc; 0 when unknown.
unsigned long softFileLimit(pid_t pid) {
  std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits");
  std::smatch m;
  if (!std::regex_search(limits, m, std::regex("Max open files +([0-9]+)"))) return 0;
  return std::stoul(m[1]);
}

// Waits (at most 5 s) until `done` holds; its last value.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 100; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class ClientsTest : public SampleHubTest {
 protected:
  ClientsTest() : SampleHubTest("clients") {}

  // A QX_Get of the CPU rows from `source`.
  HttpReply cpuFrom(const char* source) {
    return sendRaw(server_.port,
                   "POST /soap/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Content-Type: text/xml\r\nContent-Length: " +
                       std::to_string(kCpuRequest.size()) + "\r\n\r\n" + kCpuRequest,
                   std::chrono::seconds(10), source);
  }
};

// 600 slow connections from one address would use up a listener with 512 files; the address
// keeps KDH_MAX_PER_CLIENT (64) of them, and another address is answered meanwhile.
TEST_F(ClientsTest, OneAddressHoldingSlowConnectionsPastItsLimitShutsOutNoOtherClient) {
  server_.fileLimit = {512, 512};
  ASSERT_TRUE(server_.start()) << server_.log("err.log");
  SlowClients attack(server_.port, 600);
  ASSERT_EQ(attack.connected(), 600);
  EXPECT_TRUE(eventually([&] { return attack.open() <= 64; })) << attack.open() << " held";
  EXPECT_EQ(attack.open(), 64);

  HttpReply other = cpuFrom("127.0.0.2");
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("<ROW>"), std::string::npos) << other.body;
  HttpReply same = cpuFrom("127.0.0.1");  // the attacking address is at its limit
  EXPECT_EQ(same.status, 0) << same.head;
  EXPECT_EQ(attack.open(), 64) << "the held connections are kept within the head time";
}

// A head must be whole KDH_HEADER_TIMEOUT after the accept (1 s here), and on a kept
// connection KDH_TIMEOUT + KDH_HEADER_TIMEOUT after the answer before; a byte now and then
// does not keep it, though it keeps the idle time-out (KDH_TIMEOUT) from ending it.
TEST_F(ClientsTest, RequestHeadsThatComeTooSlowlyAreClosed) {
  ASSERT_TRUE(server_.start({{"KDH_HEADER_TIMEOUT", "1"}, {"KDH_TIMEOUT", "2"}}))
      << server_.log("err.log");
  const std::string get = "GET /soap/notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string first;  // a whole request answered first on the connection, or empty
    int pieces;         // the head then comes in this many pieces 200 ms apart ...
    bool ends;          // ... and is ended (with the blank line) after them
    bool answered;
  } cases[] = {
      {"a first head that never ends", "", 25, false, false},
      {"a kept connection's next head that never ends", get + "\r\n", 25, false, false},
      {"a head that ends in time", "", 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connectFrom(server_.port);
    ASSERT_GE(fd, 0);
    std::string got;
    auto readSome = [&](int ms) {
      pollfd p = {fd, POLLIN, 0};
      char buf[4096];
      while (poll(&p, 1, ms) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
        if (got.find("static notes") != std::string::npos) return true;
      }
      return true;
    };
    if (!c.first.empty()) {
      send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
      readSome(2000);
      ASSERT_NE(got.find("static notes"), std::string::npos) << got;
      got.clear();
    }
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    bool closed = false;
    for (int i = 0; i < c.pieces && !closed; i++) {
      closed = send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0 || !readSome(200);
    }
    if (c.ends && !closed) {
      send(fd, "\r\n", 2, MSG_NOSIGNAL);
      closed = !readSome(2000);
    }
    EXPECT_EQ(got.find("static notes") != std::string::npos, c.answered) << got;
    EXPECT_EQ(closed, !c.answered) << "25 pieces take 5 s, past both deadlines";
    close(fd);
  }
}

// The start raises the soft open files limit to the hard one and keeps min(half,
// 256 + 4 * KDH_THREADS) of the files for the process's own.
TEST_F(ClientsTest, TheFileLimitIsRaisedAndSizesTheConnections) {
  struct Case {
    rlim_t soft, hard;
    unsigned long files;
    unsigned long connections;
  } cases[] = {
      {256, 4096, 4096, 4096 - 256 - 4 * 8},
      {512, 512, 512, 256},
      {200, 200, 200, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("soft " + std::to_string(c.soft) + ", hard " + std::to_string(c.hard));
    unlink((dir_ + "/trace.log").c_str());
    server_.fileLimit = {c.soft, c.hard};
    ASSERT_TRUE(server_.start()) << server_.log("err.log");
    EXPECT_EQ(softFileLimit(server_.pid), c.files);
    std::smatch m;
    std::string trace = server_.log("trace.log");
    ASSERT_TRUE(std::regex_search(trace, m,
                                  std::regex("at most ([0-9]+) connections \\(open files limit "
                                             "([0-9]+)\\), 64 per client; request heads within "
                                             "10 s")))
        << trace;
    EXPECT_EQ(std::stoul(m[1]), c.connections);
    EXPECT_EQ(std::stoul(m[2]), c.files);
    EXPECT_EQ(server_.stop(), 0);
  }
}

// Without a per-client limit, slow connections meet the limit in all: the server never holds
// more sockets than its files allow (the rest wait unaccepted), and serves again after them.
TEST_F(ClientsTest, TheListenerHoldsNoMoreConnectionsThanItsFilesAllow) {
  server_.fileLimit = {512, 512};
  ASSERT_TRUE(server_.start({{"KDH_MAX_PER_CLIENT", "0"}})) << server_.log("err.log");
  {
    SlowClients attack(server_.port, 400);
    ASSERT_EQ(attack.connected(), 400);
    EXPECT_TRUE(eventually([&] { return socketsOf(server_.pid) >= 256; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int held = socketsOf(server_.pid);
    EXPECT_GE(held, 256);
    EXPECT_LE(held, 256 + 8) << "the listening socket and a few of the process's own besides";
  }
  HttpReply after;
  EXPECT_TRUE(eventually([&] {
    after = cpuFrom("127.0.0.1");
    return after.status == 200;
  }));
  EXPECT_NE(after.body.find("<ROW>"), std::string::npos) << after.body;
}

}  // namespace
