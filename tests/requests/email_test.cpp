// Tests of the e-mail request through the SOAP entry: the collected output mailed as an
// attachment to a local SMTP sink (aiosmtpd), the message in front of each query's data, the
// missing-element faults and receivers outside ORVANE_MAIL_ALLOW refused before anything runs.
#include <chrono>
#include <thread>

#include "tests/requests/requests_fixture.h"
#include "tests/support/smtp_sink.h"

namespace {

using reqtest::cpuGet;
using reqtest::envelope;
using reqtest::exists;
using reqtest::readFile;

// Each test gets its own SMTP sink process state: SetUp starts the sink on a fresh folder and
// points the gateway's mail settings at it, the test posts a request built by mail(), and the
// message is then read back from the sink's files. The settings are environment variables of the
// whole process, so TearDown clears the ones SetUp set before another test runs.
class EMailTest : public reqtest::RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    // A new folder for each test keeps earlier mail out of sight: the tests name their first
    // message msg1.
    sink_ = reqtest::folder() + "/sink" + std::to_string(++serial_);
    std::string port = smtp_.start(sink_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, yet TearDown still runs, so
    // stop() is also reached when no port came back.
    ASSERT_FALSE(port.empty()) << "the SMTP sink did not start";
    setenv("ORVANE_SMTP_HOST", "127.0.0.1", 1);
    setenv("ORVANE_SMTP_PORT", port.c_str(), 1);
    setenv("ORVANE_SMTP_TLS", "none", 1);
    setenv("ORVANE_SMTP_TIMEOUT", "20", 1);
    setenv("ORVANE_MAIL_ALLOW", "example.org", 1);
    unsetenv("ORVANE_SMTP_FROM");
    unsetenv("ORVANE_SMTP_USER");
  }
  void TearDown() override {
    smtp_.stop();
    for (const char* v : {"ORVANE_SMTP_HOST", "ORVANE_SMTP_PORT", "ORVANE_SMTP_TLS",
                          "ORVANE_SMTP_TIMEOUT", "ORVANE_MAIL_ALLOW"}) {
      unsetenv(v);
    }
    RequestTest::TearDown();
  }

  std::string sink(const std::string& file) const { return sink_ + "/" + file; }

  static std::string mail(const std::string& head, int queries) {
    std::string body = "<QX_EMail>" + head;
    // Even indexes query the hub main and odd ones east: three queries give main, east, main.
    for (int i = 0; i < queries; ++i) body += "<request>" + cpuGet(i % 2 == 0 ? "main" : "east") + "</request>";
    return envelope(body + "</QX_EMail>");
  }

  std::string sink_;
  testsupport::SmtpSink smtp_;
  static int serial_;
};

int EMailTest::serial_ = 0;

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping occurrences count too:
  // "aa" is found twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST_F(EMailTest, TheOutputIsMailedAsAnAttachmentWithTheMessageBeforeEachQuery) {
  auto x = post(mail("<server>mail.example.org</server><sender>gw@example.org</sender>"
                     "<receiver>ops@example.org</receiver><subject>CPU report</subject>"
                     "<message>Load &lt;today&gt;</message><attachmenttitle>cpu.xml</attachmenttitle>",
                     3));
  ASSERT_FALSE(x->isFault()) << x->body;
  ASSERT_TRUE(exists(sink("msg1.eml")));
  EXPECT_EQ(readFile(sink("msg1.env")), "gw@example.org\nops@example.org\n");
  EXPECT_EQ(readFile(sink("msg1.subject")), "CPU report");
  // Position 0 means the mail text starts with the message, here with its entities resolved;
  // anything may follow it.
  EXPECT_EQ(readFile(sink("msg1.part1.bin")).find("Load <today>"), 0u);
  std::string attachment = readFile(sink("msg1.part2.bin"));
  EXPECT_EQ(attachment, x->content());
  // Inside the attachment the message is XML again, so its brackets stay escaped, and it stands
  // once before each of the three queries.
  EXPECT_EQ(count(attachment, "<MESSAGE>Load &lt;today&gt;</MESSAGE>\n"), 3u) << attachment;
  EXPECT_NE(attachment.find(">98<"), std::string::npos);
  EXPECT_NE(attachment.find(">55<"), std::string::npos);

  // Subject, message and title may be left out.
  auto bare = post(mail("<server>x</server><sender>gw@example.org</sender>"
                        "<receiver>ops@example.org</receiver>", 1));
  ASSERT_FALSE(bare->isFault()) << bare->body;
  // The second message has to reach the sink before its file is read.
  ASSERT_TRUE(smtp_.waitForMessage(2));
  EXPECT_EQ(readFile(sink("msg2.eml")).find("<MESSAGE>"), std::string::npos);
}

TEST_F(EMailTest, MissingElementsAndReceiversOutsideTheAllowListSendNothing) {
  struct Case {
    std::string head;
    const char* fault;
  } cases[] = {
      {"<sender>gw@example.org</sender>", "Email server name/address missing."},
      {"<server>x</server><receiver>ops@example.org</receiver>", "Email sender name missing."},
      {"<server>x</server><sender>gw@example.org</sender><receiver></receiver>",
       "Email receiver name missing."},
      {"<server>x</server><sender>gw@example.org</sender><receiver>someone@elsewhere.net</receiver>",
       "Email receiver not allowed: ORVANE_MAIL_ALLOW does not permit it."},
      {"<server>x</server><sender>gw@example.org</sender>"
       "<receiver>ops@example.org, someone@elsewhere.net</receiver>",
       "Email receiver not allowed: ORVANE_MAIL_ALLOW does not permit it."},
  };
  // The rows leave out one element after another; an empty receiver counts as a missing one, and
  // one foreign address in a list refuses the permitted address beside it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto x = post(mail(c.head, 1));
    EXPECT_TRUE(x->isFault()) << x->body;
    EXPECT_EQ(x->error(), c.fault);
    EXPECT_EQ(x->content(), "");
  }
  {
    // The receiver here is the one the first test mails to, so the refusal comes from the changed
    // setting and not from the address.
    reqtest::EnvGuard none("ORVANE_MAIL_ALLOW", nullptr);
    auto x = post(mail("<server>x</server><sender>gw@example.org</sender>"
                       "<receiver>ops@example.org</receiver>", 1));
    EXPECT_EQ(x->error(), "Email receiver not allowed: ORVANE_MAIL_ALLOW does not permit it.");
  }
  // A wrongly sent mail could still be on its way, so the check for its absence waits a moment
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(exists(sink("msg1.env")));
}

TEST_F(EMailTest, ARelayThatCannotBeReachedFailsTheRequest) {
  // Replaces the sink's port that SetUp stored, so the relay is tried where nothing is expected to
  // listen.
  reqtest::EnvGuard port("ORVANE_SMTP_PORT", "1");
  auto x = post(mail("<server>x</server><sender>gw@example.org</sender>"
                     "<receiver>ops@example.org</receiver>", 1));
  EXPECT_TRUE(x->isFault()) << x->body;
  EXPECT_EQ(x->error(), "Unable to email data.");
}

}  // namespace
