// kshrender: GET answers rendered on the server with their style sheet (WSQL_XSLT), for the
// browsers that no longer run XSLT themselves. Settings: KSH_RENDER_MAX_MB (read here only).
#include "gateway/kshrender.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/base/base.h"
#include "platform/http/http.h"
#include "platform/trace/trace.h"
#include "protocol/kshhttp.h"
#include "requests/kshxslt.h"

// Decides from the Accept header and the sheet name whether a GET answer is sent as HTML, and
// swaps it for the XML. begin() makes the cheap tests and has the server hold the answer, the XML
// is then written as usual, and finish() transforms the held text and sends the result or the XML
// itself. The text stays in the server; holding_ only records that this object still owes its
// release. So begin() must run before the answer is written and finish() after it.
static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshrender");

namespace {

constexpr long kDefaultRenderMaxMB = 8;
constexpr long kLargestRenderMB = 4096;  // the transform's buffers count in 32 bits

// Headers of a rendered page: the browser takes it as HTML only, the page runs no script and
// loads only the gateway's own style sheet and icon; the answer differs by Accept.
const char kNoSniff[] = "nosniff";
// form-action, base-uri and frame-ancestors do not fall back to default-src, so each has to be
// named. Inline styles in a sheet's output are blocked too, as style-src admits only files of this
// origin.
const char kPolicy[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "base-uri 'none'; frame-ancestors 'self'";
const char kNoCache[] = "no-cache";
const char kVary[] = "Accept";

// One media range of an Accept header.
struct Range {
  std::string type;  // lower case, without parameters
  double q = 1.0;
  size_t position = 0;
};

std::vector<Range> parseAccept(const char* accept) {
  std::vector<Range> ranges;
  const char* p = accept;
  size_t position = 0;
  while (p != nullptr && *p != '\0') {
    const char* end = strchr(p, ',');
    std::string item(p, end != nullptr ? static_cast<size_t>(end - p) : strlen(p));
    p = end != nullptr ? end + 1 : nullptr;
    Range r;
    // Taken before empty items are skipped, so positions can have gaps; only their order is
    // compared.
    r.position = position++;
    size_t semi = item.find(';');
    std::string params = semi != std::string::npos ? item.substr(semi + 1) : std::string();
    std::string type = item.substr(0, semi);
    for (char c : type) {
      if (!isspace(static_cast<unsigned char>(c))) {
        r.type += static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
    }
    if (r.type.empty()) continue;
    // The q parameter: "q=0.5" among the parameters; a malformed one counts as 0.
    size_t at = 0;
    while (at < params.size()) {
      size_t next = params.find(';', at);
      std::string param = params.substr(at, next == std::string::npos ? std::string::npos
                                                                        : next - at);
      at = next == std::string::npos ? params.size() : next + 1;
      size_t first = param.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      // The '=' must be the next non-blank after the q, so "q = 0.5" is read as a weight and
      // "quality=1" is passed over.
      if ((param[first] == 'q' || param[first] == 'Q') &&
          param.find('=', first) == param.find_first_not_of(" \t", first + 1)) {
        const char* value = param.c_str() + param.find('=', first) + 1;
        char* stop = nullptr;
        double q = strtod(value, &stop);
        r.q = stop != value && q >= 0.0 && q <= 1.0 ? q : 0.0;
      }
    }
    ranges.push_back(r);
  }
  return ranges;
}

bool coversXml(const std::string& type) {
  return type == "application/xml" || type == "text/xml" || type == "*/*" ||
         type == "application/*" || type == "text/*";
}

}  // namespace

bool WSQL_AcceptPrefersHtml(const char* accept) {
  if (accept == nullptr || *accept == '\0') return false;
  std::vector<Range> ranges;
  try {
    ranges = parseAccept(accept);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const Range* html = nullptr;
  const Range* xml = nullptr;
  // The strict comparison keeps the earliest range among equal weights, which the tie on position
  // below relies on.
  for (const Range& r : ranges) {
    if (r.type == "text/html" && (html == nullptr || r.q > html->q)) html = &r;
    if (coversXml(r.type) && (xml == nullptr || r.q > xml->q)) xml = &r;
  }
  if (html == nullptr || html->q <= 0.0) return false;
  if (xml == nullptr) return true;
  return html->q > xml->q || (html->q == xml->q && html->position < xml->position);
}

bool WSQL_RenderableSheet(const char* href) {
  if (href == nullptr) return false;
  size_t n = strlen(href);
  // Five characters is the shortest name with something before ".xsl"; the suffix is compared in
  // lower case only.
  if (n < 5 || n > 255 || strcmp(href + n - 4, ".xsl") != 0 || href[0] == '/') return false;
  for (const char* p = href; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '-' && c != '_' && c != '/') return false;
  }
  // No "." or ".." step and no empty one.
  const char* step = href;
  while (true) {
    const char* end = strchr(step, '/');
    size_t len = end != nullptr ? static_cast<size_t>(end - step) : strlen(step);
    // Whole steps are compared, so "a/../b.xsl" and "a//b.xsl" are refused while "..a/b.xsl"
    // passes.
    if (len == 0 || (len == 1 && step[0] == '.') || (len == 2 && step[0] == '.' && step[1] == '.')) {
      return false;
    }
    if (end == nullptr) return true;
    step = end + 1;
  }
}

uint64_t WSQL_RenderMaxBytes() {
  long mb = Base_GetEnvRange("KSH_RENDER_MAX_MB", kDefaultRenderMaxMB, 0, kLargestRenderMB);
  if (mb == 0) return 0;
  // Widened before multiplying, since the largest setting, 4096, gives 4294967296 bytes, one more
  // than 32 bits hold.
  return static_cast<uint64_t>(mb) * 1024 * 1024;
}

WSQL_AnswerRenderer::WSQL_AnswerRenderer(WSQL_HttpServer* server, const char* sheet)
    : server_(server), sheet_(sheet != nullptr ? sheet : "") {}

WSQL_AnswerRenderer::~WSQL_AnswerRenderer() {
  // Reached with holding_ set only when finish() was not called, for instance when an exception
  // unwinds the scope. begin() sets it only after checking server_, so the pointer is not null
  // here.
  if (holding_ && server_->answerHeld()) server_->releaseHeldAnswer();
}

void WSQL_AnswerRenderer::begin() {
  if (server_ == nullptr || sheet_.empty() || !WSQL_RenderableSheet(sheet_.c_str())) return;
  if (!WSQL_AcceptPrefersHtml(server_->getHeaderField("Accept"))) return;
  uint64_t limit = WSQL_RenderMaxBytes();
  if (limit == 0) return;
  server_->holdAnswer(limit);
  holding_ = true;
}

int WSQL_AnswerRenderer::finish() {
  if (!holding_) return 0;
  // Cleared first, so that the destructor does not release the answer a second time, whichever way
  // this method returns.
  holding_ = false;
  if (!server_->answerHeld()) {
    server_->releaseHeldAnswer();  // ends a hold the answer never filled (nothing to send)
    return 0;
  }
  const std::string& xml = server_->heldAnswer();
  char* html = nullptr;
  unsigned int length = 0;
  // The transform takes its length as an int, and a limit of 2048 MB or more lets a longer answer
  // be held; the nonzero status then sends it down the XML path.
  int rc = xml.size() <= static_cast<size_t>(INT32_MAX)
               ? WSQL_XSLT::transformObject(const_cast<char*>(xml.data()),
                                            static_cast<int>(xml.size()),
                                            const_cast<char*>(sheet_.c_str()), &html, &length)
               : 6;
  if (rc != 0) {
    // The transform traced why it failed; the page still goes out, as XML.
    Trace_Printf(&traceAnchor, TRACE_STATE,
                 "Answer of %s not rendered with \"%s\" (status %d): it is sent as XML",
                 server_->getPathInfo(), sheet_.c_str(), rc);
    return server_->releaseHeldAnswer();
  }
  // Dropped only once the HTML exists, because until then the held XML is the fallback. The
  // reference xml must not be used after this.
  server_->dropHeldAnswer();
  HttpSendHeader headers[] = {
      {HTTP_HEADER_CONTENT_TYPE_OPTIONS, sizeof kNoSniff - 1, kNoSniff},
      {HTTP_HEADER_SECURITY_POLICY, sizeof kPolicy - 1, kPolicy},
      {HTTP_HEADER_CACHE_CONTROL, sizeof kNoCache - 1, kNoCache},
      {HTTP_HEADER_VARY, sizeof kVary - 1, kVary},
  };
  int sent = server_->writeHeaders(HTTP_STATUS_NORMAL, HTTP_MEDIA_HTML, 0,
                                   sizeof headers / sizeof headers[0], headers);
  unsigned long n = length;
  // The body follows only if the headers went out; an empty result sends headers alone.
  if (sent == 0 && n != 0) sent = server_->writeClientUTF8(html, &n);
  free(html);
  Trace_Printf(&traceAnchor, TRACE_DETAIL, "Answer of %s rendered with \"%s\": %u bytes",
               server_->getPathInfo(), sheet_.c_str(), length);
  return sent;
}
