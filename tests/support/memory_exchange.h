// An HTTP exchange without transport for in-process tests: a request of a given method, query
// string, path and client; what the gateway writes is collected in `body`, and the last
// headers' status and media type are kept. The request body cannot be read (tests hand bodies
// to the SOAP entry themselves). Fixtures derive from it to add what they check; an answer
// written as XML can be checked well-formed (answerFormError).
#ifndef ORVANE_TESTS_SUPPORT_MEMORY_EXCHANGE_H
#define ORVANE_TESTS_SUPPORT_MEMORY_EXCHANGE_H

#include <string>
#include <utility>

#include "protocol/kshhttp.h"
#include "tests/support/xml_check.h"

namespace testsupport {

class MemoryExchange : public WSQL_HttpServer {
 public:
  explicit MemoryExchange(std::string method = "POST", std::string query = "",
                          std::string path = "/test/soap", std::string client = "127.0.0.1:5000")
      : method_(std::move(method)),
        query_(std::move(query)),
        path_(std::move(path)),
        client_(std::move(client)) {
    setBuffer(0);
  }
  const char* getRequestMethod() override { return method_.c_str(); }
  const char* getQueryString() override { return query_.c_str(); }
  const char* getPathInfo() override { return path_.c_str(); }
  const char* getPathTranslated() override { return path_.c_str(); }
  const char* getRequestClient() override { return client_.c_str(); }
  int writeHeaders(HttpStatus s, HttpMediaType type, unsigned, unsigned,
                   HttpSendHeader*) override {
    headerCalls++;
    status = s;
    media = type;
    return 0;
  }
  int writeClient(const void* data, unsigned long* length) override {
    body.append(static_cast<const char*>(data), *length);
    return 0;
  }
  int readClient(void** data, unsigned long* length) override {
    *data = nullptr;
    *length = 0;
    return 1;
  }
  int writeClientUTF8(const void* data, unsigned long* length) override {
    return writeClient(data, length);
  }

  bool has(const std::string& text) const { return body.find(text) != std::string::npos; }
  std::string message() const { return getErrorMessage() != nullptr ? getErrorMessage() : ""; }
  std::string detail() const { return getErrorDetail() != nullptr ? getErrorDetail() : ""; }
  // "" unless the answer was written as XML and is not a well-formed document: then Expat's
  // message, the request and the answer.
  std::string answerFormError() const {
    if (media != HTTP_MEDIA_XML || body.empty()) return "";
    std::string error = XmlFormError(body);
    if (error.empty()) return "";
    return "a malformed XML answer (" + error + ") to " + method_ + " " + path_ +
           (query_.empty() ? "" : "?" + query_) + "\n--- answer\n" + body;
  }

  std::string body;
  int headerCalls = 0;
  HttpStatus status = HTTP_STATUS_NORMAL;
  HttpMediaType media = HTTP_MEDIA_TEXT;

 private:
  std::string method_, query_, path_, client_;
};

}  // namespace testsupport

#endif
