// The choice of a hub's backend by its broker address: a postgresql:// URI goes to the
// PostgreSQL backend, which lives in a library of its own (liborvane_pgsql.so, beside this one)
// loaded with the first such hub; anything else is a database file for SQLite. Also the masking
// of a URI's password for messages.
#include <dlfcn.h>

#include <mutex>

#include "platform/sql/sqlbackend.h"
#include "platform/sql/sqlengine.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("sqlclient");

namespace hubsql {

namespace {

const char kPostgresLibrary[] = "liborvane_pgsql.so";

typedef int (*PgOpenFn)(const std::string* uri, bool create, int lockTimeoutMs, BackendPtr* out);

struct PgLibrary {
  PgOpenFn open = nullptr;
  std::string error;  // why it could not be loaded
};

// The library's path: beside the platform library that holds this code.
std::string LibraryPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OpenBackend), &info) != 0 && info.dli_fname != nullptr) {
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    if (slash != std::string::npos) return self.substr(0, slash + 1) + kPostgresLibrary;
  }
  return kPostgresLibrary;
}

// Loaded once and kept for the life of the process (its connections may live as long).
const PgLibrary& Library() {
  static PgLibrary library;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path = LibraryPath();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      library.error = why ? why : path;
      return;
    }
    library.open = reinterpret_cast<PgOpenFn>(dlsym(handle, "OrvanePg_Open"));
    if (!library.open) library.error = path + " lacks its entry point";
    else Trace_Printf(&traceAnchor, TRACE_STATE, "PostgreSQL backend loaded from %s", path.c_str());
  });
  return library;
}

}  // namespace

bool IsPostgresAddress(const std::string& address) {
  return address.compare(0, 13, "postgresql://") == 0 || address.compare(0, 11, "postgres://") == 0;
}

std::string ShownAddress(const std::string& address) {
  if (!IsPostgresAddress(address)) return address;
  std::string shown = address;
  // postgresql://user:password@host...
  size_t start = shown.find("://") + 3;
  size_t at = shown.find('@', start);
  size_t slash = shown.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    size_t colon = shown.find(':', start);
    if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "xxxxxxxx");
  }
  // ...?password=...
  for (size_t p = shown.find("password="); p != std::string::npos; p = shown.find("password=", p + 1)) {
    size_t v = p + 9;
    size_t end = shown.find('&', v);
    shown.replace(v, (end == std::string::npos ? shown.size() : end) - v, "xxxxxxxx");
  }
  return shown;
}

int OpenPostgresBackend(const std::string& uri, bool create, int lockTimeoutMs, BackendPtr* out) {
  const PgLibrary& library = Library();
  if (!library.open)
    return Fail(SQL_COMM_CANNOT_OPEN, "hub database %s cannot be opened: the PostgreSQL backend (%s) "
                "cannot be loaded: %s", ShownAddress(uri).c_str(), kPostgresLibrary, library.error.c_str());
  return library.open(&uri, create, lockTimeoutMs, out);
}

int OpenBackend(const std::string& address, bool create, int busyTimeoutMs, BackendPtr* out) {
  if (IsPostgresAddress(address)) return OpenPostgresBackend(address, create, busyTimeoutMs, out);
  return OpenSqliteBackend(address, create, busyTimeoutMs, out);
}

}  // namespace hubsql
