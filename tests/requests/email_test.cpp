// Tests of the e-mail request through the SOAP entry: the collected output mailed as an
// attachment to a local SMTP sink (aiosmtpd), the message in front of each query's data, the
// missing-element faults and receivers outside ORVANE_MAIL_ALLOW refused before anything runs.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/requests/requests_fixture.h"

namespace {

using reqtest::cpuGet;
using reqtest::envelope;
using reqtest::exists;
using reqtest::readFile;

// Each message N becomes msgN.env (sender, then the receivers), msgN.subject and, per MIME
// part K, msgN.partK.bin (its decoded body); msgN.eml (the raw text) appears last.
const char kSink[] = R"PY(
import asyncio, email, os, sys
from aiosmtpd.smtp import SMTP
folder = sys.argv[1]
class Sink:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Sink.count += 1
        base = os.path.join(folder, 'msg%d' % Sink.count)
        msg = email.message_from_bytes(envelope.original_content)
        with open(base + '.env', 'w') as f:
            f.write(envelope.mail_from + '\n' + '\n'.join(envelope.rcpt_tos) + '\n')
        with open(base + '.subject', 'w') as f:
            f.write(str(msg['Subject']))
        k = 0
        for part in msg.walk():
            if part.is_multipart():
                continue
            k += 1
            with open(base + '.part%d.bin' % k, 'wb') as f:
                f.write(part.get_payload(decode=True) or b'')
        with open(base + '.tmp', 'wb') as f:
            f.write(envelope.original_content)
        os.rename(base + '.tmp', base + '.eml')
        return '250 OK'
async def main():
    server = await asyncio.get_running_loop().create_server(
        lambda: SMTP(Sink(), hostname='sink.test'), '127.0.0.1', 0)
    with open(os.path.join(folder, 'port.tmp'), 'w') as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// Gives each test a mail server of its own: a Python child process that listens on a free local
// port and stores what it receives as files in a folder. SetUp points the ORVANE_SMTP variables at
// that port, the test posts a request, and the files then show what was really sent. TearDown
// stops the child and clears the variables before the base class cleans up.
class EMailTest : public reqtest::RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    // The serial number keeps the folders apart when several tests run in one process, so a test
    // cannot find the port file or the messages of the one before.
    sink_ = reqtest::folder() + "/sink" + std::to_string(++serial_);
    mkdir(sink_.c_str(), 0700);
    reqtest::writeFile(sink_ + "/sink.py", kSink);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::string script = sink_ + "/sink.py";
      execl("/usr/bin/python3", "python3", script.c_str(), sink_.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without running the exit handlers
      // copied from the test process; the parent then sees no port file and fails below.
      _exit(127);
    }
    // Waits at most 200 times 50 ms, or 10 seconds. The sink writes port.tmp and renames it to
    // port, so a port file that exists already holds the whole number.
    for (int i = 0; i < 200 && !exists(sink_ + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string port = readFile(sink_ + "/port");
    ASSERT_FALSE(port.empty()) << "the SMTP sink did not start";
    setenv("ORVANE_SMTP_HOST", "127.0.0.1", 1);
    setenv("ORVANE_SMTP_PORT", port.c_str(), 1);
    setenv("ORVANE_SMTP_TLS", "none", 1);
    setenv("ORVANE_SMTP_TIMEOUT", "20", 1);
    setenv("ORVANE_MAIL_ALLOW", "example.org", 1);
    // Cleared so that a sender or user set in the environment of the test run cannot change the
    // outcome.
    unsetenv("ORVANE_SMTP_FROM");
    unsetenv("ORVANE_SMTP_USER");
  }
  void TearDown() override {
    // pid_ is still -1 if SetUp stopped before the fork or the fork failed, and kill with -1 would
    // signal every process this user may signal. The waitpid collects the ended child, so no
    // zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    for (const char* v : {"ORVANE_SMTP_HOST", "ORVANE_SMTP_PORT", "ORVANE_SMTP_TLS",
                          "ORVANE_SMTP_TIMEOUT", "ORVANE_MAIL_ALLOW"}) {
      unsetenv(v);
    }
    RequestTest::TearDown();
  }

  std::string sink(const std::string& file) const { return sink_ + "/" + file; }

  // Puts the head elements first and then one request element per query, alternating the argument
  // of cpuGet: three queries ask for main, east and main. The head goes in as it is, so its text
  // must already be escaped for XML.
  static std::string mail(const std::string& head, int queries) {
    std::string body = "<QX_EMail>" + head;
    for (int i = 0; i < queries; ++i) body += "<request>" + cpuGet(i % 2 == 0 ? "main" : "east") + "</request>";
    return envelope(body + "</QX_EMail>");
  }

  std::string sink_;
  pid_t pid_ = -1;
  static int serial_;
};

int EMailTest::serial_ = 0;

// Searches again one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The piece must not be empty.
size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST_F(EMailTest, TheOutputIsMailedAsAnAttachmentWithTheMessageBeforeEachQuery) {
  auto x = post(mail("<server>mail.example.org</server><sender>gw@example.org</sender>"
                     "<receiver>ops@example.org</receiver><subject>CPU report</subject>"
                     "<message>Load &lt;today&gt;</message><attachmenttitle>cpu.xml</attachmenttitle>",
                     3));
  ASSERT_FALSE(x->isFault()) << x->body;
  // The sink renames the .eml file into place as its last step before it answers 250, so once it
  // exists the other files of that message are complete.
  ASSERT_TRUE(exists(sink("msg1.eml")));
  EXPECT_EQ(readFile(sink("msg1.env")), "gw@example.org\nops@example.org\n");
  EXPECT_EQ(readFile(sink("msg1.subject")), "CPU report");
  // Part 1 is the text of the mail, where the message stands unescaped and at the very start,
  // hence position 0.
  EXPECT_EQ(readFile(sink("msg1.part1.bin")).find("Load <today>"), 0u);
  std::string attachment = readFile(sink("msg1.part2.bin"));
  // Part 2 is the attachment. It must equal the content returned to the caller, and as XML it
  // keeps the message escaped, once for each of the three queries.
  EXPECT_EQ(attachment, x->content());
  EXPECT_EQ(count(attachment, "<MESSAGE>Load &lt;today&gt;</MESSAGE>\n"), 3u) << attachment;
  EXPECT_NE(attachment.find(">98<"), std::string::npos);
  EXPECT_NE(attachment.find(">55<"), std::string::npos);

  // Subject, message and title may be left out.
  auto bare = post(mail("<server>x</server><sender>gw@example.org</sender>"
                        "<receiver>ops@example.org</receiver>", 1));
  ASSERT_FALSE(bare->isFault()) << bare->body;
  // Allows up to 100 times 20 ms, or 2 seconds. The number is 2 because the same sink process
  // serves both posts and goes on counting.
  for (int i = 0; i < 100 && !exists(sink("msg2.eml")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(exists(sink("msg2.eml")));
  EXPECT_EQ(readFile(sink("msg2.eml")).find("<MESSAGE>"), std::string::npos);
}

// Each head lacks or spoils one element, so the fault names the first thing wrong. An empty
// receiver counts as missing, and one receiver outside the list refuses the whole request even
// when another on it is allowed.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto x = post(mail(c.head, 1));
    EXPECT_TRUE(x->isFault()) << x->body;
    EXPECT_EQ(x->error(), c.fault);
    EXPECT_EQ(x->content(), "");
  }
  {
    // Without an allow list nobody may receive mail: the address that passes under example.org is
    // refused here.
    reqtest::EnvGuard none("ORVANE_MAIL_ALLOW", nullptr);
    auto x = post(mail("<server>x</server><sender>gw@example.org</sender>"
                       "<receiver>ops@example.org</receiver>", 1));
    EXPECT_EQ(x->error(), "Email receiver not allowed: ORVANE_MAIL_ALLOW does not permit it.");
  }
  // Gives a message sent by mistake time to arrive. The .env file is the first one the sink
  // writes, so even a message still being stored would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(exists(sink("msg1.env")));
}

TEST_F(EMailTest, ARelayThatCannotBeReachedFailsTheRequest) {
  // Replaces the sink's port with one where no server is expected, so the connection fails after
  // all checks of the elements have passed.
  reqtest::EnvGuard port("ORVANE_SMTP_PORT", "1");
  auto x = post(mail("<server>x</server><sender>gw@example.org</sender>"
                     "<receiver>ops@example.org</receiver>", 1));
  EXPECT_TRUE(x->isFault()) << x->body;
  EXPECT_EQ(x->error(), "Unable to email data.");
}

}  // namespace
