// kshxsltlib: the XSLT engine behind WSQL_XSLT, on libxslt, built as a library of its own that
// the module loads on the first transform (so that libxml2 and its dependencies are mapped only
// by a gateway that transforms). The sheet is found inside the file directory, every document
// (sheet, input, included sheets, document() files) is parsed without network access and
// without entities, and the security preferences refuse writing files, any network access and
// reading files outside the directory; a refusal fails the whole transform.
#include "requests/xslt/kshxsltlib.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/trace/trace.h"

namespace {

Trace_Anchor gTrace = TRACE_ANCHOR("kshxslt");

constexpr size_t kMaxFile = 64 * 1024 * 1024;  // a sheet or a document read by document()
constexpr size_t kMaxMessages = 1024;          // engine messages kept for the trace
// Parser options of every document: no network, entities left alone (never substituted, no
// external subset loaded), CDATA as text as XSLT sees it.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA;

// What one call on this thread has met: the directory it may read and the first refusal.
struct CallState {
  std::string directory;  // real path of the file directory, without a final "/"
  std::string refusal;    // why something was refused; empty when nothing was
  std::string failure;    // why the sheet could not be had; traced with the call's failure
  std::string messages;   // engine messages, for the trace
};
thread_local CallState* tState = nullptr;

xsltSecurityPrefsPtr gPrefs = nullptr;

void refuse(const std::string& why) {
  if (tState != nullptr && tState->refusal.empty()) {
    tState->refusal = why;  // traced with the call's failure
  } else if (tState == nullptr) {
    Trace_Printf(&gTrace, TRACE_ERROR, "XSLT refused: %s", why.c_str());
  }
}

void addMessage(const char* text) {
  if (tState == nullptr) {
    Trace_Printf(&gTrace, TRACE_ERROR, "XSLT engine: %s", text);
    return;
  }
  if (tState->messages.size() < kMaxMessages) {
    tState->messages.append(text, strnlen(text, kMaxMessages - tState->messages.size()));
  }
}

void onGenericError(void*, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  addMessage(line);
}

void onStructuredError(void*, xmlErrorPtr error) {
  if (error != nullptr && error->message != nullptr) {
    char line[600];
    snprintf(line, sizeof line, "line %d: %s", error->line, error->message);
    addMessage(line);
  }
}

// True when `path` names an existing file inside the call's directory (after resolving
// symbolic links and ".." steps).
bool insideDirectory(const char* path) {
  if (tState == nullptr || path == nullptr || *path == '\0') return false;
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr) return false;
  const std::string& dir = tState->directory;
  return strncmp(real, dir.c_str(), dir.size()) == 0 && real[dir.size()] == '/';
}

int checkReadFile(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* path) {
  if (insideDirectory(path)) return 1;
  refuse(std::string("reading \"") + (path != nullptr ? path : "") +
         "\" outside the file directory");
  return 0;
}

int refuseWrite(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* path) {
  refuse(std::string("writing \"") + (path != nullptr ? path : "") + "\"");
  return 0;
}

int refuseNetwork(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* url) {
  refuse(std::string("network access to \"") + (url != nullptr ? url : "") + "\"");
  return 0;
}

// Entity declarations stop the parse: neither internal expansion nor external entities are
// ever wanted in a sheet or in the data it transforms.
void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  refuse("a document declares entities");
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void onUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                          const xmlChar*) {
  onEntityDecl(ctx, nullptr, 0, nullptr, nullptr, nullptr);
}

// Parses a document from memory with the safe options; `dict` (may be null) is the
// dictionary the engine wants the document to share. Null when it cannot be parsed or was
// refused.
xmlDocPtr parseSafely(const char* data, size_t length, const char* url, xmlDictPtr dict) {
  if (length > static_cast<size_t>(INT_MAX)) return nullptr;
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return nullptr;
  if (dict != nullptr) {
    if (parser->dict != nullptr) xmlDictFree(parser->dict);
    parser->dict = dict;
    xmlDictReference(dict);
  }
  parser->sax->entityDecl = onEntityDecl;
  parser->sax->unparsedEntityDecl = onUnparsedEntityDecl;
  bool refusedBefore = tState != nullptr && !tState->refusal.empty();
  xmlDocPtr doc =
      xmlCtxtReadMemory(parser, data, static_cast<int>(length), url, nullptr, kParseOptions);
  bool stopped = parser->disableSAX != 0 && parser->errNo == XML_ERR_USER_STOP;
  xmlFreeParserCtxt(parser);
  if (doc != nullptr && (stopped || (!refusedBefore && tState != nullptr &&
                                     !tState->refusal.empty()))) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  return doc;
}

// Reads a whole file of at most kMaxFile bytes. 0, 5 unreadable, 7 no memory, 6 too large.
int readWhole(const char* path, std::string* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "rb"), fclose);
  struct stat st;
  if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return 5;
  if (static_cast<unsigned long long>(st.st_size) > kMaxFile) return 6;
  try {
    out->resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return 7;
  }
  size_t n = fread(&(*out)[0], 1, out->size(), f.get());
  if (n != out->size()) return 5;
  return 0;
}

// The engine's document loader (included and imported sheets, document()): local files of
// the directory only, parsed safely.
xmlDocPtr loadDocument(const xmlChar* uriText, xmlDictPtr dict, int, void*, xsltLoadType) {
  const char* text = reinterpret_cast<const char*>(uriText);
  std::unique_ptr<xmlURI, void (*)(xmlURIPtr)> uri(xmlParseURI(text), xmlFreeURI);
  if (!uri) {
    refuse(std::string("a document URI that cannot be parsed: \"") + (text ? text : "") + "\"");
    return nullptr;
  }
  bool local = uri->scheme == nullptr || strcmp(uri->scheme, "file") == 0;
  if (!local || (uri->server != nullptr && *uri->server != '\0')) {
    refuseNetwork(nullptr, nullptr, text);
    return nullptr;
  }
  if (!insideDirectory(uri->path)) {
    checkReadFile(nullptr, nullptr, uri->path);
    return nullptr;
  }
  std::string content;
  if (readWhole(uri->path, &content) != 0) return nullptr;
  return parseSafely(content.data(), content.size(), text, dict);
}

void initEngine() {
  xmlInitParser();
  xsltInit();
  gPrefs = xsltNewSecurityPrefs();
  if (gPrefs != nullptr) {
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_FILE, checkReadFile);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_FILE, refuseWrite);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_CREATE_DIRECTORY, refuseWrite);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_NETWORK, refuseNetwork);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_NETWORK, refuseNetwork);
    // The default preferences guard the loading of included and imported sheets.
    xsltSetDefaultSecurityPrefs(gPrefs);
  }
  xsltSetLoaderFunc(loadDocument);
  xsltSetGenericErrorFunc(nullptr, onGenericError);
}

// Routes this thread's libxml2 messages to the call for its duration.
class ErrorRouting {
 public:
  ErrorRouting()
      : structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, onStructuredError);
    xmlSetGenericErrorFunc(nullptr, onGenericError);
  }
  ~ErrorRouting() {
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
    xmlSetGenericErrorFunc(genericContext_, generic_);
  }
  ErrorRouting(const ErrorRouting&) = delete;
  ErrorRouting& operator=(const ErrorRouting&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
  xmlGenericErrorFunc generic_;
  void* genericContext_;
};

class StateScope {
 public:
  explicit StateScope(CallState* state) : previous_(tState) { tState = state; }
  ~StateScope() { tState = previous_; }
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  CallState* previous_;
};

struct XmlFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  void operator()(xsltStylesheet* s) const { xsltFreeStylesheet(s); }
  void operator()(xsltTransformContext* t) const { xsltFreeTransformContext(t); }
};

// A sheet name relative to the directory, without ".." steps.
bool acceptableName(const char* name) {
  if (name == nullptr || *name == '\0' || *name == '/') return false;
  const char* p = name;
  while (*p != '\0') {
    const char* end = strchr(p, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (end == nullptr) break;
    p = end + 1;
  }
  return true;
}

int transform(const char* directory, const char* text, size_t length, const char* stylesheet,
              CallState* state, std::string* output) {
  if (!acceptableName(stylesheet)) {
    refuse(std::string("style sheet name \"") + (stylesheet ? stylesheet : "") +
           "\" is not a name inside the file directory");
    return 6;
  }
  char realDir[PATH_MAX];
  if (directory == nullptr || *directory == '\0' || realpath(directory, realDir) == nullptr) {
    state->failure = "no file directory";
    return 5;
  }
  state->directory = realDir;
  if (state->directory.size() > 1 && state->directory.back() == '/') state->directory.pop_back();
  std::string path = state->directory + "/" + stylesheet;
  char realSheet[PATH_MAX];
  if (realpath(path.c_str(), realSheet) == nullptr) {
    state->failure = "\"" + path + "\" not found";
    return 5;
  }
  if (!insideDirectory(realSheet)) {
    refuse(std::string("style sheet \"") + stylesheet + "\" leads out of the file directory");
    return 6;
  }
  std::string sheetText;
  int rc = readWhole(realSheet, &sheetText);
  if (rc != 0) {
    state->failure = std::string("\"") + realSheet + "\" cannot be read";
    return rc;
  }

  xmlDocPtr sheetDoc = parseSafely(sheetText.data(), sheetText.size(), realSheet, nullptr);
  if (sheetDoc == nullptr) return 6;
  std::unique_ptr<xsltStylesheet, XmlFree> style(xsltParseStylesheetDoc(sheetDoc));
  if (!style) {
    xmlFreeDoc(sheetDoc);  // a sheet that failed to compile leaves its document to the caller
    return state->refusal.empty() ? 6 : 8;
  }
  // The input's base lies inside the directory, so document() of its nodes resolves there.
  std::string inputUrl = state->directory + "/output.xml";
  std::unique_ptr<xmlDoc, XmlFree> input(
      parseSafely(text, length, inputUrl.c_str(), nullptr));
  if (!input) return 6;
  std::unique_ptr<xsltTransformContext, XmlFree> context(
      xsltNewTransformContext(style.get(), input.get()));
  if (!context) return 7;
  if (gPrefs == nullptr || xsltSetCtxtSecurityPrefs(gPrefs, context.get()) != 0) return 7;
  xsltSetTransformErrorFunc(context.get(), nullptr, onGenericError);
  xsltSetCtxtParseOptions(context.get(), kParseOptions);

  std::unique_ptr<xmlDoc, XmlFree> result(
      xsltApplyStylesheetUser(style.get(), input.get(), nullptr, nullptr, nullptr, context.get()));
  if (!result || context->state != XSLT_STATE_OK || !state->refusal.empty()) return 8;
  xmlChar* buffer = nullptr;
  int size = 0;
  if (xsltSaveResultToString(&buffer, &size, result.get(), style.get()) != 0) return 7;
  try {
    if (buffer != nullptr && size > 0) output->assign(reinterpret_cast<char*>(buffer), size);
  } catch (const std::bad_alloc&) {
    xmlFree(buffer);
    return 7;
  }
  xmlFree(buffer);
  return 0;
}

}  // namespace

int OrvaneXslt_Init() {
  static std::once_flag once;
  std::call_once(once, initEngine);
  return 0;
}

int OrvaneXslt_Transform(const char* directory, const char* text, size_t length,
                         const char* stylesheet, char** result, unsigned int* resultLength) {
  Trace_Scope scope(&gTrace, "OrvaneXslt_Transform");
  if (result != nullptr) *result = nullptr;
  if (resultLength != nullptr) *resultLength = 0;
  if (text == nullptr || stylesheet == nullptr || result == nullptr || resultLength == nullptr) {
    return scope.rc = 6;
  }
  OrvaneXslt_Init();
  CallState state;
  std::string output;
  int rc;
  {
    StateScope stateScope(&state);
    ErrorRouting routing;
    rc = transform(directory, text, length, stylesheet, &state, &output);
  }
  if (rc != 0) {
    Trace_Printf(&gTrace, TRACE_ERROR, "Transform with \"%s\" failed (%d)%s%s%s%s%s%s",
                 stylesheet, rc, state.failure.empty() ? "" : ": ", state.failure.c_str(),
                 state.refusal.empty() ? "" : ": ", state.refusal.c_str(),
                 state.messages.empty() ? "" : "; engine: ", state.messages.c_str());
    return scope.rc = rc;
  }
  char* out = static_cast<char*>(malloc(output.size() + 1));
  if (out == nullptr) return scope.rc = 7;
  memcpy(out, output.data(), output.size());
  out[output.size()] = '\0';
  *result = out;
  *resultLength = static_cast<unsigned int>(output.size());
  Trace_Printf(&gTrace, TRACE_DETAIL, "Transform with \"%s\": %u bytes", stylesheet,
               *resultLength);
  return scope.rc = 0;
}
