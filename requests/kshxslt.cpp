// kshxslt: WSQL_XSLT, the XSLT hook of the meta requests. The engine (libxslt, in
// liborvane_xslt.so beside the module) is loaded on the first use, so that processes that
// never transform do not map libxml2 and its dependencies. Without the engine library a
// transform answers 10, as a hook without an engine does.
#include "requests/kshxslt.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "hub/kshanchor.h"
#include "platform/trace/trace.h"
#include "requests/xslt/kshxsltlib.h"

namespace {

Trace_Anchor gTrace = TRACE_ANCHOR("kshxslt");

const char kEngineLibrary[] = "liborvane_xslt.so";

struct Engine {
  OrvaneXslt_InitFn init = nullptr;
  OrvaneXslt_TransformFn transform = nullptr;
};
Engine gEngine;  // set once under the once flag below, read only afterwards

// The engine library's path: beside the module that holds this code.
std::string enginePath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&WSQL_XSLT::initOnce), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    if (slash != std::string::npos) return self.substr(0, slash + 1) + kEngineLibrary;
  }
  return kEngineLibrary;
}

void loadEngine() {
  std::string path = enginePath();
  // Kept loaded for the life of the process: the engine's settings are process-wide.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    Trace_Printf(&gTrace, TRACE_ERROR, "No XSLT engine: %s", why != nullptr ? why : path.c_str());
    return;
  }
  Engine e;
  e.init = reinterpret_cast<OrvaneXslt_InitFn>(dlsym(handle, "OrvaneXslt_Init"));
  e.transform = reinterpret_cast<OrvaneXslt_TransformFn>(dlsym(handle, "OrvaneXslt_Transform"));
  if (e.init == nullptr || e.transform == nullptr) {
    Trace_Printf(&gTrace, TRACE_ERROR, "No XSLT engine: \"%s\" lacks its entry points",
                 path.c_str());
    return;
  }
  e.init();
  gEngine = e;
  Trace_Printf(&gTrace, TRACE_STATE, "XSLT engine loaded from \"%s\"", path.c_str());
}

}  // namespace

int WSQL_XSLT::initOnce() {
  static std::once_flag once;
  std::call_once(once, loadEngine);
  return 0;
}

int WSQL_XSLT::transformObject(char* text, int length, char* stylesheet, char** result,
                               unsigned int* resultLength) {
  if (result != nullptr) *result = nullptr;
  if (resultLength != nullptr) *resultLength = 0;
  if (text == nullptr || length < 0 || stylesheet == nullptr || result == nullptr ||
      resultLength == nullptr) {
    return 6;
  }
  initOnce();
  if (gEngine.transform == nullptr) return 10;
  return gEngine.transform(WSQL_GetFileDirectory(), text, static_cast<size_t>(length), stylesheet,
                           result, resultLength);
}
