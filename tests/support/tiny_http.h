// A one-connection-at-a-time HTTP server on 127.0.0.1 for tests of the gateway's HTTP clients
// (the SOAP client, the redirect): each request is read whole (up to its Content-Length), kept,
// and answered with the raw bytes a handler makes of it; an empty answer means "never answer"
// (the connection is held open until the client gives up).
#ifndef ORVANE_TESTS_SUPPORT_TINY_HTTP_H
#define ORVANE_TESTS_SUPPORT_TINY_HTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One HTTP request as the server received it.
struct Seen {
  std::string requestLine;
  std::string headers;  // lower-cased header block
  std::string body;

  // The request target of the request line ("/soap/" of "POST /soap/ HTTP/1.1").
  std::string target() const {
    size_t start = requestLine.find(' ');
    if (start == std::string::npos) return "";
    start++;
    return requestLine.substr(start, requestLine.find(' ', start) - start);
  }
};

// A whole HTTP/1.1 answer with `status`, a text/xml `body` and `extra` header lines (each
// ending in CRLF); the connection closes after it.
inline std::string httpAnswer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

class TinyHttp {
 public:
  using Handler = std::function<std::string(const Seen&)>;

  // `onThread`, when given, runs first on the server's thread (a test that counts calls per
  // thread can leave this one out).
  explicit TinyHttp(Handler handler, std::function<void()> onThread = nullptr)
      : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, onThread] {
      if (onThread) onThread();
      run();
    });
  }
  TinyHttp(const TinyHttp&) = delete;
  TinyHttp& operator=(const TinyHttp&) = delete;
  ~TinyHttp() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string url(const std::string& path = "/soap/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  bool readRequest(int c, Seen* s) {
    std::string data;
    char buf[65536];
    size_t headerEnd = std::string::npos;
    size_t need = 0;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        std::string head = data.substr(0, headerEnd);
        for (char& ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t cl = head.find("content-length:");
        need = cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 15, nullptr, 10);
        size_t firstEnd = data.find("\r\n");
        s->requestLine = data.substr(0, firstEnd);
        s->headers = head;
      }
      if (data.size() >= headerEnd + 4 + need) {
        s->body = data.substr(headerEnd + 4, need);
        return true;
      }
    }
    return false;
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Seen s;
      if (readRequest(c, &s)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.push_back(s);
        }
        std::string answer = handler_(s);
        if (answer.empty()) {
          // Hold the connection until the client gives up or the server stops.
          char b;
          while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 50) > 0 && recv(c, &b, 1, 0) <= 0) break;
          }
        } else {
          size_t off = 0;
          while (off < answer.size()) {
            ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
        }
      }
      close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace testsupport

#endif
