// kshfile: serving the file directory over the exchange and the file wrapper of the export
// request. The file server holds the file directory open and opens each name beneath it
// (openat2 with RESOLVE_BENEATH, or a walk of its own where the kernel lacks it), so that no
// name resolves outside it, without resolving the directory's own path for every file; files
// are sent from the descriptor. The export wrapper resolves every name with realpath, which
// must land inside the real file directory before a byte is read or written, and replaces a
// file by writing a temporary one beside it and renaming it over the file once whole. A service
// description (.wsdl) is sent with the address the client reached. The settings
// KSH_DEFAULTFILE, KSH_HUB_FILE and KSH_PUBLIC_URL are read here.
#include "hub/kshfile.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/kshstatus.h"
#include "hub/kshanchor.h"
#include "hub/kshexidx.h"
#include "hub/kshhub.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"

static Trace_Anchor traceAnchor = TRACE_ANCHOR("kshfile");

namespace {

struct FileSettings {
  const char* defaultFile;  // served when the path does not name the service
  const char* hubFile;      // the hub list file, reachable as kshxhubs.xml
  const char* publicUrl;    // the gateway's address as its clients know it; "" when unset
};

FileSettings fileSettings() {
  return {Base_GetEnv("KSH_DEFAULTFILE", "/kshhsoap.htm"),
          Base_GetEnv("KSH_HUB_FILE", "kshxhubs.xml"), Base_GetEnv("KSH_PUBLIC_URL", "")};
}

// The namespace the gateway's service description is written with; the served copy carries
// the gateway's own (KSH_SOAP_NAMESPACE) in its place.
const char kDescribedNamespace[] = "urn:orvane:listsit";
// A service description larger than this is served as it is, without its address rewritten.
constexpr off_t kMaxDescriptionBytes = 4 << 20;

struct MimeEntry {
  const char* extension;
  HttpMediaType media;
};

// Searched in order; the extension is compared over its exact length.
const MimeEntry WSQL_mime_map[] = {
    {"htm", HTTP_MEDIA_HTML}, {"html", HTTP_MEDIA_HTML}, {"txt", HTTP_MEDIA_TEXT},
    {"kpl", HTTP_MEDIA_TEXT}, {"xml", HTTP_MEDIA_XML},   {"xsl", HTTP_MEDIA_XML},
    {"xul", HTTP_MEDIA_XML},  {"wsdl", HTTP_MEDIA_XML},  {"css", HTTP_MEDIA_STYLESHEET},
    {"pdf", HTTP_MEDIA_PDF},  {"js", HTTP_MEDIA_JAVASCRIPT}, {"svg", HTTP_MEDIA_SVG},
    {nullptr, HTTP_MEDIA_OTHER}};

// The real (resolved) file directory, or "" when there is none or it cannot be resolved. It
// is resolved once per directory setting, not for every file served; each file's own name is
// still resolved in full and must land inside it.
std::string realFileDirectory() {
  const char* dir = WSQL_GetFileDirectory();
  if (dir == nullptr || dir[0] == '\0') return std::string();
  static std::mutex mutex;
  static std::string given, resolved;  // the setting last resolved, and its real path
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!resolved.empty() && given == dir) return resolved;
  }
  char real[PATH_MAX];
  if (realpath(dir, real) == nullptr) return std::string();
  std::lock_guard<std::mutex> guard(mutex);
  given = dir;
  resolved = real;
  return resolved;
}

// True when the resolved path `real` lies inside the resolved directory `dir` (or is it,
// when allowSame).
bool inside(const std::string& dir, const char* real, bool allowSame) {
  if (dir.empty()) return false;
  if (dir == "/") return real[0] == '/' && (allowSame || real[1] != '\0');
  size_t n = dir.size();
  if (strncmp(real, dir.c_str(), n) != 0) return false;
  return real[n] == '/' || (allowSame && real[n] == '\0');
}

// Opens an existing regular file for reading, only when it resolves inside the file
// directory. Returns the descriptor, or -1 (errno tells why when the file is missing).
int openInside(const char* path) {
  std::string dir = realFileDirectory();
  char real[PATH_MAX];
  if (dir.empty() || realpath(path, real) == nullptr) return -1;
  if (!inside(dir, real, false)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Refused %s: it resolves outside the file directory",
                 path);
    errno = EACCES;
    return -1;
  }
  int fd = ::open(real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// The file directory held open for the file server: opened once for each value of the
// setting, and kept while a request still uses it after the setting changed.
struct HeldFolder {
  std::string given;  // the setting it was opened for
  int fd = -1;        // O_PATH descriptor of the folder
  ~HeldFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// The held file directory, opened now when the setting changed since; null when there is no
// file directory or it cannot be opened (tried again on the next call).
std::shared_ptr<const HeldFolder> heldFolder() {
  const char* dir = WSQL_GetFileDirectory();
  if (dir == nullptr || dir[0] == '\0') return nullptr;
  static std::mutex mutex;
  static std::shared_ptr<const HeldFolder> held;
  std::lock_guard<std::mutex> guard(mutex);
  if (held != nullptr && held->given == dir) return held;
  std::shared_ptr<HeldFolder> opened = std::make_shared<HeldFolder>();
  opened->given = dir;
  opened->fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened->fd < 0) return nullptr;
  held = opened;
  return held;
}

// Steps a name is made of, in order; "" and "." steps dropped. `directory` tells whether the
// name ends with a slash (its last step must then be a folder).
void splitSteps(const char* name, std::deque<std::string>* steps, bool* directory) {
  std::deque<std::string> parts;
  const char* p = name;
  while (*p != '\0') {
    const char* end = strchr(p, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (n != 0 && !(n == 1 && p[0] == '.')) parts.emplace_back(p, n);
    if (end == nullptr) break;
    p = end + 1;
  }
  size_t length = strlen(name);
  *directory = length != 0 && name[length - 1] == '/';
  steps->insert(steps->begin(), parts.begin(), parts.end());
}

constexpr int kMaxLinks = 40;  // as the kernel allows in one resolution
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// WSQL_BENEATH_WALK: each step opened from the folder of the step before, never following a
// link (O_NOFOLLOW) nor asking the kernel for ".."; links are read and their steps taken in
// place of theirs, ".." goes back to the folder the walk came from.
int walkBeneath(int folder, const char* name) {
  std::deque<std::string> steps;
  bool wantDirectory = false;
  splitSteps(name, &steps, &wantDirectory);
  std::vector<int> walked;  // descriptors of the folders below `folder`, in order
  auto current = [&] { return walked.empty() ? folder : walked.back(); };
  auto finish = [&](int fd) {
    int error = errno;
    for (int w : walked) ::close(w);
    errno = error;
    return fd;
  };
  auto fail = [&](int error) {
    errno = error;
    return finish(-1);
  };
  // The last step, opened for reading from the folder the walk is in; O_NOFOLLOW: a link put
  // there meanwhile is refused, not followed.
  auto openLast = [&](const char* step) {
    int flags = kOpenFlags | O_NOFOLLOW | (wantDirectory ? O_DIRECTORY : 0);
    return finish(openat(current(), step, flags));
  };
  if (steps.empty()) return fail(ENOENT);
  int links = 0;
  while (!steps.empty()) {
    std::string step = steps.front();
    steps.pop_front();
    if (step == "..") {
      if (walked.empty()) return fail(EXDEV);  // above the folder
      ::close(walked.back());
      walked.pop_back();
      if (steps.empty()) return openLast(".");
      continue;
    }
    int fd = openat(current(), step.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int error = errno;
      ::close(fd);
      return fail(error);
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
      int error = errno;
      ::close(fd);
      if (n < 0) return fail(error);
      if (n == static_cast<ssize_t>(sizeof target - 1)) return fail(ENAMETOOLONG);  // cut short
      if (++links > kMaxLinks) return fail(ELOOP);
      target[n] = '\0';
      if (target[0] == '/') return fail(EXDEV);  // an absolute link leaves the folder
      bool last = steps.empty();
      bool linkDirectory = false;
      splitSteps(target, &steps, &linkDirectory);
      if (last && linkDirectory) wantDirectory = true;
      if (steps.empty()) return openLast(".");  // a link to the folder it is in
      continue;
    }
    if (steps.empty()) {
      ::close(fd);
      return openLast(step.c_str());
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fail(ENOTDIR);
    }
    walked.push_back(fd);
  }
  return fail(ENOENT);  // not reached: the loop returns at the last step
}

// WSQL_BENEATH_KERNEL: openat2, which resolves the name, links included, beneath the folder.
// -1 with ENOSYS when the kernel (or a filter on its calls) does not offer it.
int kernelBeneath(int folder, const char* name) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; attempt++) {
    long fd = syscall(SYS_openat2, folder, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with a ".." step; the kernel asks for another try.
    if (errno != EAGAIN || attempt == 8) return -1;
  }
}

// Whether the kernel resolves beneath a folder, found out once.
bool kernelResolves(int folder) {
  static std::atomic<int> known{-1};
  int k = known.load();
  if (k < 0) {
    int fd = kernelBeneath(folder, ".");
    // Without the call: ENOSYS, or EPERM from a filter that refuses calls it does not know.
    k = fd >= 0 || (errno != ENOSYS && errno != EPERM) ? 1 : 0;
    if (fd >= 0) ::close(fd);
    known.store(k);
    if (k == 0) {
      Trace_Printf(&traceAnchor, TRACE_STATE,
                   "openat2 is not available: files are opened one step at a time");
    }
  }
  return k == 1;
}

// Creates or truncates a file for writing, only when its folder resolves inside the file
// directory (or is it) and the name itself is not a symbolic link.
// The real path a file to create at `path` gets (its folder resolved, which must be the real
// file directory or below it; the last component is kept as it is); "" with errno set when
// it may not be created.
std::string createTarget(const char* path) {
  std::string dir = realFileDirectory();
  if (dir.empty()) return std::string();
  std::string p(path);
  size_t slash = p.rfind('/');
  std::string folder = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EINVAL;
    return std::string();
  }
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) == nullptr) return std::string();
  if (!inside(dir, real, true)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Refused %s: it lies outside the file directory",
                 path);
    errno = EACCES;
    return std::string();
  }
  return std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + base;
}

int createInside(const char* path) {
  std::string target = createTarget(path);
  if (target.empty()) return -1;
  return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Creates a new temporary file beside the file `target` (a real path from createTarget) and
// names it in *temp: a dot name that no export and no page may be (exports refuse names
// starting with "."), unique to the process and the moment.
int createBeside(const std::string& target, std::string* temp) {
  static std::atomic<unsigned long> counter{0};
  size_t slash = target.rfind('/');
  for (int attempt = 0; attempt < 8; attempt++) {
    *temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + "." +
            std::to_string(getpid()) + "." + std::to_string(++counter) + ".part";
    int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Flushes a folder's entries (a rename in it) to the disk; failures are only traced.
void syncFolder(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string folder = slash == 0 ? "/" : file.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0)
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The folder %s cannot be flushed: %s", folder.c_str(),
                 strerror(errno));
  if (fd >= 0) ::close(fd);
}

// Last-Modified text of a moment, in UTC, without regard to the locale.
std::string httpDate(time_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
           tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return text;
}

void sendNotFound(WSQL_HttpServer* server, const std::string& name) {
  server->parseQueryString();
  const char* xsl = server->getQueryValue("xsl");
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  if (buffer != nullptr) buffer->clear();
  HttpStatus status = WSQL_ErrorAnswerStatus(HTTP_STATUS_NOT_FOUND);
  if (xsl == nullptr) {
    server->writeHeaders(status, HTTP_MEDIA_HTML, 0, 0, nullptr);
    server->append("<HTML><HEAD><TITLE>File ");
    server->appendText(name.c_str());
    server->append(" not found</TITLE></HEAD><BODY><H3>File <EM>");
    server->appendText(name.c_str());
    server->append("</EM> not found</H3> </BODY></HTML>");
  } else {
    // The XML form has its own head: writeXMLHeader would answer 200.
    static const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    server->writeHeaders(status, HTTP_MEDIA_XML, 0, 0, nullptr);
    server->append(kDeclaration);
    server->append("<?xml-stylesheet type=\"text/xsl\" href=\"");
    server->appendText(xsl);
    server->append("\" ?>\n<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>");
  }
  server->writeClientBuffer();
}

// Sends the open file through the exchange's response buffer, a buffer's worth at a time.
void sendContent(WSQL_HttpServer* server, int fd, const std::string& name) {
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  std::vector<char> local;
  if (buffer != nullptr) buffer->clear();
  uint64_t size = buffer != nullptr ? buffer->getMaxLength() : 0;
  char* area = nullptr;
  if (size != 0) area = buffer->reserve(size, nullptr);
  if (area == nullptr) {
    size = 10239;
    local.resize(size);
    area = local.data();
  }
  for (;;) {
    size_t got = 0;
    while (got < size) {  // fill the area completely unless the file ends
      ssize_t n = ::read(fd, area + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += (size_t)n;
    }
    if (got == size) {
      unsigned long length = got;
      server->writeClient(area, &length);
      Trace_Printf(&traceAnchor, TRACE_DETAIL, "file: %s Sent %lu bytes", name.c_str(), length);
      continue;
    }
    if (got != 0) {
      unsigned long length = got;
      server->writeClient(area, &length);
    }
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "finished file: %s Sent %zu bytes", name.c_str(),
                 got);
    break;
  }
  if (buffer != nullptr) buffer->clear();
}

// True for a Host header that is a plain host[:port]: a name of letters, digits, '-' and '.',
// an IPv4 address, or a bracketed IPv6 address, then at most a port of digits. Anything else
// (a path, blanks, markup) is not taken into a served address.
bool plainAuthority(const char* host) {
  if (host == nullptr) return false;
  size_t n = strlen(host);
  if (n == 0 || n > 255) return false;
  size_t i = 0;
  if (host[0] == '[') {
    for (i = 1; i < n && host[i] != ']'; i++) {
      if (!isxdigit((unsigned char)host[i]) && host[i] != ':' && host[i] != '.') return false;
    }
    if (i == n || i == 1) return false;
    i++;
  } else {
    for (; i < n && host[i] != ':'; i++) {
      if (!isalnum((unsigned char)host[i]) && host[i] != '-' && host[i] != '.') return false;
    }
    if (i == 0) return false;
  }
  if (i == n) return true;
  if (host[i] != ':' || n - i - 1 == 0 || n - i - 1 > 5) return false;
  for (i++; i < n; i++) {
    if (!isdigit((unsigned char)host[i])) return false;
  }
  return true;
}

// The address of the hub's SOAP endpoint as the client reached it: KSH_PUBLIC_URL when set,
// else the listener's scheme (https:// when it speaks HTTPS, else http://) and the request's
// Host header when it is a plain host[:port], else the listener's own address; then the
// service path.
std::string endpointUrl(WSQL_HttpServer* server, WSQL_Hub* hub, const FileSettings& settings) {
  std::string base;
  if (settings.publicUrl[0] != '\0') {
    base = settings.publicUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
  } else {
    const char* host = server->getHeaderField("Host");
    char listener[128] = "";
    if (!plainAuthority(host)) {
      host = Http_ListenerAuthority(listener, sizeof listener) == 0 ? listener : "127.0.0.1";
    }
    base = std::string(Http_ListenerSecure() ? "https://" : "http://") + host;
  }
  return base + "/" + (hub != nullptr ? hub->getServiceName() : "") + "/";
}

// The service description as the client is to read it: every soap:address names the
// endpoint the client reached, and the gateway's namespace stands in for the one it is
// written with. False when the file cannot be read whole.
bool describeService(int fd, off_t size, const std::string& endpoint, std::string* text) {
  text->resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < text->size()) {
    ssize_t n = ::read(fd, &(*text)[got], text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  std::string location;
  WSQL_AppendXmlEscaped(location, endpoint.c_str());
  for (size_t at = text->find("<soap:address"); at != std::string::npos;
       at = text->find("<soap:address", at + 1)) {
    size_t end = text->find('>', at);
    size_t attr = text->find("location=\"", at);
    if (end == std::string::npos || attr == std::string::npos || attr > end) continue;
    size_t value = attr + 10;
    size_t close = text->find('"', value);
    if (close == std::string::npos || close > end) continue;
    text->replace(value, close - value, location);
  }
  const char* ns = WSQL_SoapNamespace();
  if (strcmp(ns, kDescribedNamespace) != 0) {
    std::string quoted = std::string("\"") + kDescribedNamespace + "\"";
    std::string replacement = "\"";
    WSQL_AppendXmlEscaped(replacement, ns);
    replacement += "\"";
    for (size_t at = text->find(quoted); at != std::string::npos;
         at = text->find(quoted, at + replacement.size())) {
      text->replace(at, quoted.size(), replacement);
    }
  }
  return true;
}

// A path that is the service's name without its slash ("/soap"): the pages there are written
// for the service's folder, so the client is sent to it.
void redirectToFolder(WSQL_HttpServer* server) {
  std::string location = std::string(server->getPathInfo()) + "/";
  const char* query = server->getQueryString();
  if (query != nullptr && *query != '\0') location += std::string("?") + query;
  HttpSendHeader header = {HTTP_HEADER_LOCATION, (uint32_t)location.size(), location.c_str()};
  server->writeHeaders(HTTP_STATUS_MOVED, HTTP_MEDIA_HTML, 0, 1, &header);
  server->append("<HTML><HEAD><TITLE>Moved</TITLE></HEAD><BODY><A HREF=\"");
  server->appendText(location.c_str());
  server->append("\">");
  server->appendText(location.c_str());
  server->append("</A></BODY></HTML>");
  server->writeClientBuffer();
}

int serve(WSQL_HttpServer* server, WSQL_Hub* hub) {
  const FileSettings settings = fileSettings();
  std::string p = server->getPathInfo() ? server->getPathInfo() : "";
  for (char& c : p) c = (char)tolower((unsigned char)c);

  std::string rest;
  const char* service = hub != nullptr ? hub->getServiceName() : "";
  size_t at = service[0] != '\0' ? p.find(service) : std::string::npos;
  size_t slash = at != std::string::npos ? p.find('/', at) : std::string::npos;
  if (hub != nullptr && at == 1 && slash == std::string::npos && p.size() == 1 + strlen(service)) {
    redirectToFolder(server);
    return KSH_OK;
  }
  rest = slash != std::string::npos ? p.substr(slash) : std::string(settings.defaultFile);

  std::string name = !rest.empty() && rest[0] == '/' ? rest.substr(1) : rest;
  if (name == "kshxhubs.xml") name = settings.hubFile;
  if ((!name.empty() && name[0] == '.') || name.find("..") != std::string::npos) {
    server->returnError(HTTP_STATUS_BAD_REQUEST, "Illegal filename specified", 0);
    return KSH_OK;
  }
  if (name.empty()) name = "default.htm";

  const char* dir = WSQL_GetFileDirectory();
  std::string path = std::string(dir ? dir : "") + "/" + name;
  std::shared_ptr<const HeldFolder> folder = heldFolder();
  int fd = folder != nullptr ? WSQL_OpenBeneath(folder->fd, name.c_str()) : -1;
  struct stat st;
  bool sized = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0 && (!sized || !S_ISREG(st.st_mode))) {
    ::close(fd);  // a folder, a pipe or a device: not a file to serve
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) {
    if (errno == EXDEV) {
      Trace_Printf(&traceAnchor, TRACE_ERROR,
                   "Refused %s: it resolves outside the file directory", path.c_str());
    }
    Trace_Printf(&traceAnchor, TRACE_STATE, "No such file: %s", path.c_str());
    sendNotFound(server, name);
    return KSH_OK;
  }
  // Opened without blocking (a pipe would hold the thread); a file is read blocking again.
  fcntl(fd, F_SETFL, 0);

  unsigned length = 0;
  std::string modified;
  // A browser takes every file as the type it is served as, never guessing another; a file an
  // export wrote (client data) is a sandbox of its own, so that it can never run script in
  // the gateway's origin.
  static const char kNoSniff[] = "nosniff";
  static const char kSandbox[] = "sandbox";
  HttpSendHeader headers[3] = {{HTTP_HEADER_CONTENT_TYPE_OPTIONS, sizeof kNoSniff - 1, kNoSniff}};
  unsigned headerCount = 1;
  if (WSQL_IsExportedFile(name.c_str())) {
    headers[headerCount++] = {HTTP_HEADER_SECURITY_POLICY, sizeof kSandbox - 1, kSandbox};
  }
  if (sized) {
    length = st.st_size > (off_t)UINT32_MAX ? 0 : (unsigned)st.st_size;
    modified = httpDate(st.st_mtime);
    if (!modified.empty()) {
      headers[headerCount++] = {HTTP_HEADER_LAST_MODIFIED, (uint32_t)modified.size(),
                                modified.c_str()};
    }
  }
  HttpMediaType media = WSQL_FileServer::determineMediaType(name.c_str());
  size_t dot = name.rfind('.');
  if (sized && dot != std::string::npos && name.compare(dot, std::string::npos, ".wsdl") == 0 &&
      st.st_size <= kMaxDescriptionBytes) {
    std::string text;
    bool read = describeService(fd, st.st_size, endpointUrl(server, hub, settings), &text);
    ::close(fd);
    if (!read) {
      server->returnError(HTTP_STATUS_REQUEST_FAILED, "The service description cannot be read.",
                          0);
      return KSH_OK;
    }
    server->writeHeaders(HTTP_STATUS_NORMAL, media, (unsigned)text.size(), headerCount, headers);
    unsigned long length = text.size();
    server->writeClient(text.data(), &length);
    return KSH_OK;
  }
  Trace_Printf(&traceAnchor, TRACE_STATE, "Serving file: %s, size=%u, media=%d", path.c_str(),
               length, (int)media);
  server->writeHeaders(HTTP_STATUS_NORMAL, media, length, headerCount, headers);
  // On the HTTP layer the body is sent from the descriptor, which the layer then owns;
  // elsewhere (or when the layer refuses it) it is copied through the exchange.
  if (sized && server->sendFile(fd, (uint64_t)st.st_size) == 0) {
    Trace_Printf(&traceAnchor, TRACE_DETAIL, "file: %s sent from its descriptor", name.c_str());
    return KSH_OK;
  }
  sendContent(server, fd, name);
  ::close(fd);
  return KSH_OK;
}

}  // namespace

int WSQL_OpenBeneath(int folder, const char* name, WSQL_BeneathMode mode) {
  if (folder < 0 || name == nullptr) {
    errno = EBADF;
    return -1;
  }
  while (*name == '/') name++;  // always inside the folder
  if (*name == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (mode == WSQL_BENEATH_WALK) return walkBeneath(folder, name);
  if (mode == WSQL_BENEATH_KERNEL) {
    int fd = kernelBeneath(folder, name);
    if (fd < 0) {
      int error = errno;
      if ((error == EPERM || error == ENOSYS) && !kernelResolves(folder)) error = ENOSYS;
      errno = error;
    }
    return fd;
  }
  return kernelResolves(folder) ? kernelBeneath(folder, name) : walkBeneath(folder, name);
}

int WSQL_FileServer::serveFile(WSQL_HttpServer* server, WSQL_Hub* hub) {
  if (server == nullptr) return KSH_OK;
  try {
    return serve(server, hub);
  } catch (const std::bad_alloc&) {
    server->returnError(HTTP_STATUS_REQUEST_FAILED, "Unable to allocate memory for filename.",
                        WSQL_FILE_NO_MEMORY);
    return KSH_OK;
  }
}

HttpMediaType WSQL_FileServer::determineMediaType(const char* name) {
  const char* dot = name ? strchr(name, '.') : nullptr;
  if (dot == nullptr) return HTTP_MEDIA_TEXT;
  const char* ext = dot + 1;
  for (int i = 0; WSQL_mime_map[i].extension != nullptr; i++) {
    const char* e = WSQL_mime_map[i].extension;
    if (strlen(ext) == strlen(e) && Base_Match(ext, e, strlen(e))) return WSQL_mime_map[i].media;
  }
  return HTTP_MEDIA_OTHER;
}

void WSQL_FileServer::convertMVSFilename(const char* qualifier, const char* name, char* out) {
  if (out == nullptr) return;
  size_t n = 0;
  for (const char* p = name ? name : ""; *p != '\0' && *p != '.' && n < 8; p++) {
    out[n++] = (char)toupper((unsigned char)*p);
  }
  out[n++] = '.';
  for (size_t i = 0; qualifier != nullptr && qualifier[i] != '\0' && i < 8; i++) {
    out[n++] = (char)toupper((unsigned char)qualifier[i]);
  }
  out[n] = '\0';
  Trace_Printf(&traceAnchor, TRACE_STATE, "\"%s\" and \"%s\" converted to \"%s\"",
               name ? name : "", qualifier ? qualifier : "", out);
}

// --- WSQL_File ---

WSQL_File::WSQL_File(const char* name, WSQL_File_Open_Mode m)
    : mode(m), bytesWritten(0), fileName(strdup(name ? name : "")), stream(nullptr) {
  Trace_Printf(&traceAnchor, TRACE_STATE, "Filename: \"%s\"", fileName ? fileName : "");
  path[0] = '\0';
}

WSQL_File::~WSQL_File() {
  close();
  free(fileName);
}

int WSQL_File::buildPath() {
  if (path[0] != '\0' || fileName == nullptr) return KSH_OK;
  int n;
  if (strchr(fileName, '/') != nullptr) {
    n = snprintf(path, sizeof path, "%s", fileName);
  } else {
    const char* dir = WSQL_GetFileDirectory();
    if (dir == nullptr) return KSH_OK;
    size_t len = strlen(dir);
    bool slash = len > 0 && dir[len - 1] == '/';
    n = snprintf(path, sizeof path, "%s%s%s", dir, slash ? "" : "/", fileName);
  }
  if (n < 0 || (size_t)n >= sizeof path) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "The path of \"%s\" is longer than %zu characters",
                 fileName, sizeof path - 1);
    path[0] = '\0';
  }
  return KSH_OK;
}

int WSQL_File::open(WSQL_HttpServer* server) {
  bytesWritten = 0;
  if (fileName == nullptr) {
    if (server) server->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  if (mode != WSQL_FILE_READ && mode != WSQL_FILE_WRITE && mode != WSQL_FILE_REPLACE)
    return KSH_BAD_INPUT;
  close();
  buildPath();
  int fd = -1;
  if (path[0] != '\0') {
    if (mode == WSQL_FILE_READ) {
      fd = openInside(path);
    } else if (mode == WSQL_FILE_WRITE) {
      fd = createInside(path);
    } else {
      // The file to replace may not be a symbolic link either (as a written one may not).
      target = createTarget(path);
      struct stat st;
      if (!target.empty() && lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      } else if (!target.empty()) {
        fd = createBeside(target, &temporary);
      }
    }
  }
  if (fd >= 0) {
    stream = fdopen(fd, mode == WSQL_FILE_READ ? "r" : "w");
    if (stream == nullptr) {
      int error = errno;
      ::close(fd);
      if (mode == WSQL_FILE_WRITE) unlink(path);  // created (or emptied) for nothing
      if (mode == WSQL_FILE_REPLACE) discardTemporary();
      errno = error;
    }
  }
  if (stream == nullptr) {
    int error = errno;
    Trace_Printf(&traceAnchor, TRACE_ERROR, "File Export check \"%s\" - %d", fileName, error);
    Trace_Printf(&traceAnchor, TRACE_STATE, "Unable to open \"%s\" - %d", fileName, error);
    if (server) server->setRequestError(true, "Unable to open file.", fileName, 0);
    return KSH_NOT_FOUND;
  }
  return KSH_OK;
}

int WSQL_File::write(const void* data, unsigned int length, WSQL_HttpServer* server) {
  if (stream == nullptr || mode == WSQL_FILE_READ) return KSH_NOT_FOUND;
  if (data == nullptr && length != 0) return KSH_BAD_INPUT;
  size_t n = length ? fwrite(data, 1, length, stream) : 0;
  bytesWritten += (uint32_t)n;
  if (n == length && fflush(stream) == 0) {
    Trace_Printf(&traceAnchor, TRACE_STATE, "%u bytes written to \"%s\"", bytesWritten, fileName);
    return KSH_OK;
  }
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Error writing to \"%s\" - \"%s\"", fileName,
               strerror(errno));
  if (server) server->setRequestError(false, "Error writing to file.", fileName, 0);
  return KSH_FAULT;
}

int WSQL_File::read(void* buffer, unsigned int* length, WSQL_HttpServer*) {
  if (stream == nullptr) return KSH_NOT_FOUND;
  if (buffer == nullptr || length == nullptr) return KSH_BAD_INPUT;
  memset(buffer, 0, *length);
  size_t n = fread(buffer, 1, *length, stream);
  if (n == 0 && *length != 0) {
    if (ferror(stream)) {
      Trace_Printf(&traceAnchor, TRACE_ERROR, "Error reading %s - %d - %s", fileName, errno,
                   strerror(errno));
      return KSH_FAULT;
    }
    return KSH_NOT_FOUND;
  }
  return KSH_OK;
}

int WSQL_File::read(WSQL_ResponseBuffer** out, unsigned int* length, WSQL_HttpServer* server) {
  if (stream == nullptr) return KSH_NOT_FOUND;
  if (out == nullptr || length == nullptr) return KSH_BAD_INPUT;
  int size = getFileSize();
  WSQL_ResponseBuffer* buffer = new (std::nothrow) WSQL_ResponseBuffer((uint64_t)size);
  if (buffer == nullptr || buffer->getBuffer() == nullptr) {
    delete buffer;
    if (server) server->setRequestMemoryError();
    return KSH_NO_ROOM;
  }
  for (;;) {
    uint64_t room = 0;
    char* area = buffer->reserve(4096, &room);
    if (area == nullptr) {
      delete buffer;
      if (server) server->setRequestMemoryError();
      return KSH_NO_ROOM;
    }
    size_t n = fread(area, 1, (size_t)room, stream);
    buffer->commit(n);
    if (n == 0) break;
  }
  if (ferror(stream)) {
    Trace_Printf(&traceAnchor, TRACE_ERROR, "Error reading %s - %d - %s", fileName, errno,
                 strerror(errno));
    delete buffer;
    return KSH_FAULT;
  }
  *out = buffer;
  uint64_t got = buffer->getLength();
  *length = got > UINT32_MAX ? UINT32_MAX : (unsigned int)got;
  return KSH_OK;
}

int WSQL_File::readRecord(void* buffer, unsigned int size, WSQL_HttpServer*) {
  if (stream == nullptr) return KSH_NOT_FOUND;
  if (buffer == nullptr || size == 0 || size > (unsigned)INT_MAX) return KSH_BAD_INPUT;
  if (fgets(static_cast<char*>(buffer), (int)size, stream) == nullptr) {
    static_cast<char*>(buffer)[0] = '\0';
    return ferror(stream) ? KSH_FAULT : KSH_NOT_FOUND;
  }
  return KSH_OK;
}

void WSQL_File::close() {
  if (stream != nullptr) {
    fclose(stream);
    stream = nullptr;
  }
  discardTemporary();
}

void WSQL_File::discardTemporary() {
  if (temporary.empty()) return;
  unlink(temporary.c_str());
  temporary.clear();
}

int WSQL_File::commit(WSQL_HttpServer* server) {
  if (mode != WSQL_FILE_REPLACE) {
    close();
    return KSH_OK;
  }
  if (stream == nullptr || temporary.empty()) return KSH_NOT_FOUND;
  // The bytes reach the disk before the name does: a crash after the rename finds the whole
  // file, one before it finds the old file.
  bool written = fflush(stream) == 0 && fsync(fileno(stream)) == 0;
  int error = errno;
  written = fclose(stream) == 0 && written;
  if (error == 0) error = errno;
  stream = nullptr;
  if (written && rename(temporary.c_str(), target.c_str()) == 0) {
    temporary.clear();
    syncFolder(target);
    return KSH_OK;
  }
  if (written) error = errno;
  Trace_Printf(&traceAnchor, TRACE_ERROR, "Error writing to \"%s\" - \"%s\"; the file is as it was",
               fileName, strerror(error));
  discardTemporary();
  if (server) server->setRequestError(false, "Error writing to file.", fileName, 0);
  return KSH_FAULT;
}

int WSQL_File::getFileSize() {
  buildPath();
  int size = 0;
  int fd = path[0] != '\0' ? openInside(path) : -1;
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0) size = st.st_size >= INT_MAX ? INT_MAX : (int)st.st_size + 1;
    ::close(fd);
  }
  Trace_Printf(&traceAnchor, TRACE_STATE, "File size = %d", size);
  return size;
}
