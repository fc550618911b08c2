// kshexidx: the list of exported files (".exported" in the file directory) and the rules an
// export's target must pass. The list is read again when its file changed (another process,
// or an edit by hand) and rewritten whole through a temporary name, so a reader never sees
// half a list. The settings KSH_EXPORT_OVERWRITE, KSH_EXPORT_MAX_MB and KSH_EXPORT_MAX_TOTAL_MB
// are read here.
#include "hub/kshexidx.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "core/kshutil.h"
#include "hub/kshanchor.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshexidx");

namespace {

constexpr long kDefaultMaxMB = 64;
constexpr long kDefaultMaxTotalMB = 1024;
const char kListName[] = ".exported";

struct Index {
  std::mutex mutex;
  // Guarded by mutex: the list as last read, and the file it was read from.
  std::map<std::string, uint64_t> files;
  std::string path;
  struct timespec modified = {0, 0};
  off_t size = -1;
};

Index& index() {
  static Index* i = new Index;  // used until the process ends
  return *i;
}

std::string listPath() {
  const char* dir = WSQL_GetFileDirectory();
  std::string path = dir != nullptr ? dir : ".";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kListName;
}

// Reads the list again when its file is not the one read last. Called with the mutex held.
void refresh(Index& x) {
  std::string path = listPath();
  struct stat st;
  bool there = stat(path.c_str(), &st) == 0;
  if (path == x.path && there && st.st_size == x.size && st.st_mtim.tv_sec == x.modified.tv_sec &&
      st.st_mtim.tv_nsec == x.modified.tv_nsec) {
    return;
  }
  if (path == x.path && !there && x.size == -1) return;
  x.files.clear();
  x.path = path;
  x.size = there ? st.st_size : -1;
  x.modified = there ? st.st_mtim : timespec{0, 0};
  if (!there) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.rfind('\t');
    if (tab == std::string::npos || tab == 0) continue;
    x.files[line.substr(0, tab)] = strtoull(line.c_str() + tab + 1, nullptr, 10);
  }
}

uint64_t megabytes(const char* setting, long fallback) {
  long mb = Base_GetEnvRange(setting, fallback, 1, 1l << 30);
  return static_cast<uint64_t>(mb) << 20;
}

// Whether KSH_EXPORT_OVERWRITE (names separated by commas or blanks) names `name`.
bool overwriteAllowed(const std::string& name) {
  return WSQL_AnyListItem(Base_GetEnv("KSH_EXPORT_OVERWRITE", ""), [&](const char* p, size_t n) {
    return name.compare(0, std::string::npos, p, n) == 0;
  });
}

bool existsInDirectory(const std::string& name) {
  const char* dir = WSQL_GetFileDirectory();
  std::string path = std::string(dir != nullptr ? dir : ".") + "/" + name;
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The name rule alone, with the list fresh. Called with the mutex held.
const char* nameRefusal(Index& x, const std::string& name) {
  if (x.files.count(name) != 0 || !existsInDirectory(name) || overwriteAllowed(name)) {
    return nullptr;
  }
  return "Export filename refused: the file is one of the gateway's own (KSH_EXPORT_OVERWRITE "
         "names those an export may replace).";
}

}  // namespace

const char* WSQL_ExportNameRefusal(const char* name) {
  if (name == nullptr) return "Export filename refused: no name.";
  Index& x = index();
  std::lock_guard<std::mutex> guard(x.mutex);
  refresh(x);
  return nameRefusal(x, name);
}

const char* WSQL_ExportRefusal(const char* name, uint64_t bytes) {
  if (name == nullptr) return "Export filename refused: no name.";
  Index& x = index();
  std::lock_guard<std::mutex> guard(x.mutex);
  refresh(x);
  if (bytes > megabytes("KSH_EXPORT_MAX_MB", kDefaultMaxMB)) {
    return "Export too large: one exported file holds at most KSH_EXPORT_MAX_MB megabytes.";
  }
  uint64_t total = bytes;
  for (const auto& f : x.files) {
    if (f.first != name) total += f.second;
  }
  if (total > megabytes("KSH_EXPORT_MAX_TOTAL_MB", kDefaultMaxTotalMB)) {
    return "Export too large: the exported files hold at most KSH_EXPORT_MAX_TOTAL_MB megabytes "
           "in all; remove some first.";
  }
  return nullptr;
}

int WSQL_ExportRecorded(const char* name, uint64_t bytes) {
  if (name == nullptr) return 0;
  Index& x = index();
  std::lock_guard<std::mutex> guard(x.mutex);
  refresh(x);
  x.files[name] = bytes;
  // Files removed since (by hand) leave the list, so they count no more.
  for (auto it = x.files.begin(); it != x.files.end();) {
    it = existsInDirectory(it->first) ? std::next(it) : x.files.erase(it);
  }
  std::ostringstream text;
  for (const auto& f : x.files) text << f.first << '\t' << f.second << '\n';
  std::string temporary = x.path + ".new";
  FILE* out = fopen(temporary.c_str(), "w");
  std::string body = text.str();
  bool written = out != nullptr && fwrite(body.data(), 1, body.size(), out) == body.size();
  if (out != nullptr && fclose(out) != 0) written = false;
  if (!written || rename(temporary.c_str(), x.path.c_str()) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The list of exported files %s could not be written",
                 x.path.c_str());
    unlink(temporary.c_str());
    return 8;
  }
  x.size = -2;  // read again next time (its time stamp changed)
  return 0;
}

bool WSQL_IsExportedFile(const char* name) {
  if (name == nullptr) return false;
  Index& x = index();
  std::lock_guard<std::mutex> guard(x.mutex);
  refresh(x);
  return x.files.count(name) != 0;
}
