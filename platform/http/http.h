// The HTTP service library's value and record types as the gateway uses them: status values,
// media types, header identifiers and the extra-header record of a response. The listener and
// its operations (Http_New, Http_Listen, Http_Response, ...) come with the library binding;
// this header only fixes the values that the exchange and its writers pass to that binding.
#ifndef ORVANE_PLATFORM_HTTP_H
#define ORVANE_PLATFORM_HTTP_H

#include <stdint.h>

// Status of a response. The library numbers its own statuses from HTTP_STATUS_BASE; the
// binding maps each to the HTTP status line it stands for. HTTP_STATUS_NORMAL is a plain,
// successful response.
enum HttpStatus : uint32_t {
  HTTP_STATUS_NORMAL = 0,
  HTTP_STATUS_BASE = 0x7C4C8000,
  HTTP_STATUS_BAD_REQUEST = 0x7C4C8016,     // paired with the "Error 400" page
  HTTP_STATUS_UNAUTHORIZED = 0x7C4C8017,    // paired with the "Error 401" page
  HTTP_STATUS_REQUEST_FAILED = 0x7C4C8019   // a request that could not be started
};

// Media type of a response body (the binding turns it into a Content-Type).
enum HttpMediaType : uint32_t {
  HTTP_MEDIA_TEXT = 2,         // text/plain
  HTTP_MEDIA_HTML = 6,         // text/html
  HTTP_MEDIA_STYLESHEET = 16,  // an XSL style sheet
  HTTP_MEDIA_XML = 17,         // text/xml
  HTTP_MEDIA_OTHER = 44,       // application/octet-stream
  HTTP_MEDIA_PDF = 60          // application/pdf
};

// Header identifiers: request headers read by the binding and response headers sent with
// HttpSendHeader.
enum HttpHeaderId : uint32_t {
  HTTP_HEADER_LAST_MODIFIED = 18,   // response: Last-Modified
  HTTP_HEADER_PATH_INFO = 46,       // request: path
  HTTP_HEADER_QUERY_STRING = 48,    // request: raw query string
  HTTP_HEADER_REQUEST_METHOD = 50,  // request: "GET", "POST", ...
  HTTP_HEADER_CLIENT = 52,          // request: the client's address
  HTTP_HEADER_CACHE_CONTROL = 59    // response: cache-related header, sent with "cache"
};

// One extra response header. The text need not be NUL-terminated; `length` counts its bytes.
// The record and its text belong to the caller and must live until the headers are written.
struct HttpSendHeader {
  uint32_t id;        // an HttpHeaderId
  uint32_t length;    // bytes of `value`
  const char* value;  // header text
};

// The library's record of one request; its layout belongs to the binding.
struct HttpRequest;

#endif
