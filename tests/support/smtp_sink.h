// A local SMTP sink for mail tests: a small aiosmtpd server in a child python3 process that
// writes every message it accepts into a folder, so a test can read back the envelope, the
// subject and each decoded MIME part. Started on 127.0.0.1 and a free port; stopped on
// destruction.
#ifndef ORVANE_TESTS_SUPPORT_SMTP_SINK_H
#define ORVANE_TESTS_SUPPORT_SMTP_SINK_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// Each message N becomes msgN.env (sender, then the receivers), msgN.subject and, per MIME
// part K, msgN.partK.bin (its decoded body); msgN.eml (the raw text) appears last, so a test
// waits for it before reading the rest.
inline const char kSmtpSinkScript[] = R"PY(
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

class SmtpSink {
 public:
  SmtpSink() = default;
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;
  ~SmtpSink() { stop(); }

  // Starts the sink writing into `folder` (created if missing). Returns its port, or "" when
  // it did not come up within about ten seconds.
  std::string start(const std::string& folder) {
    folder_ = folder;
    mkdir(folder_.c_str(), 0700);
    std::string script = folder_ + "/sink.py";
    {
      std::ofstream out(script, std::ios::binary | std::ios::trunc);
      out << kSmtpSinkScript;
    }
    pid_ = fork();
    if (pid_ < 0) return "";
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", script.c_str(), folder_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !exists("port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read("port");
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Waits up to about ten seconds for message `n` to be whole; true when it is.
  bool waitForMessage(int n) const {
    std::string name = "msg" + std::to_string(n) + ".eml";
    for (int i = 0; i < 200 && !exists(name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return exists(name);
  }

  std::string path(const std::string& file) const { return folder_ + "/" + file; }
  bool exists(const std::string& file) const {
    struct stat st;
    return ::stat(path(file).c_str(), &st) == 0;
  }
  std::string read(const std::string& file) const {
    std::ifstream in(path(file), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

}  // namespace testsupport

#endif
