// The gateway's limits over HTTP through orvane-server, with small settings on a sample hub
// file: rows of an answer (SOAP fault and GET error page), elements of a request document,
// persistent requests per user and requests running at once; the server stops in order after.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hosts/gateway_fixture.h"

namespace {

using namespace gatewaytest;

class LimitsServerTest : public SampleHubTest {
 protected:
  LimitsServerTest() : SampleHubTest("limits") {}

  HttpReply soap(const std::string& method) {
    return request(server_.port, "POST", "/soap/", envelope(method));
  }

  // CPU rows of the hub, with a filter ("ORIGINNODE;EQ;web01.lnx") or all of them.
  static std::string cpuOf(const std::string& filter, const std::string& user = "alice",
                           const std::string& extra = "") {
    return "<QX_Get><userid>" + user + "</userid><table>OLNX.CPUUSE</table>" +
           "<column>ORIGINNODE</column><column>CPU</column>" +
           (filter.empty() ? "" : "<filter>" + filter + "</filter>") + extra + "</QX_Get>";
  }

};

TEST_F(LimitsServerTest, RowsElementsAndPersistentRequestsOverHttp) {
  ASSERT_TRUE(server_.start({{"KSH_MAX_ROWS", "3"},
                             {"KSH_MAX_REQUEST_ELEMENTS", "12"},
                             {"KSH_MAX_PERSISTED", "1"}}))
      << server_.log("err.log");

  // The hub answers three CPU rows of web01.lnx, two of CPU 0 and six in all.
  struct Case {
    const char* filter;
    int rows;           // -1: refused
  } cases[] = {{"ORIGINNODE;EQ;web01.lnx", 3}, {"CPU;EQ;0", 2}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    HttpReply reply = soap(cpuOf(c.filter));
    EXPECT_EQ(reply.status, c.rows < 0 ? 500 : 200);
    if (c.rows < 0) {
      EXPECT_NE(faultOf(reply).find("KSH_MAX_ROWS (3)"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find("SOAP-ENV:Client"), std::string::npos) << reply.body;
      EXPECT_EQ(count(reply.body, "<ROW>"), 0) << reply.body;
    } else {
      EXPECT_EQ(faultOf(reply), "") << reply.body;
      EXPECT_EQ(count(reply.body, "<ROW>"), c.rows) << reply.body;
    }
  }

  // The GET answer past the limit is the error page, without a row.
  HttpReply page = request(server_.port, "GET", "/soap/?action=start&table=OLNX.CPUUSE&column=CPU");
  EXPECT_NE(page.body.find("KSH_MAX_ROWS (3)"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<ROW>"), std::string::npos) << page.body;
  HttpReply few = request(server_.port, "GET",
                          "/soap/?action=start&table=OLNX.CPUUSE&column=CPU&filter=CPU;EQ;0");
  EXPECT_EQ(count(few.body, "<ROW>"), 2) << few.body;

  // Envelope, Body, QX_Get, userid, table, two columns and the filter are 8 elements.
  std::string columns;
  for (int i = 0; i < 4; i++) columns += "<column>BUSYPCT</column>";
  HttpReply at = soap(cpuOf("CPU;EQ;0", "alice", columns));
  EXPECT_EQ(faultOf(at), "") << at.body;
  HttpReply over = soap(cpuOf("CPU;EQ;0", "alice", columns + "<column>IDLEPCT</column>"));
  EXPECT_NE(faultOf(over).find("KSH_MAX_REQUEST_ELEMENTS (12)"), std::string::npos) << over.body;

  // One persistent request per user.
  const std::string persisted = "<QX_Get persist=\"yes\"><userid>";
  auto persist = [&](const std::string& user) {
    return soap(persisted + user + "</userid><table>OLNX.CPUUSE</table><column>CPU</column>"
                "<filter>CPU;EQ;0</filter></QX_Get>");
  };
  HttpReply kept = persist("alice");
  EXPECT_EQ(faultOf(kept), "") << kept.body;
  EXPECT_NE(kept.body.find(" handle=\""), std::string::npos) << kept.body;
  HttpReply refused = persist("alice");
  EXPECT_NE(faultOf(refused).find("KSH_MAX_PERSISTED (1)"), std::string::npos) << refused.body;
  HttpReply bobs = persist("bob");
  EXPECT_EQ(faultOf(bobs), "") << bobs.body;

  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

// Many clients of one user at once with one place each: every answer is whole (rows or the
// busy fault), and once they are done the user runs again.
TEST_F(LimitsServerTest, RunningRequestsPastTheLimitAreBusyFaults) {
  ASSERT_TRUE(server_.start({{"KSH_MAX_ACTIVE", "1"}, {"KDH_THREADS", "8"}})) << server_.log("err.log");
  std::atomic<int> rows{0}, busy{0}, other{0};
  std::string odd;
  std::mutex oddMutex;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      for (int k = 0; k < 5; k++) {
        HttpReply reply = soap(cpuOf("ORIGINNODE;EQ;web01.lnx"));
        std::string fault = faultOf(reply);
        if (fault.empty() && count(reply.body, "<ROW>") == 3) {
          rows++;
        } else if (fault.find("Server busy") != std::string::npos &&
                   fault.find("KSH_MAX_ACTIVE (1)") != std::string::npos) {
          busy++;
        } else {
          other++;
          std::lock_guard<std::mutex> guard(oddMutex);
          odd = reply.body;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(other.load(), 0) << odd;
  EXPECT_GT(rows.load(), 0);
  EXPECT_EQ(rows.load() + busy.load(), 40);
  HttpReply after = soap(cpuOf("ORIGINNODE;EQ;web01.lnx"));
  EXPECT_EQ(faultOf(after), "") << after.body;
  EXPECT_EQ(server_.stop(), 0) << server_.log("err.log");
}

}  // namespace
