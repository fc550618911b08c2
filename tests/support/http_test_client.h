// Test support for the HTTP listener tests: settings set for one test, a service published
// and listened for on a thread of its own, requests sent with libcurl to 127.0.0.1, and a raw
// socket for clients that misbehave (slow, oversized, chunked).
#ifndef ORVANE_TESTS_RUNTIME_HTTP_TEST_CLIENT_H
#define ORVANE_TESTS_RUNTIME_HTTP_TEST_CLIENT_H

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "tests/support/env_guard.h"

namespace httptest {

using testsupport::EnvGuard;

// A service created, published and listened for; deleted (and its listener thread joined)
// at the end of the scope.
class Service {
 public:
  Service(const char* name, HttpServiceFn fn, void* userData, const char* title = "Test service",
          const char* point = "node1_tav") {
    status_ = Http_New(&handle_, name, fn, userData, 0, 0);
    if (status_ != 0) return;
    Http_PublishService(handle_, 0, 0, title, 0, point, 0);
    listener_ = std::thread([this] { listenStatus_ = Http_Listen(handle_, 0); });
  }
  ~Service() { stop(); }
  void stop() {
    if (status_ == 0 && listener_.joinable()) {
      Http_Delete(handle_);
      listener_.join();
    }
  }
  int status() const { return status_; }
  uint32_t handle() const { return handle_; }

 private:
  uint32_t handle_ = 0;
  int status_ = -1;
  int listenStatus_ = -1;
  std::thread listener_;
};

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  long newConnections = 0;                      // connections opened for this request
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = (char)tolower((unsigned char)c);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// One libcurl handle; requests through the same Client may reuse its connection.
class Client {
 public:
  Client()
      : easy_(curl_easy_init()),
        xmlType_(curl_slist_append(nullptr, "Content-Type: text/xml")) {}
  ~Client() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(xmlType_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a request for `target` (path and query, sent exactly as given) to the listener.
  // A non-null body makes it a POST, of type text/xml as a SOAP client posts.
  Reply send(const std::string& target, const std::string* body = nullptr,
             const char* method = nullptr) {
    Reply r;
    std::string url = "http://127.0.0.1:" + std::to_string(Http_ListenerPort()) + target;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &r.headers);
    if (body != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, xmlType_);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body->size());
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method);
    r.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    return r;
  }

 private:
  CURL* easy_;
  curl_slist* xmlType_;  // the header of a POST
};

inline Reply get(const std::string& target) {
  Client c;
  return c.send(target);
}

// A raw TCP connection to the listener, for clients libcurl will not imitate.
class RawClient {
 public:
  RawClient() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)Http_ListenerPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  bool sendText(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }
  // Reads until the peer closes or `limit` passes; `closed` tells which.
  std::string readAll(std::chrono::milliseconds limit, bool* closed) {
    std::string got;
    *closed = false;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, (int)left.count()) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        return got;
      }
      got.append(buf, (size_t)n);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace httptest

#endif
