// SOAP client on libcurl: one easy transfer per post, restricted to http and https, with
// time-outs and a cap on the answer; and the endpoint allow list (KSH_ROUTE_ALLOW) compared
// on URLs parsed by libcurl's URL API, so that textual tricks cannot widen a prefix.
#include "platform/soap/soap.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/trace/trace.h"

namespace {

// Two separate entry paths share the URL parser and the settings. Soap_EndpointAllowed splits a
// URL into normalised parts and compares them with each allow list entry until one covers it;
// Soap_Post checks only the scheme itself, so the list applies only where a caller asks first. A
// post sets up a fresh easy handle, gathers the answer in a capped sink through a callback, and
// sorts the outcome into a status and, if wanted, a Soap_Result. Apart from the one-time libcurl
// initialisation and the trace anchor, calls share no state here.
Trace_Anchor gTrace = TRACE_ANCHOR("soap");

// Settings of this unit, read once per call so that a changed environment takes effect.
struct SoapSettings {
  long connectTimeout;  // seconds
  long totalTimeout;    // seconds
  size_t maxReply;      // bytes
  std::string allow;    // KSH_ROUTE_ALLOW
};

SoapSettings readSettings() {
  SoapSettings s;
  s.connectTimeout = Base_GetEnvRange("ORVANE_SOAP_CONNECT_TIMEOUT", 10, 1, 3600);
  s.totalTimeout = Base_GetEnvRange("ORVANE_SOAP_TIMEOUT", 60, 1, 86400);
  long mb = Base_GetEnvRange("ORVANE_SOAP_MAX_REPLY_MB", 16, 1, 4095);  // a length in 32 bits
  // Widened to size_t before multiplying. 16 gives 16777216 bytes, and 4095 gives 4293918720,
  // which still fits the unsigned reply length that Soap_Post hands out.
  s.maxReply = static_cast<size_t>(mb) * 1024 * 1024;
  const char* allow = Base_GetEnv("KSH_ROUTE_ALLOW", "");
  s.allow = allow != nullptr ? allow : "";
  return s;
}

void globalInit() {
  static std::once_flag once;
  // call_once makes concurrent first posts wait until the initialisation has finished, which
  // matters because curl_global_init is not thread-safe in every libcurl build.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter for the three libcurl handle types; the overload is picked by pointer type, so each
// unique_ptr releases its handle with the matching call on every return path.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The parts of a URL that the allow list compares, normalised.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without a final dot
  std::string port;    // decimal, the scheme's default when none is written
  std::string path;    // as libcurl normalised it (dot segments removed), "/" at least
  bool userInfo = false;
  bool query = false;
  bool fragment = false;
};

// Folds ASCII letters only, so the result does not depend on the process locale as tolower would.
// Null gives an empty string.
std::string lower(const char* s) {
  std::string out = s != nullptr ? s : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// False also means that the URL lacks the part, which lets parseUrl use the result as a presence
// test. libcurl allocates the value, so it is copied and then released with curl_free.
bool getPart(CURLU* u, CURLUPart part, unsigned flags, std::string* out) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, part, &value, flags);
  if (rc != CURLUE_OK) return false;
  *out = value != nullptr ? value : "";
  curl_free(value);
  return true;
}

// Parses `url` into its compared parts. False when libcurl cannot parse it or it has no host.
bool parseUrl(const char* url, UrlParts* parts) {
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  if (!u) return false;
  // With flags 0 libcurl neither guesses a missing scheme nor accepts one it does not support, so
  // text such as "host/path" fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return false;
  std::string scratch;
  if (!getPart(u.get(), CURLUPART_SCHEME, 0, &parts->scheme)) return false;
  parts->scheme = lower(parts->scheme.c_str());
  if (!getPart(u.get(), CURLUPART_HOST, 0, &parts->host) || parts->host.empty()) return false;
  parts->host = lower(parts->host.c_str());
  // "host." and "host" name the same server, so one final dot is dropped before the comparison.
  // The size test keeps a lone "." from becoming empty.
  if (parts->host.size() > 1 && parts->host.back() == '.') parts->host.pop_back();
  // CURLU_DEFAULT_PORT fills in the scheme's port, so an https URL without a port and one with
  // ":443" both give "443" and compare equal.
  if (!getPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &parts->port)) return false;
  // The path is fetched without CURLU_URLDECODE, so percent codes stay visible to
  // encodedSeparator.
  if (!getPart(u.get(), CURLUPART_PATH, 0, &parts->path)) parts->path = "/";
  if (parts->path.empty()) parts->path = "/";
  parts->userInfo = getPart(u.get(), CURLUPART_USER, 0, &scratch) ||
                    getPart(u.get(), CURLUPART_PASSWORD, 0, &scratch) ||
                    getPart(u.get(), CURLUPART_OPTIONS, 0, &scratch);
  parts->query = getPart(u.get(), CURLUPART_QUERY, 0, &scratch);
  parts->fragment = getPart(u.get(), CURLUPART_FRAGMENT, 0, &scratch);
  return true;
}

bool webScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// A path that the server may decode into other segments than the ones compared here.
bool encodedSeparator(const std::string& path) {
  // The bound leaves room for two characters after the percent sign. In "/a%2Fb" the sign is at
  // index 2, the code becomes "2f" and the path is refused.
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    std::string code = lower(path.substr(i + 1, 2).c_str());
    if (code == "2e" || code == "2f" || code == "5c") return true;
  }
  return false;
}

// Matches whole segments, not just leading text: prefix "/api" covers "/api" and "/api/x" but not
// "/apix", while "/api/" covers "/api/x" but not "/api". The prefix must not be empty, because
// back() is called on it; parseUrl guarantees at least "/".
bool pathUnder(const std::string& path, const std::string& prefix) {
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.size() == prefix.size() || prefix.back() == '/') return true;
  return path[prefix.size()] == '/';
}

bool prefixCovers(const std::string& prefixText, const UrlParts& target) {
  UrlParts prefix;
  if (!parseUrl(prefixText.c_str(), &prefix) || !webScheme(prefix.scheme) || prefix.userInfo ||
      prefix.query || prefix.fragment) {
    // An unusable entry is traced and covers nothing; the caller goes on to the next entry, so one
    // typing error does not disable the rest of the list.
    Trace_Printf(&gTrace, TRACE_ERROR, "KSH_ROUTE_ALLOW entry \"%s\" is not a usable URL prefix",
                 prefixText.c_str());
    return false;
  }
  return prefix.scheme == target.scheme && prefix.host == target.host &&
         prefix.port == target.port && pathUnder(target.path, prefix.path);
}

// `format` must hold exactly one %s. Fixed messages therefore end in "%s" and pass an empty text.
// A null `result` means the caller wants no details, and snprintf cuts long texts to the buffer.
void setFailure(Soap_Result* result, Soap_Failure failure, const char* format, const char* text) {
  if (result == nullptr) return;
  result->failure = failure;
  snprintf(result->error, sizeof result->error, format, text != nullptr ? text : "");
}

// Collects the answer body up to the cap.
struct ReplySink {
  std::string body;
  size_t cap = 0;
  bool overflow = false;
  bool noMemory = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  ReplySink* sink = static_cast<ReplySink*>(user);
  size_t n = size * count;
  // Comparing with the room left avoids adding n to the size, which could overflow. The
  // subtraction cannot wrap, since the body never grows beyond the cap: with a cap of 100 and 90
  // bytes held, 10 more fit and 11 do not.
  if (n > sink->cap - sink->body.size()) {
    sink->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  // The exception must not travel through libcurl's C frames, so it becomes a flag that Soap_Post
  // reads after the transfer.
  try {
    sink->body.append(data, n);
  } catch (const std::bad_alloc&) {
    sink->noMemory = true;
    return 0;
  }
  return n;
}

}  // namespace

// The tests run in order and the first that fails supplies the reason. Reasons are string
// literals, so `*why` stays valid and must not be freed; it is left untouched when the endpoint is
// allowed.
bool Soap_EndpointAllowed(const char* url, const char** why) {
  const char* reason = nullptr;
  UrlParts target;
  SoapSettings settings = readSettings();
  if (url == nullptr || *url == '\0') {
    reason = "no endpoint given";
  } else if (!parseUrl(url, &target)) {
    reason = "the endpoint is not a valid URL";
  } else if (!webScheme(target.scheme)) {
    reason = "only http and https endpoints may be used";
  } else if (target.userInfo) {
    reason = "the endpoint carries user information";
  } else if (encodedSeparator(target.path)) {
    reason = "the endpoint's path holds an encoded dot, slash or backslash";
  } else {
    // Refusal is the starting point, and only a covering entry clears it, so an empty or wholly
    // unusable list allows nothing.
    reason = settings.allow.empty() ? "no endpoint is allowed (KSH_ROUTE_ALLOW is not set)"
                                    : "the endpoint is not under a KSH_ROUTE_ALLOW prefix";
    const std::string& list = settings.allow;
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find_first_of(" \t,", pos);
      if (end == std::string::npos) end = list.size();
      // Adjacent separators give an empty token, which is skipped. In "A, B" the comma at 1 ends
      // "A", the blank at 2 yields an empty token, and "B" starts at 3.
      if (end > pos && prefixCovers(list.substr(pos, end - pos), target)) {
        reason = nullptr;
        break;
      }
      pos = end + 1;
    }
  }
  if (reason != nullptr) {
    Trace_Printf(&gTrace, TRACE_STATE, "Endpoint \"%s\" refused: %s", url != nullptr ? url : "",
                 reason);
    if (why != nullptr) *why = reason;
    return false;
  }
  return true;
}

// Returns 0 with a NUL-terminated answer that the caller must free(), 6 for bad arguments or a bad
// scheme, 7 for lack of memory or an answer over the cap, and 8 for transport and HTTP failures.
// `result` may be null.
int Soap_Post(const char* endpoint, const char* envelope, size_t envelopeLength, char** reply,
              unsigned* replyLength, int options, Soap_Result* result) {
  Trace_Scope scope(&gTrace, "Soap_Post");
  if (result != nullptr) {
    result->httpStatus = 0;
    result->failure = SOAP_FAIL_NONE;
    result->error[0] = '\0';
  }
  // Cleared before any check, so on each failure the caller finds a null reply and length 0.
  if (reply != nullptr) *reply = nullptr;
  if (replyLength != nullptr) *replyLength = 0;
  // A null envelope is accepted with length 0 as an empty post. Option bits other than
  // SOAP_POST_XML are refused rather than ignored.
  if (endpoint == nullptr || (envelope == nullptr && envelopeLength > 0) || reply == nullptr ||
      replyLength == nullptr || (options & ~SOAP_POST_XML) != 0) {
    setFailure(result, SOAP_FAIL_ARGUMENT, "bad argument%s", "");
    return scope.rc = 6;
  }
  UrlParts parts;
  if (!parseUrl(endpoint, &parts) || !webScheme(parts.scheme)) {
    setFailure(result, SOAP_FAIL_SCHEME, "\"%s\" is not an http or https URL", endpoint);
    Trace_Printf(&gTrace, TRACE_ERROR, "Soap_Request: \"%s\" is not an http or https URL",
                 endpoint);
    return scope.rc = 6;
  }

  globalInit();
  SoapSettings settings = readSettings();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<curl_slist, CurlFree> headers;
  curl_slist* list = nullptr;
  if ((options & SOAP_POST_XML) != 0) {
    list = curl_slist_append(list, "Content-Type: text/xml; charset=utf-8");
    // `headers` takes the head after the first append. Later appends return that same head, or
    // null while leaving the list intact, so the list is freed once even when one of them fails.
    if (list != nullptr) headers.reset(list);
    if (list != nullptr) list = curl_slist_append(list, "SOAPAction: \"\"");
  } else {
    list = curl_slist_append(list, "Content-Type: application/octet-stream");
    if (list != nullptr) headers.reset(list);
  }
  // The default "Expect: 100-continue" would hold larger posts back for a second.
  if (list != nullptr) list = curl_slist_append(list, "Expect:");
  if (!curl || list == nullptr) {
    setFailure(result, SOAP_FAIL_MEMORY, "no memory%s", "");
    return scope.rc = 7;
  }

  ReplySink sink;
  sink.cap = settings.maxReply;
  char curlError[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  // An option that cannot be set (no memory) stops the post: without its write function libcurl
  // would write the answer through the sink as if it were a stdio stream, and without its
  // protocol list it would follow any scheme.
  int failed = CURLE_OK;
  // The codes are OR-ed together: the sum is meaningless as an error code but is nonzero as soon
  // as one option failed.
  failed |= curl_easy_setopt(c, CURLOPT_URL, endpoint);
  failed |= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  failed |= curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: the endpoint that was allowed is the one that answers.
  failed |= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which is needed in a process with several
  // threads.
  failed |= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  failed |= curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connectTimeout);
  failed |= curl_easy_setopt(c, CURLOPT_TIMEOUT, settings.totalTimeout);
  // This stops an answer whose declared length is over the cap before its body is read; the sink's
  // own check covers answers that declare none.
  failed |= curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(settings.maxReply));
  failed |= curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps the pointer without copying, so the envelope must stay unchanged until the
  // transfer ends. Null becomes "" because with a null pointer libcurl would ask its read callback
  // for the body.
  failed |= curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope != nullptr ? envelope : "");
  // The explicit length lets a body with NUL bytes go out whole; otherwise libcurl would use
  // strlen.
  failed |= curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(envelopeLength));
  failed |= curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  failed |= curl_easy_setopt(c, CURLOPT_USERAGENT, "orvane-gateway");
  failed |= curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  failed |= curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  failed |= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
  if (failed != CURLE_OK) {
    setFailure(result, SOAP_FAIL_MEMORY, "no memory to set up the post%s", "");
    return scope.rc = 7;
  }

  Trace_Printf(&gTrace, TRACE_DETAIL, "Posting %zu bytes to \"%s\"", envelopeLength, endpoint);
  CURLcode code = curl_easy_perform(c);
  long status = 0;
  // The status stays 0 when no response arrived, for example after a refused connection.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (result != nullptr) result->httpStatus = status;
  const char* text = curlError[0] != '\0' ? curlError : curl_easy_strerror(code);

  // The sink's flags are tested before `code`, because a callback that returns 0 also makes the
  // transfer fail with a write error, which would otherwise be reported as a transport failure.
  if (sink.noMemory) {
    setFailure(result, SOAP_FAIL_MEMORY, "no memory for the answer%s", "");
    return scope.rc = 7;
  }
  if (sink.overflow || code == CURLE_FILESIZE_EXCEEDED) {
    setFailure(result, SOAP_FAIL_TOO_LARGE, "the answer is larger than the cap%s", "");
    Trace_Printf(&gTrace, TRACE_ERROR, "Answer of \"%s\" is larger than %zu bytes", endpoint,
                 settings.maxReply);
    return scope.rc = 7;
  }
  if (code != CURLE_OK) {
    Soap_Failure kind = SOAP_FAIL_TRANSPORT;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      kind = SOAP_FAIL_TIMEOUT;
    } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
               code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION) {
      kind = SOAP_FAIL_CONNECT;
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      kind = SOAP_FAIL_SCHEME;
    }
    setFailure(result, kind, "%s", text);
    Trace_Printf(&gTrace, TRACE_ERROR, "Post to \"%s\" failed: %s", endpoint, text);
    return scope.rc = (kind == SOAP_FAIL_SCHEME ? 6 : 8);
  }
  bool success = status >= 200 && status < 300;
  // SOAP 1.1 sends its faults with HTTP status 500, so a 500 with a body is handed over as an
  // answer with return code 0; the caller can tell it by httpStatus. An empty 500 fails, as does a
  // 302, since redirects are not followed.
  bool fault = status == 500 && !sink.body.empty();
  if (!success && !fault) {
    char line[32];
    snprintf(line, sizeof line, "%ld", status);
    setFailure(result, SOAP_FAIL_HTTP, "HTTP status %s", line);
    Trace_Printf(&gTrace, TRACE_ERROR, "Post to \"%s\" answered with HTTP status %ld", endpoint,
                 status);
    return scope.rc = 8;
  }

  // The extra byte holds the terminating NUL and also keeps the size above zero, so an empty 204
  // answer still gives a valid "" with length 0.
  char* out = static_cast<char*>(malloc(sink.body.size() + 1));
  if (out == nullptr) {
    setFailure(result, SOAP_FAIL_MEMORY, "no memory for the answer%s", "");
    return scope.rc = 7;
  }
  memcpy(out, sink.body.data(), sink.body.size());
  out[sink.body.size()] = '\0';
  *reply = out;
  *replyLength = static_cast<unsigned>(sink.body.size());
  Trace_Printf(&gTrace, TRACE_DETAIL, "Answer of \"%s\": HTTP %ld, %zu bytes", endpoint, status,
               sink.body.size());
  return scope.rc = 0;
}

int Soap_Request(const char* endpoint, char* envelope, int envelopeLength, char** reply,
                 unsigned* replyLength, int options) {
  // Checked before the cast, which would turn -1 into the largest size_t. The outputs are cleared
  // here because Soap_Post is not reached.
  if (envelopeLength < 0) {
    if (reply != nullptr) *reply = nullptr;
    if (replyLength != nullptr) *replyLength = 0;
    return 6;
  }
  return Soap_Post(endpoint, envelope, static_cast<size_t>(envelopeLength), reply, replyLength,
                   options, nullptr);
}
