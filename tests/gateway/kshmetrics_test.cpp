// Metrics: the exposition text (every family with HELP and TYPE, sample lines well formed,
// label values escaped, the histogram cumulative with +Inf equal to its count), the request
// scope's outcomes and method names, and the /metrics and /health pages served by the root
// handler on a real loopback listener beside a service.
#include <string.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/kshmetrics.h"
#include "hub/kshanchor.h"
#include "platform/http/http.h"
#include "tests/support/files.h"
#include "tests/support/http_test_client.h"

namespace {

// The value of the sample line that begins with `series` ("name{labels}"), or -1.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, series.size() + 1, series + " ") == 0) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

// Checks the text format: each sample's family was announced by HELP and TYPE before it,
// counters end in _total, and every sample line is "name{labels} value".
void expectWellFormed(const std::string& text) {
  std::regex sampleLine(
      R"(^([a-z_]+)(\{([a-z_]+="([^"\\]|\\.)*")(,[a-z_]+="([^"\\]|\\.)*")*\})? -?[0-9.e+]+$)");
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.compare(0, 7, "# HELP ") == 0) {
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (line.compare(0, 7, "# TYPE ") == 0) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.count(name)) << line;
      types[name] = line.substr(line.find(' ', 7) + 1);
      if (types[name] == "counter") {
        EXPECT_EQ(name.substr(name.size() - 6), "_total") << line;
      }
    } else {
      ASSERT_TRUE(std::regex_match(line, m, sampleLine)) << line;
      std::string name = m[1];
      std::string family = name;
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        size_t n = strlen(suffix);
        if (!types.count(family) && name.size() > n && name.substr(name.size() - n) == suffix) {
          family = name.substr(0, name.size() - n);
        }
      }
      EXPECT_TRUE(types.count(family)) << "no TYPE before " << line;
    }
  }
}

}  // namespace

TEST(MetricsLabel, EscapesBackslashQuoteAndLineFeed) {
  struct Case {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"soap", "soap"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WSQL_MetricsLabel(c.value), c.escaped) << c.value;
  EXPECT_EQ(WSQL_MetricsLabel(nullptr), "");
}

TEST(MetricsText, CountsRequestsAndKeepsTheHistogramCumulative) {
  std::string before = WSQL_MetricsText();
  const std::string okSeries =
      "orvane_requests_total{interface=\"soap\",method=\"QX_Alert\",outcome=\"ok\"}";
  const std::string oddSeries =
      "orvane_requests_total{interface=\"get\",method=\"we\\\"ird\\\\\",outcome=\"client_fault\"}";
  double ok = sample(before, okSeries) < 0 ? 0 : sample(before, okSeries);
  double soapCount = sample(before, "orvane_request_duration_seconds_count{interface=\"soap\"}");
  double fast = sample(before,
                       "orvane_request_duration_seconds_bucket{interface=\"soap\",le=\"0.005\"}");

  WSQL_MetricsRecord(WSQL_INTERFACE_SOAP, "QX_Alert", WSQL_OUTCOME_OK, 0.001);
  WSQL_MetricsRecord(WSQL_INTERFACE_SOAP, "QX_Alert", WSQL_OUTCOME_OK, 3.0);
  WSQL_MetricsRecord(WSQL_INTERFACE_SOAP, "QX_Alert", WSQL_OUTCOME_OK, 60.0);  // past every bound
  WSQL_MetricsRecord(WSQL_INTERFACE_GET, "we\"ird\\", WSQL_OUTCOME_CLIENT_FAULT, 0.01);

  std::string text = WSQL_MetricsText();
  expectWellFormed(text);
  EXPECT_EQ(sample(text, okSeries), ok + 3);
  EXPECT_EQ(sample(text, oddSeries), 1) << text;
  EXPECT_EQ(sample(text, "orvane_request_duration_seconds_count{interface=\"soap\"}"),
            soapCount + 3);
  EXPECT_EQ(sample(text, "orvane_request_duration_seconds_bucket{interface=\"soap\",le=\"0.005\"}"),
            fast + 1);
  // Cumulative: each bound counts at least what the one below it counts; +Inf counts all.
  double last = -1;
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5",
                         "10", "+Inf"}) {
    double v = sample(text, std::string("orvane_request_duration_seconds_bucket{interface=\"soap\","
                                        "le=\"") + le + "\"}");
    ASSERT_GE(v, 0) << le;
    EXPECT_GE(v, last) << le;
    last = v;
  }
  EXPECT_EQ(last, soapCount + 3);
  EXPECT_GE(sample(text, "orvane_request_duration_seconds_sum{interface=\"soap\"}"), 63.0);
  for (const char* family : {"orvane_requests_active", "orvane_persistent_requests",
                             "orvane_http_sent_bytes_total"}) {
    EXPECT_GE(sample(text, family), 0) << family;
  }
}

TEST(RequestMetrics, AScopeLeftWithoutFinishIsAServerFaultOfItsFirstNotedMethod) {
  const std::string series =
      "orvane_requests_total{interface=\"soap\",method=\"QX_Thresholds\",outcome=\"server_fault\"}";
  double before = sample(WSQL_MetricsText(), series);
  if (before < 0) before = 0;
  {
    WSQL_RequestMetrics scope;
    scope.begin(WSQL_INTERFACE_SOAP);
    EXPECT_GE(sample(WSQL_MetricsText(), "orvane_requests_active"), 1);
    WSQL_MetricsNoteMethod("QX_Thresholds");
    WSQL_MetricsNoteMethod("QX_Get");  // a stored request run inside: the first name stays
  }
  EXPECT_EQ(sample(WSQL_MetricsText(), series), before + 1);
  // Outside any scope a noted method goes nowhere, and a scope never begun counts nothing.
  WSQL_MetricsNoteMethod("QX_Get");
  std::string quiet = WSQL_MetricsText();
  { WSQL_RequestMetrics unused; }
  std::string after = WSQL_MetricsText();
  EXPECT_EQ(after.substr(0, after.find("# HELP orvane_request_duration")),
            quiet.substr(0, quiet.find("# HELP orvane_request_duration")));
}

namespace {

int plainService(HttpRequest* request) {
  Http_Response(request->handle, HTTP_STATUS_NORMAL, 0, nullptr);
  Http_CreateEntity(request->handle, HTTP_MEDIA_TEXT, 0);
  Http_Put(request->handle, "service", 7);
  return 0;
}

// The root handler installed for one test, beside one service.
class AdminPages : public ::testing::Test {
 protected:
  AdminPages()
      : env_({{"KDH_PORT", "0"}, {"KDH_BIND", "127.0.0.1"}}),
        service_("metricsvc", plainService, nullptr) {
    Http_SetRootHandler(WSQL_AdminService);
  }
  ~AdminPages() override { Http_SetRootHandler(nullptr); }
  httptest::EnvGuard env_;
  httptest::Service service_;
};

}  // namespace

TEST_F(AdminPages, MetricsAndHealthAnswerOnTheMainListener) {
  ASSERT_EQ(service_.status(), 0);
  httptest::Reply metrics = httptest::get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  expectWellFormed(metrics.body);
  double sent = sample(metrics.body, "orvane_http_sent_bytes_total");

  // The service is still reached under its prefix, and the bytes it sends are counted.
  httptest::Reply svc = httptest::get("/metricsvc/x");
  EXPECT_EQ(svc.body, "service");
  httptest::Reply again = httptest::get("/metrics");
  EXPECT_GE(sample(again.body, "orvane_http_sent_bytes_total"), sent + metrics.body.size() + 7);

  // No hub is listed here: nothing can be served, which the health page reports.
  httptest::Reply health = httptest::get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, "{\"status\":\"down\",\"failing\":[],\"hubs\":[]}\n");
}

TEST_F(AdminPages, OtherPathsAndMethodsAreRefused) {
  ASSERT_EQ(service_.status(), 0);
  struct Case {
    const char* target;
    const char* method;
    long status;
  } cases[] = {
      {"/metricsx", nullptr, 404},  {"/metrics/", nullptr, 404}, {"/Metrics", nullptr, 404},
      {"/nothing/here", nullptr, 404}, {"/metrics", "DELETE", 405}, {"/health", "PUT", 405},
  };
  for (const Case& c : cases) {
    httptest::Client client;
    httptest::Reply r = client.send(c.target, nullptr, c.method);
    EXPECT_EQ(r.status, c.status) << c.target << " " << (c.method ? c.method : "GET");
  }
  Http_SetRootHandler(nullptr);
  EXPECT_EQ(httptest::get("/metrics").status, 404);  // without the handler: as before
}

TEST_F(AdminPages, TheRootAnswersTheBrowsersIconProbeWithThePagesIcon) {
  ASSERT_EQ(service_.status(), 0);
  char pattern[] = "/tmp/orvane-icon-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  const std::string icon = testsupport::readFile(ORVANE_SOURCE_DIR "/data/HTML/favicon.svg");
  ASSERT_FALSE(icon.empty());
  {
    httptest::EnvGuard folder({{"KSH_DIRECTORY", dir.c_str()}});
    ASSERT_EQ(WSQL_InitFileDirectory(), 0);
    EXPECT_EQ(httptest::get("/favicon.ico").status, 404);  // no icon in the directory
    testsupport::writeFile(dir + "/favicon.svg", icon);
    httptest::Reply r = httptest::get("/favicon.ico");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/svg+xml");
    EXPECT_EQ(r.body, icon);
    EXPECT_EQ(httptest::get("/favicon.svg").status, 404);  // only the probe's name
  }
  WSQL_InitFileDirectory();
  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}
