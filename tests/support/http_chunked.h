// Decoding of an HTTP/1.1 chunked message body, for the tests that read streamed answers over
// a raw socket (the HTTP layer's own tests and the gateway's).
#ifndef ORVANE_TESTS_SUPPORT_HTTP_CHUNKED_H
#define ORVANE_TESTS_SUPPORT_HTTP_CHUNKED_H

#include <stdlib.h>

#include <string>

namespace httpchunked {

// The body a chunked message carries, or "!" when its framing is broken (a chunk cut short,
// no last chunk).
inline std::string unchunk(const std::string& text) {
  std::string body;
  size_t at = 0;
  for (;;) {
    size_t eol = text.find("\r\n", at);
    if (eol == std::string::npos) return "!";
    size_t size = strtoul(text.substr(at, eol - at).c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) return body;
    if (at + size + 2 > text.size()) return "!";
    body.append(text, at, size);
    at += size + 2;
  }
}

}  // namespace httpchunked

#endif
