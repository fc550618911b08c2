// Tests of Mail_Send against a local SMTP sink (aiosmtpd, started by the test), which writes
// every message it receives to a folder: its envelope, its raw text and each decoded MIME part.
// Also the recipient allow list, and the refusals that keep clients from adding recipients or
// header lines of their own.
#include "platform/history/history.h"
#include "platform/trace/trace.h"
#include "tests/support/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sink: each message N becomes msgN.env (sender, then one receiver a line), msgN.eml (the
// raw text), msgN.subject (the decoded subject) and msgN.partK.hdr / .bin (headers and decoded
// body of each part). The .eml file appears last. The port goes to the file "port".
const char kSink[] = R"PY(
import asyncio, email, email.header, os, sys
from aiosmtpd.smtp import SMTP

folder = sys.argv[1]

class Sink:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(folder, 'msg%d' % self.count)
        raw = envelope.original_content
        msg = email.message_from_bytes(raw)
        with open(base + '.env', 'w') as f:
            f.write(envelope.mail_from + '\n' + '\n'.join(envelope.rcpt_tos) + '\n')
        if msg['Subject'] is not None:
            with open(base + '.subject', 'w', encoding='utf-8') as f:
                f.write(str(email.header.make_header(email.header.decode_header(msg['Subject']))))
        k = 0
        for part in msg.walk():
            if part.is_multipart():
                continue
            k += 1
            with open(base + '.part%d.hdr' % k, 'w') as f:
                f.write(''.join('%s: %s\n' % (a, b) for a, b in part.items()))
            with open(base + '.part%d.bin' % k, 'wb') as f:
                f.write(part.get_payload(decode=True) or b'')
        with open(base + '.tmp', 'wb') as f:
            f.write(raw)
        os.rename(base + '.tmp', base + '.eml')
        return '250 OK'

async def main():
    sink = Sink()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(sink, hostname='sink.test'), '127.0.0.1', 0)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(folder, 'port.tmp'), 'w') as f:
        f.write(str(port))
    os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
    await asyncio.Event().wait()

asyncio.run(main())
)PY";

using testsupport::readFile;

// Enough as a completeness check for the port and .eml files, because the sink writes them under a
// .tmp name and renames them when done.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs one sink process per test, with its own folder, so message numbers start at 1 in each test.
// The sink and the test talk through files: the test sends with Mail_Send, waits in received for
// the .eml file and then reads the other files of that message with part.
class MailSend : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-mail-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/sink.py") << kSink;
    // From here two processes run: the child turns into the sink, the parent goes on with the test
    // and keeps the child's id for TearDown.
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::string script = dir_ + "/sink.py";
      execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
      // Reached only if python3 could not be started. _exit ends the child at once, so it neither
      // goes on with the parent's tests nor runs its exit handlers.
      _exit(127);
    }
    // Waits at most 200 x 50 ms = 10 seconds. The sink binds to port 0, so the system picks a free
    // port, which is known only once this file appears.
    for (int i = 0; i < 200 && !exists(dir_ + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = readFile(dir_ + "/port");
    ASSERT_FALSE(port_.empty()) << "the SMTP sink did not start";
    // Mail_Send takes its relay from these variables, so they can be set only after the port is
    // known.
    setenv("ORVANE_SMTP_HOST", "127.0.0.1", 1);
    setenv("ORVANE_SMTP_PORT", port_.c_str(), 1);
    setenv("ORVANE_SMTP_TLS", "none", 1);
    setenv("ORVANE_SMTP_TIMEOUT", "20", 1);
    // Allows a whole domain and one single address of another; the refusal cases below rely on
    // that difference.
    setenv("ORVANE_MAIL_ALLOW", "example.org, boss@example.net", 1);
    // Clears values the surrounding environment may hold, since a configured sender would change
    // the envelope and the headers.
    unsetenv("ORVANE_SMTP_FROM");
    unsetenv("ORVANE_SMTP_USER");
    unsetenv("ORVANE_SMTP_PASSWORD");
  }
  void TearDown() override {
    // pid_ is -1 until the fork, and kill with -1 would signal every process the user may reach.
    // TearDown also runs after a failed SetUp, so the check is needed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until the sink has ended, so it leaves no zombie and cannot write into the folder
      // while it is being removed.
      waitpid(pid_, nullptr, 0);
    }
    for (const char* v : {"ORVANE_SMTP_HOST", "ORVANE_SMTP_PORT", "ORVANE_SMTP_TLS",
                          "ORVANE_SMTP_TIMEOUT", "ORVANE_MAIL_ALLOW", "ORVANE_SMTP_FROM"}) {
      unsetenv(v);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Waits for message `n` to have been written whole.
  bool received(int n) {
    std::string path = dir_ + "/msg" + std::to_string(n) + ".eml";
    for (int i = 0; i < 200 && !exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return exists(path);
  }
  // Counts msg1, msg2 and so on up to the first gap, which works because the sink numbers messages
  // without holes. It does not wait, so a message still being written is not counted.
  int messageCount() {
    int n = 0;
    while (exists(dir_ + "/msg" + std::to_string(n + 1) + ".eml")) ++n;
    return n;
  }
  // The name is the ending the sink uses, for example env, eml or part2.hdr; part(1, "env") reads
  // msg1.env.
  std::string part(int n, const std::string& name) {
    return readFile(dir_ + "/msg" + std::to_string(n) + "." + name);
  }

  std::string dir_;
  std::string port_;
  pid_t pid_ = -1;
};

// Mail carries CR LF line ends, while the texts in the tests use a bare LF; this makes a decoded
// text part comparable.
std::string withoutCarriageReturns(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

TEST_F(MailSend, MailsTheOutputAsAnAttachmentThroughTheConfiguredRelay) {
  // Bytes that plain mail would change: a lone dot line, CR LF, a NUL, bytes above 127.
  const std::string data = std::string("<TABLE>\r\n.\r\n<ROW>caf\xc3\xa9</ROW>\n\0\xff", 31) + "</TABLE>";
  // The second line starts with a dot, which SMTP doubles on the way and the receiver removes
  // again; the text must come back with a single dot.
  const char* message = "Raised situations at 14:30.\n.a line starting with a dot\n";
  // The client's server is not where the mail goes: the configured relay (the sink) gets it.
  ASSERT_EQ(Mail_Send(0, "mail.elsewhere.example", "ops@example.org, BOSS@Example.NET",
                      "gateway@example.org", "Raised situations", message, "raised.xml",
                      data.data(), static_cast<unsigned>(data.size())),
            0);
  ASSERT_TRUE(received(1));
  EXPECT_EQ(part(1, "env"), "gateway@example.org\nops@example.org\nBOSS@Example.NET\n");
  std::string raw = part(1, "eml");
  EXPECT_NE(raw.find("From: <gateway@example.org>\r\n"), std::string::npos);
  EXPECT_NE(raw.find("To: ops@example.org, BOSS@Example.NET\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Subject: Raised situations\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(raw.find("multipart/mixed"), std::string::npos);
  // With no ORVANE_SMTP_FROM set, the client's address is itself the sender, so no reply address
  // is needed.
  EXPECT_EQ(raw.find("Reply-To"), std::string::npos);

  EXPECT_NE(part(1, "part1.hdr").find("text/plain"), std::string::npos);
  EXPECT_EQ(withoutCarriageReturns(part(1, "part1.bin")), message);
  std::string attachment = part(1, "part2.hdr");
  EXPECT_NE(attachment.find("application/xml"), std::string::npos);
  EXPECT_NE(attachment.find("attachment"), std::string::npos);
  EXPECT_NE(attachment.find("filename=\"raised.xml\""), std::string::npos);
  EXPECT_NE(attachment.find("base64"), std::string::npos);
  // Compared without removing anything: base64 has to bring back all 31 + 8 = 39 bytes, including
  // the NUL, the CR LF pairs and the final 0xff of the first piece.
  EXPECT_EQ(part(1, "part2.bin"), data);
}

TEST_F(MailSend, OptionalTextsMayBeAbsent) {
  ASSERT_EQ(Mail_Send(0, "localhost", "ops@example.org", "gateway@example.org", nullptr, nullptr,
                      nullptr, "<rows/>", 7),
            0);
  ASSERT_TRUE(received(1));
  std::string raw = part(1, "eml");
  EXPECT_EQ(raw.find("Subject:"), std::string::npos);
  // Without a message text there is no text part, so the attachment moves up to part 1, and a
  // missing title becomes output.xml.
  EXPECT_NE(part(1, "part1.hdr").find("filename=\"output.xml\""), std::string::npos);
  EXPECT_EQ(part(1, "part1.bin"), "<rows/>");
  EXPECT_FALSE(exists(dir_ + "/msg1.part2.hdr"));
}

TEST_F(MailSend, ASubjectBeyondAsciiIsEncodedAndReadsBack) {
  // The first literal is split after \x9c because a hex escape takes in all hex digits that
  // follow; the b and e of the next word would otherwise become part of it.
  const std::string subject =
      "\xc3\x9c" "berlast auf web01.lnx \xe2\x80\x93 Festplatte voll \xe2\x9c\x93 "
      "und noch ein langer Satz, damit mehrere kodierte W\xc3\xb6rter entstehen";
  ASSERT_EQ(Mail_Send(0, "localhost", "ops@example.org", "gateway@example.org", subject.c_str(),
                      "text", "a \"quoted\"/name.xml", "<a/>", 4),
            0);
  ASSERT_TRUE(received(1));
  // The sink joins the encoded words before writing this file, so the comparison covers characters
  // that fall near a word boundary.
  EXPECT_EQ(part(1, "subject"), subject);
  EXPECT_EQ(part(1, "eml").find("\xc3\x9c"), std::string::npos);  // nothing raw in the headers
  // Both quotes and the slash become underscores, as they would end the quoted file name or read
  // as a path: "quoted"/ turns into _quoted__.
  EXPECT_NE(part(1, "part2.hdr").find("a _quoted__name.xml"), std::string::npos);
}

TEST_F(MailSend, TheConfiguredSenderSendsAndTheClientsSenderIsTheReplyAddress) {
  setenv("ORVANE_SMTP_FROM", "orvane@example.org", 1);
  ASSERT_EQ(Mail_Send(0, "localhost", "ops@example.org", "someone@example.com", "s", nullptr,
                      nullptr, "<a/>", 4),
            0);
  ASSERT_TRUE(received(1));
  // The configured address is the envelope sender as well. The client's example.com is not on the
  // allow list, yet the mail goes out: the list applies to receivers only.
  EXPECT_EQ(part(1, "env"), "orvane@example.org\nops@example.org\n");
  std::string raw = part(1, "eml");
  EXPECT_NE(raw.find("From: <orvane@example.org>\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Reply-To: <someone@example.com>\r\n"), std::string::npos);
}

// Each case changes one thing in an otherwise acceptable mail and expects 6, the status for
// refused input. That nothing was sent is checked at the end, through the number the sink gives to
// the next mail.
TEST_F(MailSend, RefusedMailsSendNothing) {
  struct Case {
    const char* why;
    int flags;
    const char* receiver;
    const char* sender;
    const char* subject;
    const char* title;
    const char* allow;  // ORVANE_MAIL_ALLOW for the case; null keeps the fixture's
    const char* tls;    // ORVANE_SMTP_TLS for the case; null keeps "none"
  } cases[] = {
      {"no allow list", 0, "ops@example.org", "g@example.org", "s", "t", "", nullptr},
      {"receiver not allowed", 0, "someone@example.com", "g@example.org", "s", "t", nullptr, nullptr},
      {"one of two not allowed", 0, "ops@example.org, x@example.com", "g@example.org", "s", "t", nullptr, nullptr},
      {"only this address of the domain", 0, "clerk@example.net", "g@example.org", "s", "t", nullptr, nullptr},
      {"subdomain not covered", 0, "ops@mail.example.org", "g@example.org", "s", "t", nullptr, nullptr},
      {"header in the subject", 0, "ops@example.org", "g@example.org", "hi\r\nBcc: x@example.com", "t", nullptr, nullptr},
      {"line feed in the subject", 0, "ops@example.org", "g@example.org", "hi\nBcc: x@example.com", "t", nullptr, nullptr},
      {"command in the receiver", 0, "ops@example.org\r\nRCPT TO:<x@example.com>", "g@example.org", "s", "t", nullptr, nullptr},
      {"header in the sender", 0, "ops@example.org", "g@example.org\nBcc: x@example.com", "s", "t", nullptr, nullptr},
      {"header in the title", 0, "ops@example.org", "g@example.org", "s", "t\r\nX-Evil: 1", nullptr, nullptr},
      {"display name", 0, "Ops <ops@example.org>", "g@example.org", "s", "t", nullptr, nullptr},
      {"angle brackets in the sender", 0, "ops@example.org", "<g@example.org>", "s", "t", nullptr, nullptr},
      {"sender without domain", 0, "ops@example.org", "gateway", "s", "t", nullptr, nullptr},
      {"no receiver", 0, "", "g@example.org", "s", "t", nullptr, nullptr},
      {"no sender", 0, "ops@example.org", nullptr, "s", "t", nullptr, nullptr},
      {"unknown flags", 1, "ops@example.org", "g@example.org", "s", "t", nullptr, nullptr},
      {"unknown TLS mode", 0, "ops@example.org", "g@example.org", "s", "t", nullptr, "sometimes"},
      {"subject too long", 0, "ops@example.org", "g@example.org", nullptr, "t", nullptr, nullptr},
  };
  // Stands in for the null subject of the last case, which means "too long" in this table and not
  // "no subject".
  const std::string longSubject(701, 's');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Both settings are written anew on each pass, so the empty list of the first case or the odd
    // TLS mode does not carry over to the next one.
    setenv("ORVANE_MAIL_ALLOW", c.allow != nullptr ? c.allow : "example.org, boss@example.net", 1);
    setenv("ORVANE_SMTP_TLS", c.tls != nullptr ? c.tls : "none", 1);
    const char* subject = c.subject != nullptr ? c.subject : longSubject.c_str();
    EXPECT_EQ(Mail_Send(c.flags, "localhost", c.receiver, c.sender, subject, "m", c.title, "<a/>", 4), 6);
  }
  // No data but a length of 4 is refused as well.
  EXPECT_EQ(Mail_Send(0, "localhost", "ops@example.org", "g@example.org", "s", "m", "t", nullptr, 4), 6);

  // The one mail that is sent afterwards is the first the sink has seen.
  setenv("ORVANE_MAIL_ALLOW", "example.org", 1);
  setenv("ORVANE_SMTP_TLS", "none", 1);
  ASSERT_EQ(Mail_Send(0, "localhost", "ops@example.org", "g@example.org", "after", nullptr, nullptr, "<a/>", 4), 0);
  // Had an earlier mail got through, it would have taken number 1, and the subject check below
  // would find the wrong text.
  ASSERT_TRUE(received(1));
  EXPECT_EQ(messageCount(), 1);
  EXPECT_NE(part(1, "eml").find("Subject: after\r\n"), std::string::npos);
}

// Sends one mail that succeeds and one that fails with full tracing, then searches the trace file
// for the password.
TEST_F(MailSend, TheRelayPasswordIsNeverTraced) {
  const std::string traceFile = dir_ + "/trace.log";
  ASSERT_EQ(Trace_SetFile(traceFile.c_str()), 0);
  ASSERT_EQ(Trace_Configure("all"), 0);
  setenv("ORVANE_SMTP_USER", "relayuser", 1);
  setenv("ORVANE_SMTP_PASSWORD", "pw-Secret-4711", 1);
  // The results are kept and checked only after tracing is back to normal. An ASSERT here would
  // leave the test early, with the trace still going to a file in a folder about to be deleted.
  long rc = Mail_Send(0, "localhost", "ops@example.org", "g@example.org", "s", "m", "t", "<a/>", 4);
  setenv("ORVANE_SMTP_PORT", "1", 1);  // and a failing one, whose error is traced too
  long failed = Mail_Send(0, "localhost", "ops@example.org", "g@example.org", "s", "m", "t", "<a/>", 4);
  Trace_Configure("error");
  // Ends the use of the trace file before it is read below and before TearDown removes the folder.
  Trace_SetFile(nullptr);
  unsetenv("ORVANE_SMTP_USER");
  unsetenv("ORVANE_SMTP_PASSWORD");
  EXPECT_EQ(rc, 0);  // the sink offers no logon without TLS: the mail goes unauthenticated
  EXPECT_EQ(failed, 8);
  std::string trace = readFile(traceFile);
  // Shows that the calls were traced at all; with an empty trace the password check after it would
  // pass without proving anything.
  EXPECT_NE(trace.find("Mail_Send"), std::string::npos);
  EXPECT_EQ(trace.find("pw-Secret-4711"), std::string::npos);
}

TEST_F(MailSend, ARelayThatCannotBeUsedFails) {
  // STARTTLS demanded from a relay that does not offer it: nothing goes in the clear.
  setenv("ORVANE_SMTP_TLS", "starttls", 1);
  EXPECT_EQ(Mail_Send(0, "localhost", "ops@example.org", "g@example.org", "s", "m", "t", "<a/>", 4), 8);
  setenv("ORVANE_SMTP_TLS", "none", 1);
  setenv("ORVANE_SMTP_PORT", "1", 1);
  // A relay that cannot be reached gives 8, like the missing STARTTLS above, whereas a malformed
  // host name gives 6, because it is refused as a setting.
  EXPECT_EQ(Mail_Send(0, "localhost", "ops@example.org", "g@example.org", "s", "m", "t", "<a/>", 4), 8);
  setenv("ORVANE_SMTP_HOST", "relay;example", 1);
  EXPECT_EQ(Mail_Send(0, "localhost", "ops@example.org", "g@example.org", "s", "m", "t", "<a/>", 4), 6);
  // The first attempt had a working relay behind it, so this also shows that its mail was not sent
  // without encryption.
  EXPECT_EQ(messageCount(), 0);
}

TEST(MailRecipientsAllowed, MatchesAddressesAndDomains) {
  setenv("ORVANE_MAIL_ALLOW", "ops@example.org; example.net,*.corp.example  @lab.example", 1);
  struct Case {
    const char* receivers;
    bool allowed;
  } cases[] = {
      {"ops@example.org", true},
      {"OPS@Example.ORG", true},
      {"dev@example.org", false},
      {"anyone@example.net", true},
      {"anyone@sub.example.net", false},
      {"x@a.corp.example", true},
      {"x@b.a.corp.example", true},
      {"x@corp.example", false},
      {"x@evilcorp.example", false},
      {"x@lab.example", true},
      {"x@example.net.evil.example", false},
      {"ops@example.org@evil.example", false},
      {"\"ops\"@example.net", false},
      // Source routing through the relay: the mail would leave for a receiver never allowed.
      {"victim%evil.example@example.net", false},
      {"evil.example!victim@example.net", false},
      {"victim%@example.net", false},
      {"ops@example.org, anyone@example.net", true},
      {"ops@example.org anyone@example.net;x@lab.example", true},
      {"ops@example.org, dev@example.org", false},
      {"ops@example..net", false},
      {"@example.net", false},
      {"", false},
      {" , ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receivers);
    const char* why = nullptr;
    EXPECT_EQ(Mail_RecipientsAllowed(c.receivers, &why), c.allowed);
    if (!c.allowed) {
      EXPECT_NE(why, nullptr);
    }
  }
  unsetenv("ORVANE_MAIL_ALLOW");
  const char* why = nullptr;
  EXPECT_FALSE(Mail_RecipientsAllowed("ops@example.org", &why));
  ASSERT_NE(why, nullptr);
  EXPECT_NE(strstr(why, "ORVANE_MAIL_ALLOW"), nullptr);
}

}  // namespace
