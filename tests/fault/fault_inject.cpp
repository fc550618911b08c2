// The fault-walk test's injection layer: definitions in the test executable that take the
// place of the C and C++ allocators, the file calls, and the SQLite and libcurl entries the
// module uses (the executable exports them, so the shared libraries bind to these), each
// counting its call on an armed thread and failing the chosen one, else forwarding.
#undef _FORTIFY_SOURCE
#include "tests/fault/fault_inject.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <typeinfo>

namespace {

// What is armed, for the whole process: the scenario's requests run partly on the module's
// own threads (the SQL client's completion threads), which must fail with it. Threads that
// only serve the test (a peer service) exempt themselves.
std::atomic<unsigned> armedKinds{0};
std::atomic<long> armedFailAt{0};
std::atomic<bool> armedPersistent{false};
std::atomic<long> hitCount{0};
std::atomic<long> failureCount{0};
bool printStacks = false;  // ORVANE_FAULT_BACKTRACE set: each failed point prints its stack

// Per thread, zero at start. Plain data, so reading it from inside malloc needs no allocation.
struct ThreadState {
  int inside;      // depth of SQLite and libcurl calls in progress
  bool exempt;     // never counted
  bool reporting;  // printing a stack: its own calls are not points
};
thread_local ThreadState local;

void PrintStack(unsigned kind, long n) {
  local.reporting = true;
  char head[96];
  int length = snprintf(head, sizeof head, "fault layer: %s point %ld fails here\n",
                        Fault_KindName(kind), n);
  (void)!::write(2, head, static_cast<size_t>(length));
  void* frames[48];
  int count = backtrace(frames, 48);
  backtrace_symbols_fd(frames, count, 2);
  local.reporting = false;
}

// Counts a point of `kind` and says whether it fails.
bool Fails(unsigned kind) {
  if ((armedKinds.load(std::memory_order_relaxed) & kind) == 0) return false;
  ThreadState& t = local;
  if (t.exempt || t.reporting || (kind == FAULT_FILE && t.inside > 0)) return false;
  long n = hitCount.fetch_add(1) + 1;
  long at = armedFailAt.load(std::memory_order_relaxed);
  bool fail = at > 0 && (n == at || (armedPersistent.load(std::memory_order_relaxed) && n > at));
  if (!fail) return false;
  failureCount.fetch_add(1);
  if (printStacks) PrintStack(kind, n);
  return true;
}

// A SQLite or libcurl call: counted only at the outermost level (the libraries call their own
// entries too), and marked as in progress while it runs.
bool LibraryCallFails(unsigned kind) { return local.inside == 0 && Fails(kind); }
struct Inside {
  Inside() { local.inside++; }
  ~Inside() { local.inside--; }
};

// The next definition of `name` after this executable (the C library, the sanitizer runtime,
// libsqlite3 or libcurl), looked up once.
template <typename F>
F Next(F* cache, const char* name) {
  if (*cache == nullptr) *cache = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (*cache == nullptr) {
    static const char text[] = "fault layer: a forwarded function is missing\n";
    (void)!::write(2, text, sizeof text - 1);
    abort();
  }
  return *cache;
}
#define FORWARD(name) Next(&real_##name, #name)

// Marks a stream failed as a real I/O error would (ferror then tells).
void SetStreamError(FILE* stream) {
  if (stream != nullptr) stream->_flags |= _IO_ERR_SEEN;
}

}  // namespace

// --- The counter ---

void Fault_Arm(unsigned kinds, long failAt, bool persistent) {
  armedKinds = 0;
  armedFailAt = failAt;
  armedPersistent = persistent;
  hitCount = 0;
  failureCount = 0;
  armedKinds = kinds;
}

void Fault_Disarm() { armedKinds = 0; }
long Fault_Hits() { return hitCount; }
long Fault_Failures() { return failureCount; }
void Fault_ExemptThisThread() { local.exempt = true; }

const char* Fault_KindName(unsigned kind) {
  switch (kind) {
    case FAULT_ALLOC: return "alloc";
    case FAULT_FILE: return "file";
    case FAULT_SQL: return "sql";
    case FAULT_CURL: return "curl";
    default: return "mixed";
  }
}

// --- C allocation: forwarded to the sanitizer's allocator when there is one, else glibc's ---

#if defined(__SANITIZE_ADDRESS__) || defined(ORVANE_FAULT_UNDER_ASAN)
#define REAL(name) __interceptor_##name
#else
#define REAL(name) __libc_##name
#endif
extern "C" void* REAL(malloc)(size_t);
extern "C" void* REAL(calloc)(size_t, size_t);
extern "C" void* REAL(realloc)(void*, size_t);

extern "C" void* malloc(size_t size) {
  if (Fails(FAULT_ALLOC)) {
    errno = ENOMEM;
    return nullptr;
  }
  return REAL(malloc)(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  if (Fails(FAULT_ALLOC)) {
    errno = ENOMEM;
    return nullptr;
  }
  return REAL(calloc)(count, size);
}

extern "C" void* realloc(void* old, size_t size) {
  if (Fails(FAULT_ALLOC)) {
    errno = ENOMEM;
    return nullptr;
  }
  return REAL(realloc)(old, size);
}

extern "C" char* strdup(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

extern "C" char* strndup(const char* text, size_t most) {
  size_t n = strnlen(text, most);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// --- C++ allocation (the aligned forms stay the runtime's, paired with its own delete) ---

namespace {
void* NewOrNull(size_t size) {
  if (Fails(FAULT_ALLOC)) return nullptr;
  return REAL(malloc)(size == 0 ? 1 : size);
}
void* NewOrThrow(size_t size) {
  void* p = NewOrNull(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t size) { return NewOrThrow(size); }
void* operator new[](size_t size) { return NewOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

// --- File operations ---

namespace {
using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using FopenFn = FILE* (*)(const char*, const char*);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using FreadFn = size_t (*)(void*, size_t, size_t, FILE*);
using FwriteFn = size_t (*)(const void*, size_t, size_t, FILE*);
using StreamFn = int (*)(FILE*);
using FdFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using PathFn = int (*)(const char*);
using AtFn = int (*)(int, const char*, int);
using MkdirFn = int (*)(const char*, mode_t);
using MkdirAtFn = int (*)(int, const char*, mode_t);
OpenFn real_open, real_open64;
OpenAtFn real_openat, real_openat64;
FopenFn real_fopen, real_fopen64;
ReadFn real_read;
WriteFn real_write;
FreadFn real_fread;
FwriteFn real_fwrite;
StreamFn real_fflush, real_fclose;
FdFn real_fsync, real_fdatasync;
RenameFn real_rename;
RenameAtFn real_renameat;
PathFn real_unlink;
AtFn real_unlinkat;
MkdirFn real_mkdir;
MkdirAtFn real_mkdirat;

// The mode argument of an open that creates a file.
mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}
}  // namespace

// `mode`: the optional argument after `flags` of the open in which it stands.
#define MODE_OF(flags)                \
  va_list args;                       \
  va_start(args, flags);              \
  mode_t mode = ModeOf(flags, args);  \
  va_end(args)

#define FAIL_FILE(error, value) \
  if (Fails(FAULT_FILE)) {      \
    errno = error;              \
    return value;               \
  }

extern "C" int open(const char* path, int flags, ...) {
  MODE_OF(flags);
  FAIL_FILE(EIO, -1);
  return FORWARD(open)(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  MODE_OF(flags);
  FAIL_FILE(EIO, -1);
  return FORWARD(open64)(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  MODE_OF(flags);
  FAIL_FILE(EIO, -1);
  return FORWARD(openat)(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  MODE_OF(flags);
  FAIL_FILE(EIO, -1);
  return FORWARD(openat64)(dir, path, flags, mode);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  FAIL_FILE(EIO, nullptr);
  return FORWARD(fopen)(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  FAIL_FILE(EIO, nullptr);
  return FORWARD(fopen64)(path, mode);
}

extern "C" ssize_t read(int fd, void* data, size_t length) {
  FAIL_FILE(EIO, -1);
  return FORWARD(read)(fd, data, length);
}

extern "C" ssize_t write(int fd, const void* data, size_t length) {
  FAIL_FILE(ENOSPC, -1);
  return FORWARD(write)(fd, data, length);
}

extern "C" size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  if (Fails(FAULT_FILE)) {
    errno = EIO;
    SetStreamError(stream);
    return 0;
  }
  return FORWARD(fread)(data, size, count, stream);
}

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  if (Fails(FAULT_FILE)) {
    errno = ENOSPC;
    SetStreamError(stream);
    return 0;
  }
  return FORWARD(fwrite)(data, size, count, stream);
}

extern "C" int fflush(FILE* stream) {
  if (Fails(FAULT_FILE)) {
    errno = ENOSPC;
    SetStreamError(stream);
    return EOF;
  }
  return FORWARD(fflush)(stream);
}

// A failed close still releases the stream, as fclose does.
extern "C" int fclose(FILE* stream) {
  bool fail = Fails(FAULT_FILE);
  int rc = FORWARD(fclose)(stream);
  if (!fail) return rc;
  errno = EIO;
  return EOF;
}

extern "C" int fsync(int fd) {
  FAIL_FILE(EIO, -1);
  return FORWARD(fsync)(fd);
}

extern "C" int fdatasync(int fd) {
  FAIL_FILE(EIO, -1);
  return FORWARD(fdatasync)(fd);
}

extern "C" int rename(const char* from, const char* to) {
  FAIL_FILE(EIO, -1);
  return FORWARD(rename)(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  FAIL_FILE(EIO, -1);
  return FORWARD(renameat)(fromDir, from, toDir, to);
}

extern "C" int unlink(const char* path) {
  FAIL_FILE(EIO, -1);
  return FORWARD(unlink)(path);
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  FAIL_FILE(EIO, -1);
  return FORWARD(unlinkat)(dir, path, flags);
}

extern "C" int mkdir(const char* path, mode_t mode) {
  FAIL_FILE(EIO, -1);
  return FORWARD(mkdir)(path, mode);
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) {
  FAIL_FILE(EIO, -1);
  return FORWARD(mkdirat)(dir, path, mode);
}

// --- SQLite ---

namespace {
decltype(&sqlite3_open_v2) real_sqlite3_open_v2;
decltype(&sqlite3_prepare_v2) real_sqlite3_prepare_v2;
decltype(&sqlite3_step) real_sqlite3_step;
decltype(&sqlite3_exec) real_sqlite3_exec;
decltype(&sqlite3_bind_text) real_sqlite3_bind_text;
decltype(&sqlite3_bind_int64) real_sqlite3_bind_int64;
decltype(&sqlite3_bind_double) real_sqlite3_bind_double;
decltype(&sqlite3_bind_null) real_sqlite3_bind_null;
}  // namespace

// Fails as SQLite does when it cannot allocate the connection: no handle.
extern "C" int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs) {
  if (LibraryCallFails(FAULT_SQL)) {
    *db = nullptr;
    return SQLITE_NOMEM;
  }
  Inside in;
  return FORWARD(sqlite3_open_v2)(file, db, flags, vfs);
}

extern "C" int sqlite3_prepare_v2(sqlite3* db, const char* sql, int length, sqlite3_stmt** stmt,
                                  const char** tail) {
  if (LibraryCallFails(FAULT_SQL)) {
    *stmt = nullptr;
    if (tail != nullptr) *tail = sql;
    return SQLITE_NOMEM;
  }
  Inside in;
  return FORWARD(sqlite3_prepare_v2)(db, sql, length, stmt, tail);
}

extern "C" int sqlite3_step(sqlite3_stmt* stmt) {
  if (LibraryCallFails(FAULT_SQL)) return SQLITE_IOERR;
  Inside in;
  return FORWARD(sqlite3_step)(stmt);
}

extern "C" int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                            void* context, char** message) {
  if (LibraryCallFails(FAULT_SQL)) {
    if (message != nullptr) *message = nullptr;
    return SQLITE_IOERR;
  }
  Inside in;
  return FORWARD(sqlite3_exec)(db, sql, callback, context, message);
}

// A failed bind releases the value as SQLite does when it was handed over with a destructor.
extern "C" int sqlite3_bind_text(sqlite3_stmt* stmt, int index, const char* text, int length,
                                 void (*release)(void*)) {
  if (LibraryCallFails(FAULT_SQL)) {
    if (release != SQLITE_STATIC && release != SQLITE_TRANSIENT && text != nullptr)
      release(const_cast<char*>(text));
    return SQLITE_NOMEM;
  }
  Inside in;
  return FORWARD(sqlite3_bind_text)(stmt, index, text, length, release);
}

extern "C" int sqlite3_bind_int64(sqlite3_stmt* stmt, int index, sqlite3_int64 value) {
  if (LibraryCallFails(FAULT_SQL)) return SQLITE_NOMEM;
  Inside in;
  return FORWARD(sqlite3_bind_int64)(stmt, index, value);
}

extern "C" int sqlite3_bind_double(sqlite3_stmt* stmt, int index, double value) {
  if (LibraryCallFails(FAULT_SQL)) return SQLITE_NOMEM;
  Inside in;
  return FORWARD(sqlite3_bind_double)(stmt, index, value);
}

extern "C" int sqlite3_bind_null(sqlite3_stmt* stmt, int index) {
  if (LibraryCallFails(FAULT_SQL)) return SQLITE_NOMEM;
  Inside in;
  return FORWARD(sqlite3_bind_null)(stmt, index);
}

// --- libcurl ---

#undef curl_easy_setopt
namespace {
decltype(&curl_easy_init) real_curl_easy_init;
CURLcode (*real_curl_easy_setopt)(CURL*, CURLoption, ...);
decltype(&curl_easy_perform) real_curl_easy_perform;
decltype(&curl_slist_append) real_curl_slist_append;
decltype(&curl_url) real_curl_url;
decltype(&curl_url_set) real_curl_url_set;
}  // namespace

extern "C" CURL* curl_easy_init() {
  if (LibraryCallFails(FAULT_CURL)) return nullptr;
  Inside in;
  return FORWARD(curl_easy_init)();
}

// Every option's value is one word (a long, a pointer or a curl_off_t) on the platforms the
// tests run on, so it is passed on as one.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  // The signature is libcurl's; CURLoption is an int-sized enum, so va_start is well defined
  // here whatever clang's general warning about enum parameters says.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(args, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void* value = va_arg(args, void*);
  va_end(args);
  if (LibraryCallFails(FAULT_CURL)) return CURLE_OUT_OF_MEMORY;
  Inside in;
  return FORWARD(curl_easy_setopt)(handle, option, value);
}

extern "C" CURLcode curl_easy_perform(CURL* handle) {
  if (LibraryCallFails(FAULT_CURL)) return CURLE_OUT_OF_MEMORY;
  Inside in;
  return FORWARD(curl_easy_perform)(handle);
}

// Fails as libcurl does: null, and the list handed in stays the caller's.
extern "C" curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  if (LibraryCallFails(FAULT_CURL)) return nullptr;
  Inside in;
  return FORWARD(curl_slist_append)(list, text);
}

extern "C" CURLU* curl_url() {
  if (LibraryCallFails(FAULT_CURL)) return nullptr;
  Inside in;
  return FORWARD(curl_url)();
}

extern "C" CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned flags) {
  if (LibraryCallFails(FAULT_CURL)) return CURLUE_OUT_OF_MEMORY;
  Inside in;
  return FORWARD(curl_url_set)(url, part, content, flags);
}

// --- Exceptions: where the last one thrown on this thread while armed came from ---

namespace {
thread_local void* throwFrames[40];
thread_local int throwDepth;
using ThrowFn = void (*)(void*, void*, void (*)(void*));
ThrowFn real___cxa_throw;
}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  if (armedKinds.load(std::memory_order_relaxed) != 0) throwDepth = backtrace(throwFrames, 40);
  FORWARD(__cxa_throw)(object, type, destroy);
  abort();
}

void Fault_PrintLastThrow() {
  local.reporting = true;
  static const char head[] = "fault layer: the exception was thrown here\n";
  (void)!::write(2, head, sizeof head - 1);
  backtrace_symbols_fd(throwFrames, throwDepth, 2);
  local.reporting = false;
}

// Every forwarded function is looked up before main, while nothing is armed (a lookup may
// allocate).
namespace {
__attribute__((constructor)) void ResolveAll() {
  printStacks = getenv("ORVANE_FAULT_BACKTRACE") != nullptr;
  void* frame;
  backtrace(&frame, 1);  // loads the unwinder now rather than at a failed point
  FORWARD(__cxa_throw);
  FORWARD(open); FORWARD(open64); FORWARD(openat); FORWARD(openat64);
  FORWARD(fopen); FORWARD(fopen64); FORWARD(read); FORWARD(write);
  FORWARD(fread); FORWARD(fwrite); FORWARD(fflush); FORWARD(fclose);
  FORWARD(fsync); FORWARD(fdatasync); FORWARD(rename); FORWARD(renameat);
  FORWARD(unlink); FORWARD(unlinkat); FORWARD(mkdir); FORWARD(mkdirat);
  FORWARD(sqlite3_open_v2); FORWARD(sqlite3_prepare_v2); FORWARD(sqlite3_step);
  FORWARD(sqlite3_exec); FORWARD(sqlite3_bind_text); FORWARD(sqlite3_bind_int64);
  FORWARD(sqlite3_bind_double); FORWARD(sqlite3_bind_null);
  FORWARD(curl_easy_init); FORWARD(curl_easy_setopt); FORWARD(curl_easy_perform);
  FORWARD(curl_slist_append); FORWARD(curl_url); FORWARD(curl_url_set);
}
}  // namespace
