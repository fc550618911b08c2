// HTTPS through orvane-server with certificates the test makes (tests/support/make-test-certs):
// libcurl verifying against the test CA reads the service description, whose address then
// says https, and runs a QX_Get; the console's writes from its https origin are kept; and a
// pair that cannot be read or does not belong together stops the start with a message that
// names the file.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/hosts/gateway_fixture.h"

namespace {

using namespace gatewaytest;

// libcurl may deliver one response in several pieces, and a piece has no terminating NUL, so each
// is appended by its length. Returning anything other than the full byte count would make libcurl
// abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlReply {
  CURLcode code = CURLE_OK;
  // Stays 0 when no HTTP response arrived, for instance after a failed TLS handshake, so tests
  // look at `code` first and at the status afterwards.
  long status = 0;
  std::string body;
};

// One HTTPS request with libcurl to 127.0.0.1:port; `ca` empty: the system's CAs only.
CurlReply fetch(int port, const std::string& ca, const std::string& target,
                const std::string* body = nullptr, const std::string& header = "") {
  CurlReply r;
  CURL* easy = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  // The header list belongs to this function. libcurl only keeps a pointer to it, so it is freed
  // after the transfer and not right after the option is set.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  // The given file replaces libcurl's default CA bundle for this request. With an empty `ca` the
  // option is left alone, which is how a test shows that the server certificate is refused without
  // the test CA.
  if (!ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r.body);
  if (body != nullptr) {
    // Setting the post fields also turns the request from a GET into a POST. libcurl does not copy
    // the bytes, so `*body` has to stay alive until the transfer ends; the explicit size on the
    // next line means the length is not taken with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  // Runs the whole transfer synchronously and fills `r.body` through collect. The status must be
  // read after this and before the handle is cleaned up.
  r.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return r;
}

// Adds TLS material to the sample hub fixture: each test gets the service description and freshly
// made certificates in its own folder, and then starts the server itself with the pair it wants.
class TlsTest : public SampleHubTest {
 protected:
  TlsTest() : SampleHubTest("tls") {}
  void SetUp() override {
    SampleHubTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // steps below would go on with a half-prepared folder.
    if (HasFatalFailure()) return;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // copy is complete before any server starts.
    std::ofstream(dir_ + "/HTML/orvane.wsdl") << readFile(ORVANE_SOURCE_DIR "/data/HTML/orvane.wsdl");
    std::string make = ORVANE_SOURCE_DIR "/tests/support/make-test-certs '" + dir_ + "'";
    // A zero result means the shell ran and the script exited with 0. A failure here is fatal, so
    // no test body runs without certificates.
    ASSERT_EQ(system(make.c_str()), 0) << "openssl (scripts/install-deps test) made no certificates";
  }


  std::string file(const char* name) const { return dir_ + "/" + name; }
};

TEST_F(TlsTest, HttpsServesTheGatewayWithAnHttpsServiceAddress) {
  // Fatal on failure, because the port used by every request below is only meaningful once the
  // server runs. Both logs are printed to show why a start failed.
  ASSERT_TRUE(server_.start({{"KDH_TLS_CERT", file("server.pem")},
                             {"KDH_TLS_KEY", file("server.key")}}))
      << server_.log("err.log") << server_.log("trace.log");
  const std::string port = std::to_string(server_.port);
  // The announced address must carry the https scheme and the actual port, not just be present.
  EXPECT_NE(server_.log("out.log").find("hub soap: https://127.0.0.1:" + port + "/soap/"),
            std::string::npos)
      << server_.log("out.log");
  const std::string ca = file("ca.pem");

  CurlReply wsdl = fetch(server_.port, ca, "/soap/orvane.wsdl");
  // Fatal, since status and body say nothing when the connection or the certificate check failed.
  ASSERT_EQ(wsdl.code, CURLE_OK) << curl_easy_strerror(wsdl.code);
  EXPECT_EQ(wsdl.status, 200);
  EXPECT_NE(wsdl.body.find("<soap:address location=\"https://127.0.0.1:" + port + "/soap/\"/>"),
            std::string::npos)
      << wsdl.body;

  // Passing a body makes this a POST. A `<ROW>` in the answer shows that the query reached the
  // hub's data, not only that the TLS layer works.
  CurlReply rows = fetch(server_.port, ca, "/soap/", &kCpuRequest);
  ASSERT_EQ(rows.code, CURLE_OK) << curl_easy_strerror(rows.code);
  EXPECT_EQ(rows.status, 200);
  EXPECT_NE(rows.body.find("<ROW>"), std::string::npos) << rows.body;

  // The console's own origin is the https one: its writes are kept.
  const std::string alert = envelope(
      "<QX_Alert><name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source></QX_Alert>");
  // An origin consists of scheme, host and port, so all three have to match the address the server
  // is reached at; the port is therefore taken from the running server.
  CurlReply own = fetch(server_.port, ca, "/soap/", &alert,
                        "Origin: https://127.0.0.1:" + port);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("<RC>0</RC>"), std::string::npos) << own.body;

  // Without the test CA the certificate is not trusted; plain HTTP gets no answer.
  EXPECT_EQ(fetch(server_.port, "", "/soap/orvane.wsdl").code, CURLE_PEER_FAILED_VERIFICATION);
  // The plain request goes to the TLS port. Status 0 is the fixture's result for no HTTP answer,
  // and the five seconds bound the wait.
  EXPECT_EQ(request(server_.port, "GET", "/soap/orvane.wsdl", "", std::chrono::seconds(5)).status, 0);
}

TEST_F(TlsTest, AWrongPairStopsTheStartNamingTheFileAndTheFault) {
  // A readable file without any PEM block, which separates the "holds no PEM certificate" case
  // from the "cannot be read" ones.
  std::ofstream(file("garbage.pem")) << "not a certificate\n";
  struct Case {
    const char* what;
    std::string cert, key;
    std::string message;
  } cases[] = {
      {"no certificate file", file("missing.pem"), file("server.key"),
       "KDH_TLS_CERT=" + file("missing.pem") + " cannot be read: No such file or directory"},
      {"no key file", file("server.pem"), file("missing.key"),
       "KDH_TLS_KEY=" + file("missing.key") + " cannot be read: No such file or directory"},
      {"a key of another certificate", file("server.pem"), file("other.key"),
       "the key of KDH_TLS_KEY=" + file("other.key") +
           " does not belong to the certificate of KDH_TLS_CERT=" + file("server.pem")},
      {"a certificate file without a certificate", file("garbage.pem"), file("server.key"),
       "KDH_TLS_CERT=" + file("garbage.pem") + " holds no PEM certificate"},
      {"a certificate given as the key", file("server.pem"), file("server.pem"),
       "KDH_TLS_KEY=" + file("server.pem") + " holds no unencrypted PEM private key"},
      {"a certificate without a key", file("server.pem"), "",
       "KDH_TLS_CERT and KDH_TLS_KEY go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the trace of the previous case, so a message found below can only come from this
    // start.
    unlink(file("trace.log").c_str());
    std::map<std::string, std::string> settings = {{"KDH_TLS_CERT", c.cert}};
    // An empty key leaves the setting out altogether instead of passing an empty value; that is
    // the case of a certificate without a key.
    if (!c.key.empty()) settings["KDH_TLS_KEY"] = c.key;
    EXPECT_FALSE(server_.start(settings));
    // This is a raw wait status: the exit code sits in the second byte, so 1 << 8 = 256 means a
    // normal exit with code 1. Death by a signal would set the low bits and fail the comparison.
    EXPECT_EQ(server_.exitStatus, 1 << 8) << "exit 1";
    EXPECT_NE(server_.log("trace.log").find(c.message), std::string::npos)
        << server_.log("trace.log");
    // The trace holds the exact message, while the error output is only required to mention
    // KDH_TLS_CERT, even in the cases where the key is at fault.
    EXPECT_NE(server_.log("err.log").find("KDH_TLS_CERT"), std::string::npos)
        << server_.log("err.log");
  }
}

}  // namespace
