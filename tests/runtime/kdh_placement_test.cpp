// Tests of where the hub services' requests run (WSQL_KDH_Placement) and of a SOAP answer made
// through the exchange in a trial run, over a real listener on 127.0.0.1: which requests may be
// tried on an idle poll thread, that the callback still reads the whole body after the filter
// looked at it, and that an answer made as the SOAP entry makes it is whole when short and,
// once it passes KSH_STREAM_KB, dropped and streamed from a worker with the same bytes.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kshdhtp.h"
#include "tests/support/http_test_client.h"

using httptest::Client;
using httptest::EnvGuard;
using httptest::Reply;
using httptest::Service;

namespace {

EnvGuard listenerSettings() {
  return EnvGuard{{"KDH_PORT", "0"}, {"KDH_TIMEOUT", nullptr}, {"KDH_MAX_BODY", nullptr},
                  {"KDH_BIND", nullptr}, {"KDH_THREADS", nullptr}};
}

std::string envelope(const std::string& method) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" + method + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

const char kPlainGet[] = "<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>";

// What the callback saw: the placement the hub services' filter gives its request, and the
// body the exchange read after it.
struct Seen {
  std::mutex mu;
  HttpPlacement placement = HTTP_RUN_ON_WORKER;
  std::string body;
};

Seen noHubSeen;  // what the service without a hub saw

int placementService(HttpRequest* r) {
  Seen* seen = r->userData != nullptr ? static_cast<Seen*>(r->userData) : &noHubSeen;
  HttpPlacement placement = WSQL_KDH_Placement(r);
  WSQL_KDHServer server(r);
  void* data = nullptr;
  unsigned long length = 0;
  std::string body;
  if (server.readClient(&data, &length) == 0 && data != nullptr) {
    body.assign(static_cast<char*>(data), length);
    free(data);
  }
  {
    std::lock_guard<std::mutex> g(seen->mu);
    seen->placement = placement;
    seen->body = body;
  }
  server.writeHeaders(HTTP_STATUS_NORMAL, HTTP_MEDIA_TEXT, 0, 0, nullptr);
  unsigned long n = 2;
  return server.writeClient("ok", &n);
}

TEST(KdhPlacement, OnlyAPlainQueryIsTriedOnThePollThread) {
  EnvGuard env = listenerSettings();
  Seen hubSeen;
  Service hubService("soap", placementService, &hubSeen);
  Service noHub("admin", placementService, nullptr);  // as the root handler: no hub
  ASSERT_EQ(0, hubService.status());
  std::string bigTarget(WSQL_KDH_TRIAL_BODY_MAX, 't');
  struct Case {
    const char* name;
    std::string target;
    std::string body;  // empty with post false: a GET
    bool post;
    HttpPlacement placement;
  } cases[] = {
      {"plain QX_Get", "/soap/", envelope(kPlainGet), true, HTTP_RUN_ON_LISTENER_IF_IDLE},
      {"prefixed method element", "/soap/",
       envelope("<m:QX_Get xmlns:m=\"urn:orvane:listsit\"><table>OLNX.CPUUSE</table></m:QX_Get>"),
       true, HTTP_RUN_ON_LISTENER_IF_IDLE},
      {"persistent", "/soap/",
       envelope("<QX_Get persist=\"yes\"><table>OLNX.CPUUSE</table></QX_Get>"), true,
       HTTP_RUN_ON_WORKER},
      {"persistent by element", "/soap/",
       envelope("<QX_Get><table>OLNX.CPUUSE</table><PersistRequest/></QX_Get>"), true,
       HTTP_RUN_ON_WORKER},
      {"resumed by handle attribute", "/soap/", envelope("<QX_Get handle=\"12\"/>"), true,
       HTTP_RUN_ON_WORKER},
      {"resumed by handle element", "/soap/", envelope("<QX_Get><handle>12</handle></QX_Get>"),
       true, HTTP_RUN_ON_WORKER},
      {"a change", "/soap/",
       envelope("<QX_Get><table>T</table><action>INSERT</action></QX_Get>"), true,
       HTTP_RUN_ON_WORKER},
      {"client SQL", "/soap/", envelope("<QX_SQL><sql>SELECT 1</sql></QX_SQL>"), true,
       HTTP_RUN_ON_WORKER},
      {"another method", "/soap/", envelope("<QX_Alert><name>n</name></QX_Alert>"), true,
       HTTP_RUN_ON_WORKER},
      {"two methods", "/soap/", envelope(std::string(kPlainGet) + "<QX_Export/>"), true,
       HTTP_RUN_ON_WORKER},
      {"no method", "/soap/", envelope("<get/>"), true, HTTP_RUN_ON_WORKER},
      {"empty body", "/soap/", "", true, HTTP_RUN_ON_WORKER},
      {"body past the trial bound", "/soap/",
       envelope("<QX_Get><table>T</table><target>" + bigTarget + "</target></QX_Get>"), true,
       HTTP_RUN_ON_WORKER},
      {"a zero byte (as in UTF-16)", "/soap/", envelope(kPlainGet) + std::string(1, '\0'), true,
       HTTP_RUN_ON_WORKER},
      {"query string", "/soap/?x=1", envelope(kPlainGet), true, HTTP_RUN_ON_WORKER},
      {"outside the hub services", "/admin/", envelope(kPlainGet), true, HTTP_RUN_ON_LISTENER},
      {"GET action", "/soap/?action=start&table=T", "", false, HTTP_RUN_ON_WORKER},
      {"file", "/soap/page.htm", "", false, HTTP_RUN_ON_LISTENER},
      {"action on a path outside the hubs", "/admin/?action=start", "", false,
       HTTP_RUN_ON_LISTENER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    Reply r = client.send(c.target, c.post ? &c.body : nullptr);
    EXPECT_EQ("ok", r.body);
    Seen& seen = c.target.compare(0, 7, "/admin/") == 0 ? noHubSeen : hubSeen;
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(c.placement, seen.placement);
    EXPECT_TRUE(c.body == seen.body) << "the body read after the filter: " << seen.body.size()
                                     << " of " << c.body.size() << " bytes";
  }
}

// An answer of `rows` rows made as the SOAP entry and the request engine make a QX_Get's: the
// rows go through streamRows, then the envelope is written. Records each run.
struct Answer {
  int rows = 0;
  std::mutex mu;
  std::vector<bool> trials;  // per run: Http_MayMove at its start
  std::vector<bool> moved;   // per run: its answer was dropped
};

int soapService(HttpRequest* r) {
  Answer* a = static_cast<Answer*>(r->userData);
  bool trial = Http_MayMove(r->handle);
  WSQL_KDHServer server(r);
  void* data = nullptr;
  unsigned long length = 0;
  if (server.readClient(&data, &length) == 0) free(data);
  server.allowStreaming(WSQL_STREAM_SOAP);
  server.append("<TABLE name=\"OLNX.CPUUSE\">\n<OBJECT>Cpu_Use</OBJECT>\n<DATA>\n");
  for (int i = 0; i < a->rows; i++) {
    std::string row = "<ROW>\n<Cpu dt=\"number\">" + std::to_string(i) + "</Cpu>\n<Note>" +
                      std::string(60, 'a' + i % 26) + "</Note>\n</ROW>\n";
    server.append(row.c_str());
    if (server.streamRows("</DATA>\n</TABLE>\n", "") != 0) break;
  }
  if (!server.isRequestErrorSet()) server.append("</DATA>\n</TABLE>\n");
  server.WriteSoapResponse();
  std::lock_guard<std::mutex> g(a->mu);
  a->trials.push_back(trial);
  a->moved.push_back(server.movedToWorker());
  return 0;
}

TEST(KdhPlacement, ATriedAnswerIsWholeWhenShortAndStreamedByAWorkerOnceLong) {
  EnvGuard env = listenerSettings();
  Http_SetPlacementFilter(WSQL_KDH_Placement);
  struct Case {
    const char* name;
    int rows;
    const char* streamKB;
    std::vector<bool> trials, moved;
    bool chunked;
  } cases[] = {
      {"short: answered by the trial", 5, "1", {true}, {false}, false},
      {"long: moved, streamed", 200, "1", {true, false}, {true, false}, true},
      {"long, never streams: answered by the trial", 200, "0", {true}, {false}, false},
  };
  std::string whole;  // the answer of 200 rows made whole
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard stream{{"KSH_STREAM_KB", c.streamKB}};
    Answer a;
    a.rows = c.rows;
    Service s("soap", soapService, &a);
    ASSERT_EQ(0, s.status());
    Client client;
    std::string body = envelope(kPlainGet);
    Reply r = client.send("/soap/", &body);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(c.chunked, r.header("transfer-encoding") == "chunked");
    EXPECT_NE(std::string::npos, r.body.find("</SOAP-ENV:Envelope>"));
    if (c.rows == 200) {
      if (whole.empty()) {
        whole = r.body;
      } else {
        EXPECT_EQ(whole, r.body);  // byte for byte, nothing of the dropped run in it
      }
    }
    std::lock_guard<std::mutex> g(a.mu);
    EXPECT_EQ(c.trials, a.trials);
    EXPECT_EQ(c.moved, a.moved);
  }
  Http_SetPlacementFilter(nullptr);
}

}  // namespace
