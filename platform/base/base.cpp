// Base services on POSIX and the C++ standard library.
#include "platform/base/base.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include <sodium.h>

// Wraps POSIX, C library and libsodium calls in small functions that report failure by a return
// code or a default value. The settings readers build on one another: Base_GetEnv turns an empty
// variable into an unset one, and both numeric readers start from its answer, with
// Base_GetEnvRange also clamping the number and reporting through WarnSetting. State kept between
// calls is small: the set of warnings already given, and the thread-local slots that carry a
// function into pthread_once.
const char* Base_GetEnv(const char* name, const char* defaultValue) {
  if (name == nullptr) return defaultValue;
  const char* v = getenv(name);
  return (v != nullptr && *v != '\0') ? v : defaultValue;
}

long Base_GetEnvInt(const char* name, long defaultValue) {
  const char* v = Base_GetEnv(name, nullptr);
  if (v == nullptr) return defaultValue;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  // Requiring the whole text to be consumed makes "12x" give the default, not 12.
  return (end != v && *end == '\0') ? n : defaultValue;
}

namespace {

// Warns once per setting and value: a setting read on every use must not flood the log.
void WarnSetting(const char* name, const char* given, const char* why, long used) {
  static std::mutex* mutex = new std::mutex;  // never destroyed: settings may be read at exit
  static auto* warned = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> guard(*mutex);
    // insert reports false for a pair already in the set, so N=5 warns once and a later N=6 warns
    // again.
    if (!warned->insert(std::string(name) + "=" + given).second) return;
  }
  fprintf(stderr, "warning: setting %s=%s %s; %ld is used\n", name, given, why, used);
}

}  // namespace

long Base_GetEnvRange(const char* name, long defaultValue, long least, long most) {
  const char* v = Base_GetEnv(name, nullptr);
  if (v == nullptr) return defaultValue;
  char* end = nullptr;
  // strtol sets errno on overflow but leaves it alone on success, so an old ERANGE would be taken
  // for a new one.
  errno = 0;
  long n = strtol(v, &end, 10);
  char why[96];
  if (end == v || *end != '\0') {
    snprintf(why, sizeof why, "is not a number");
    WarnSetting(name, v, why, defaultValue);
    return defaultValue;
  }
  if (errno == ERANGE || n < least || n > most) {
    // On overflow strtol returns LONG_MIN or LONG_MAX, so the sign picks the bound. With a range
    // of 1 to 100, 500 gives 100 and -3 gives 1.
    long used = (errno == ERANGE ? (n < 0 ? least : most) : (n < least ? least : most));
    snprintf(why, sizeof why, "is outside %ld to %ld", least, most);
    WarnSetting(name, v, why, used);
    return used;
  }
  return n;
}

time_t Base_GetTime() { return time(nullptr); }

void Base_Sleep(unsigned seconds) {
  struct timespec ts = {static_cast<time_t>(seconds), 0};
  // An interrupted nanosleep writes the time left into ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int Base_Info(int item, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 7;
  buffer[0] = '\0';
  char name[PATH_MAX];
  if (item == BASE_INFO_SYSTEM_NAME) {
    if (gethostname(name, sizeof name) != 0) return 5;
    name[sizeof name - 1] = '\0';
  } else if (item == BASE_INFO_PROGRAM_FOLDER) {
    // readlink adds no NUL, hence the byte held back for it.
    ssize_t length = readlink("/proc/self/exe", name, sizeof name - 1);
    if (length <= 0) return 5;
    name[length] = '\0';
    char* slash = strrchr(name, '/');
    if (slash == nullptr) return 5;
    *slash = '\0';
  } else {
    return 5;
  }
  size_t n = strlen(name);
  // n leaves out the NUL, so a name of 9 characters needs a size of 10.
  if (n >= size) return 7;
  memcpy(buffer, name, n + 1);
  return 0;
}

bool Base_Match(const char* a, const char* b, size_t length) {
  if (a == nullptr || b == nullptr) return a == b;
  return strncmp(a, b, length) == 0;
}

int Base_Tokenize(char* text, const char* delimiters, char** tokens, int maxTokens) {
  int n = 0;
  if (text == nullptr || tokens == nullptr) return 0;
  char* save = nullptr;
  // strtok_r overwrites delimiters in text with NUL and the tokens point into it, so text must
  // outlive them. Tokens beyond maxTokens are dropped.
  for (char* t = strtok_r(text, delimiters, &save); t != nullptr && n < maxTokens;
       t = strtok_r(nullptr, delimiters, &save)) {
    tokens[n++] = t;
  }
  return n;
}

int Base_InitializeOnce(Base_Once* control, void (*fn)(void*), void* arg, const char* /*unit*/,
                        int /*line*/) {
  // pthread_once takes no argument; the routine runs on the calling thread, so the function
  // and argument are handed over through thread-local slots.
  static thread_local void (*pendingFn)(void*) = nullptr;
  static thread_local void* pendingArg = nullptr;
  pendingFn = fn;
  pendingArg = arg;
  // The slots must be filled before this call, because the captureless lambda can reach only
  // static storage.
  pthread_once(&control->once, [] { pendingFn(pendingArg); });
  return 0;
}

int Base_InitializeLock(Base_Lock* lock) { return pthread_mutex_init(&lock->mutex, nullptr); }
int Base_GetLock(Base_Lock* lock) { return pthread_mutex_lock(&lock->mutex); }
int Base_ReleaseLock(Base_Lock* lock) { return pthread_mutex_unlock(&lock->mutex); }
int Base_DestroyLock(Base_Lock* lock) { return pthread_mutex_destroy(&lock->mutex); }

Base_SharedLock::Base_SharedLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc prefers readers by default, which starves writers under constant reading.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw, &attr);
  pthread_rwlockattr_destroy(&attr);
}

Base_SharedLock::~Base_SharedLock() { pthread_rwlock_destroy(&rw); }
void Base_SharedLock::lock() { pthread_rwlock_wrlock(&rw); }
void Base_SharedLock::unlock() { pthread_rwlock_unlock(&rw); }
// A thread already holding the shared lock must not take it again: the second request can queue
// behind a writer that is itself waiting for the first to be released.
void Base_SharedLock::lock_shared() { pthread_rwlock_rdlock(&rw); }
void Base_SharedLock::unlock_shared() { pthread_rwlock_unlock(&rw); }

int Base_DecodeBase64(const char* text, size_t length, unsigned char* out, size_t room,
                      size_t* written) {
  if (text == nullptr || out == nullptr || written == nullptr) return 6;
  const char* end = nullptr;
  size_t n = 0;
  // Given an end pointer, sodium stops at the first character it cannot use and may still succeed;
  // comparing that pointer with the end of the text refuses a trailing remainder.
  if (sodium_base642bin(out, room, text, length, nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text + length) {
    return 6;
  }
  *written = n;
  return 0;
}
