// Tests of WSQL_KDHServer, the exchange bound to the HTTP layer, over a real listener: the
// request's texts, reading the body (empty, large, twice), and the exchange's answers (SOAP
// envelopes, error page, XML header) as the client receives them.
#include "runtime/kshdhtp.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_test_client.h"

using httptest::Client;
using httptest::EnvGuard;
using httptest::Reply;
using httptest::Service;

namespace {

// Carries what exchangeService saw back to the test that owns the record. The service fills it
// while answering a request and the test reads it afterwards, so both take mu. Each test declares
// its Seen before the Service that points at it, so the record outlives the service.
struct Seen {
  std::mutex mu;
  std::string method, query, path, translated, client, body, secondBody;
  // Stays -1 until readClient has been called, so a check for 0 cannot pass on a request that
  // never reached the service.
  int readStatus = -1;
  bool pointerKept = false;
  unsigned long length = 0;
};

// Reads the body twice and answers according to the path's last component.
int exchangeService(HttpRequest* request) {
  Seen* seen = static_cast<Seen*>(request->userData);
  WSQL_KDHServer server(request);
  server.dump();
  std::string path = server.getPathInfo();
  {
    std::lock_guard<std::mutex> g(seen->mu);
    seen->method = server.getRequestMethod();
    seen->query = server.getQueryString();
    seen->path = path;
    seen->translated = server.getPathTranslated();
    seen->client = server.getRequestClient();
    // A non-null marker address and an odd length tell "left untouched" apart from "set to null or
    // zero"; pointerKept needs both values unchanged.
    void* sentinel = &seen->length;
    void* data = sentinel;
    unsigned long length = 12345;
    seen->readStatus = server.readClient(&data, &length);
    seen->pointerKept = data == sentinel && length == 12345;
    // A changed pointer means readClient handed over a buffer, which the caller owns and must
    // free.
    if (data != sentinel) {
      seen->body.assign(static_cast<char*>(data), length);
      seen->length = length;
      // The buffer holds one byte more than the reported length, a closing NUL: for the three-byte
      // body "a\0b" it stands at index 3.
      EXPECT_EQ('\0', static_cast<char*>(data)[length]);
      free(data);
      // Without this reset the pointer would still hold the freed address, and the null test after
      // the second read could not tell whether a new buffer came back.
      data = nullptr;
      if (server.readClient(&data, &length) == 0 && data != nullptr) {
        seen->secondBody.assign(static_cast<char*>(data), length);
        free(data);
      }
    } else {
      // One record serves several requests, so an empty body must wipe what an earlier POST left.
      seen->body.clear();
      seen->secondBody.clear();
    }
  }
  if (path.find("/fault") != std::string::npos) {
    // The markup characters are deliberate: the test checks that "<input>" does not reach the
    // client unescaped.
    server.setRequestError(true, "Bad <input> & more", "detail text", 6);
    return server.WriteSoapResponse();
  }
  if (path.find("/error") != std::string::npos) {
    return server.returnError(HTTP_STATUS_REQUEST_FAILED, "Request could not be started", 42);
  }
  if (path.find("/xml") != std::string::npos) {
    // Named before the header is written, because writeXMLHeader puts out the stylesheet line.
    // This branch ends with writeClientBuffer, so the answer has no SOAP envelope.
    server.addXSLReference("rows.xsl");
    server.writeXMLHeader(0, nullptr);
    server.append("<rows n=\"1\"/>");
    return server.writeClientBuffer();
  }
  server.append("<row>");
  // appendText escapes its argument while append adds markup as it stands, which gives
  // <row>a&lt;b</row>.
  server.appendText("a<b");
  server.append("</row>");
  return server.WriteSoapResponse();
}

// Each test keeps the returned guard in a local declared ahead of its Service, so the settings are
// in force when the listener starts and until the service is gone.
EnvGuard listenerSettings() {
  return EnvGuard{{"KDH_PORT", "0"}, {"KDH_BIND", nullptr}, {"KDH_TIMEOUT", nullptr},
                  {"KDH_MAX_BODY", nullptr}, {"KDH_THREADS", nullptr}};
}

TEST(KDHServer, RequestTextsComeFromTheRequest) {
  EnvGuard env = listenerSettings();
  Seen seen;
  Service s("soap", exchangeService, &seen);
  ASSERT_EQ(0, s.status());
  Reply r = httptest::get("/soap/page?action=GetHubs&xsl=a%2Fb");
  EXPECT_EQ(200, r.status);
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_EQ("GET", seen.method);
  EXPECT_EQ("action=GetHubs&xsl=a%2Fb", seen.query);
  EXPECT_EQ("/soap/page", seen.path);
  EXPECT_EQ("/soap/page", seen.translated);
  // Position 0 makes this a prefix check; the client's port after the colon differs from run to
  // run.
  EXPECT_EQ(0u, seen.client.find("127.0.0.1:"));
}

TEST(KDHServer, ReadClientReturnsTheWholeBodyEveryTime) {
  EnvGuard env = listenerSettings();
  Seen seen;
  Service s("soap", exchangeService, &seen);
  ASSERT_EQ(0, s.status());
  Client c;

  Reply r = c.send("/soap/");
  EXPECT_EQ(200, r.status);
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(0, seen.readStatus);
    EXPECT_TRUE(seen.pointerKept);  // an empty body leaves the caller's pointer alone
  }

  // One byte, then 300021 bytes (10 + 300000 + 11), then a body with a NUL inside. The explicit
  // length 3 is needed because a string built from the literal alone would stop after "a".
  std::string bodies[] = {"x", "<Envelope>" + std::string(300000, 'q') + "</Envelope>",
                          std::string("a\0b", 3)};
  for (const std::string& body : bodies) {
    Reply post = c.send("/soap/", &body);
    EXPECT_EQ(200, post.status);
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ("POST", seen.method);
    EXPECT_EQ(0, seen.readStatus);
    EXPECT_EQ(body.size(), seen.length);
    // Comparing inside EXPECT_TRUE makes a failure print a byte count instead of two huge bodies.
    EXPECT_TRUE(body == seen.body) << "first read: " << seen.body.size() << " bytes";
    EXPECT_TRUE(body == seen.secondBody) << "second read: " << seen.secondBody.size() << " bytes";
  }
}

TEST(KDHServer, AnswersReachTheClient) {
  EnvGuard env = listenerSettings();
  Seen seen;
  Service s("soap", exchangeService, &seen);
  ASSERT_EQ(0, s.status());

  Reply ok = httptest::get("/soap/");
  EXPECT_EQ(200, ok.status);
  EXPECT_EQ(0u, ok.header("content-type").find("text/xml"));
  EXPECT_EQ("no-cache", ok.header("cache-control"));
  EXPECT_EQ(16u, ok.header("x-request-id").size());  // made by the layer
  EXPECT_EQ(0u, ok.body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope"));
  EXPECT_NE(std::string::npos, ok.body.find("<row>a&lt;b</row></SOAP-CHK:Success>"));

  Reply fault = httptest::get("/soap/fault");
  EXPECT_EQ(500, fault.status);  // SOAP 1.1: a fault answers 500
  EXPECT_NE(std::string::npos, fault.body.find("<faultcode>SOAP-ENV:Client</faultcode>"));
  EXPECT_EQ(std::string::npos, fault.body.find("<input>"));

  Reply error = httptest::get("/soap/error");
  EXPECT_EQ(500, error.status);  // the status the page shows
  EXPECT_EQ(0u, error.header("content-type").find("text/html"));
  EXPECT_NE(std::string::npos, error.body.find("<TD>25</TD><TD>42</TD>"));
  EXPECT_NE(std::string::npos, error.body.find("Request could not be started"));

  Reply xml = httptest::get("/soap/xml");
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"rows.xsl\" ?>\n<rows n=\"1\"/>",
            xml.body);

  // A GET keeps its connection; so does a POST whose body was read.
  Client c;
  std::string body = "<x/>";
  // The counts 1, 0, 0 show a single connection carrying all three requests. The last 0 depends on
  // the POST before it having left no unread body bytes on the connection.
  EXPECT_EQ(1, c.send("/soap/").newConnections);
  EXPECT_EQ(0, c.send("/soap/", &body).newConnections);
  EXPECT_EQ(0, c.send("/soap/xml").newConnections);
}

}  // namespace
