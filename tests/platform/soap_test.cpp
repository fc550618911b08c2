// Tests of the SOAP client against a small HTTP server of the test's own on 127.0.0.1: the post
// and its answer, faults and HTTP errors, redirects not followed, time-outs, refused schemes,
// the size cap, and the endpoint allow list (prefix, user-information, case and port tricks).
#include "platform/soap/soap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/tiny_http.h"

namespace {

using testsupport::EnvGuard;

using testsupport::httpAnswer;
using testsupport::Seen;
using testsupport::TinyHttp;

const char kEnvelope[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><QX_Get><table>OLNX.CPUUSE</table></QX_Get></SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";

struct Posted {
  int rc;
  std::string reply;
  bool replyNull;
  unsigned length;
};

Posted post(const std::string& url, Soap_Result* result = nullptr) {
  char* reply = reinterpret_cast<char*>(1);
  unsigned length = 99;
  Posted p;
  if (result != nullptr) {
    p.rc = Soap_Post(url.c_str(), kEnvelope, strlen(kEnvelope), &reply, &length, SOAP_POST_XML,
                     result);
  } else {
    std::string envelope = kEnvelope;
    p.rc = Soap_Request(url.c_str(), &envelope[0], static_cast<int>(envelope.size()), &reply,
                        &length, SOAP_POST_XML);
  }
  p.replyNull = reply == nullptr;
  p.length = length;
  if (reply != nullptr) {
    p.reply.assign(reply, length);
    free(reply);
  }
  return p;
}

TEST(SoapRequest, PostsTheEnvelopeAsSoapAndHandsBackTheAnswer) {
  const std::string body = "<SOAP-ENV:Envelope><SOAP-ENV:Body><ROW>1</ROW></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  TinyHttp server([&](const Seen&) { return httpAnswer(200, body); });
  Posted p = post(server.url("/soap/"));
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.reply, body);
  EXPECT_EQ(p.length, body.size());

  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "POST /soap/ HTTP/1.1");
  EXPECT_NE(seen[0].headers.find("content-type: text/xml; charset=utf-8"), std::string::npos);
  EXPECT_NE(seen[0].headers.find("soapaction: \"\""), std::string::npos);
  EXPECT_EQ(seen[0].body, kEnvelope);
}

TEST(SoapRequest, AnEmptyAnswerIsAnEmptyText) {
  TinyHttp server([&](const Seen&) { return httpAnswer(200, ""); });
  Posted p = post(server.url());
  ASSERT_EQ(p.rc, 0);
  EXPECT_FALSE(p.replyNull);
  EXPECT_EQ(p.length, 0u);
}

TEST(SoapRequest, AFaultWithItsBodyIsTheOtherServicesAnswer) {
  const std::string fault = "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-ENV:Fault/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  TinyHttp server([&](const Seen&) { return httpAnswer(500, fault); });
  Soap_Result result;
  Posted p = post(server.url(), &result);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.reply, fault);
  EXPECT_EQ(result.httpStatus, 500);
  EXPECT_EQ(result.failure, SOAP_FAIL_NONE);
}

TEST(SoapRequest, HttpErrorsAndRedirectsFailWithoutAnAnswer) {
  TinyHttp elsewhere([](const Seen&) { return httpAnswer(200, "<leaked/>"); });
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"not found", httpAnswer(404, "<html>no</html>")},
      {"server error without a body", httpAnswer(500, "")},
      {"redirect to another http endpoint", httpAnswer(302, "", "Location: " + elsewhere.url() + "\r\n")},
      {"redirect to a file", httpAnswer(301, "", "Location: file:///etc/passwd\r\n")},
      {"redirect to gopher", httpAnswer(307, "", "Location: gopher://127.0.0.1:" +
                                                 std::to_string(elsewhere.port()) + "/\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHttp server([&](const Seen&) { return c.answer; });
    Soap_Result result;
    Posted p = post(server.url(), &result);
    EXPECT_EQ(p.rc, 8);
    EXPECT_TRUE(p.replyNull);
    EXPECT_EQ(p.length, 0u);
    EXPECT_EQ(result.failure, SOAP_FAIL_HTTP);
  }
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(SoapRequest, AnAnswerThatNeverComesEndsAtTheTimeOut) {
  EnvGuard timeout("ORVANE_SOAP_TIMEOUT", "1");
  TinyHttp server([](const Seen&) { return std::string(); });
  Soap_Result result;
  Posted p = post(server.url(), &result);
  EXPECT_EQ(p.rc, 8);
  EXPECT_TRUE(p.replyNull);
  EXPECT_EQ(result.failure, SOAP_FAIL_TIMEOUT);
}

TEST(SoapRequest, AnEndpointThatIsNotListeningFailsToConnect) {
  int port;
  {
    TinyHttp gone([](const Seen&) { return std::string(); });
    port = gone.port();
  }
  Soap_Result result;
  Posted p = post("http://127.0.0.1:" + std::to_string(port) + "/soap/", &result);
  EXPECT_EQ(p.rc, 8);
  EXPECT_EQ(result.failure, SOAP_FAIL_CONNECT);
  EXPECT_NE(result.error[0], '\0');
}

TEST(SoapRequest, OnlyHttpAndHttpsAreSpoken) {
  TinyHttp server([](const Seen&) { return httpAnswer(200, "<x/>"); });
  std::string port = std::to_string(server.port());
  const std::string urls[] = {
      "file:///etc/passwd", "ftp://127.0.0.1:" + port + "/x", "gopher://127.0.0.1:" + port + "/",
      "dict://127.0.0.1:" + port + "/d", "telnet://127.0.0.1:" + port, "ldap://127.0.0.1:" + port,
      "smtp://127.0.0.1:" + port, "127.0.0.1:" + port + "/soap/", "not a url", "",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Soap_Result result;
    Posted p = post(url, &result);
    EXPECT_EQ(p.rc, 6);
    EXPECT_TRUE(p.replyNull);
    EXPECT_EQ(result.failure, SOAP_FAIL_SCHEME);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(SoapRequest, AnswersPastTheCapAreRefused) {
  EnvGuard cap("ORVANE_SOAP_MAX_REPLY_MB", "1");
  const std::string big(1024 * 1024 + 1, 'x');
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"declared length", httpAnswer(200, big)},
      {"no declared length", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHttp server([&](const Seen&) { return c.answer; });
    Soap_Result result;
    Posted p = post(server.url(), &result);
    EXPECT_EQ(p.rc, 7);
    EXPECT_TRUE(p.replyNull);
    EXPECT_EQ(result.failure, SOAP_FAIL_TOO_LARGE);
  }
  // Exactly at the cap is still an answer.
  const std::string fits(1024 * 1024, 'y');
  TinyHttp server([&](const Seen&) { return httpAnswer(200, fits); });
  Posted p = post(server.url());
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.length, fits.size());
}

TEST(SoapRequest, BadArgumentsAreRefused) {
  char envelope[] = "<x/>";
  char* reply = nullptr;
  unsigned length = 0;
  EXPECT_EQ(Soap_Request(nullptr, envelope, 4, &reply, &length, SOAP_POST_XML), 6);
  EXPECT_EQ(Soap_Request("http://127.0.0.1:1/", envelope, -1, &reply, &length, SOAP_POST_XML), 6);
  EXPECT_EQ(Soap_Request("http://127.0.0.1:1/", envelope, 4, nullptr, &length, SOAP_POST_XML), 6);
  EXPECT_EQ(Soap_Request("http://127.0.0.1:1/", envelope, 4, &reply, nullptr, SOAP_POST_XML), 6);
  EXPECT_EQ(Soap_Request("http://127.0.0.1:1/", envelope, 4, &reply, &length, 0x200), 6);
  EXPECT_EQ(reply, nullptr);
}

TEST(SoapEndpointAllowed, ComparesParsedUrlsAgainstThePrefixes) {
  EnvGuard allow("KSH_ROUTE_ALLOW",
                 "http://allowed.example/soap/, https://api.example:8443/ws  http://127.0.0.1:8620/");
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://allowed.example/soap/", true},
      {"http://allowed.example/soap/method?x=1", true},
      {"HTTP://ALLOWED.Example/soap/x", true},           // scheme and host ignore case
      {"http://allowed.example:80/soap/x", true},         // the default port written out
      {"http://allowed.example./soap/x", true},           // a final dot of the host
      {"http://allowed.example/SOAP/x", false},           // the path keeps its case
      {"http://allowed.example/soap", false},             // above the prefix
      {"http://allowed.example/soapx/", false},
      {"http://allowed.example/soap/../admin", false},    // dot segments are resolved first
      {"http://allowed.example/soap/%2e%2e/admin", false},
      {"http://allowed.example/soap/a%2Fb", false},
      {"http://allowed.example@evil.example/soap/", false},  // user information
      {"http://user:secret@allowed.example/soap/", false},
      {"http://allowed.example\\@evil.example/soap/", false},
      {"http://allowed.example.evil.example/soap/", false},
      {"http://evil.example/soap/?next=http://allowed.example/soap/", false},
      {"http://allowed.example:8080/soap/", false},       // another port
      {"https://allowed.example/soap/", false},           // another scheme
      {"ftp://allowed.example/soap/", false},
      {"file:///soap/", false},
      {"https://api.example:8443/ws", true},
      {"https://api.example:8443/ws/QX_Get", true},
      {"https://api.example:8443/wsx", false},
      {"https://api.example/ws", false},                  // 443 is not 8443
      {"http://127.0.0.1:8620/anything", true},
      {"http://127.0.0.2:8620/", false},
      {"http://[::1]:8620/", false},
      {"", false},
      {"allowed.example/soap/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const char* why = nullptr;
    EXPECT_EQ(Soap_EndpointAllowed(c.url, &why), c.allowed);
    if (!c.allowed) {
      ASSERT_NE(why, nullptr);
      EXPECT_NE(why[0], '\0');
    }
  }
  EXPECT_FALSE(Soap_EndpointAllowed(nullptr, nullptr));
}

TEST(SoapEndpointAllowed, NothingIsAllowedWithoutUsablePrefixes) {
  const char* lists[] = {nullptr, "", "  ,  ", "allowed.example/soap/",
                         "http://user@allowed.example/soap/", "http://allowed.example/soap/?q=1",
                         "ftp://allowed.example/soap/"};
  for (const char* list : lists) {
    SCOPED_TRACE(list != nullptr ? list : "(unset)");
    EnvGuard allow("KSH_ROUTE_ALLOW", list);
    const char* why = nullptr;
    EXPECT_FALSE(Soap_EndpointAllowed("http://allowed.example/soap/x", &why));
    ASSERT_NE(why, nullptr);
    if (list == nullptr || *list == '\0') {
      EXPECT_NE(strstr(why, "KSH_ROUTE_ALLOW"), nullptr);
    }
  }
}

}  // namespace
