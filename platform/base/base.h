// Base services: environment settings with defaults, time and sleep, local system
// information, fixed-length matching, tokenizing, one-time initialisation and process-wide
// mutexes. Everything here is safe to call from any thread.
#ifndef ORVANE_PLATFORM_BASE_H
#define ORVANE_PLATFORM_BASE_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

// Value of environment variable `name`, or `defaultValue` (may be null) when it is unset or
// empty. The returned text belongs to the environment or the caller; never free it.
const char* Base_GetEnv(const char* name, const char* defaultValue);

// Integer setting: the variable's decimal value, or `defaultValue` when unset or not a number.
long Base_GetEnvInt(const char* name, long defaultValue);

// Numeric setting with its range, the one way every unit reads a number from the environment:
// the variable's decimal value when it lies from `least` to `most`; `defaultValue` when it is
// unset or empty. A value that is not a number gets `defaultValue`, one out of the range the
// nearest bound, and either way one warning on standard error naming the setting, what was
// given and what is used (once per setting and value in the process).
long Base_GetEnvRange(const char* name, long defaultValue, long least, long most);

// Seconds since the epoch.
time_t Base_GetTime();

// Sleeps for `seconds` seconds.
void Base_Sleep(unsigned seconds);

// Items of local system information that Base_Info answers.
enum Base_InfoItem {
  BASE_INFO_SYSTEM_NAME = 25,    // the local system's host name
  BASE_INFO_PROGRAM_FOLDER = 26  // the folder of the running program
};

// Writes information item `item` into `buffer` (at most `size` bytes, NUL included).
// Returns 0, 5 for an unknown item, 7 when the value does not fit (buffer left empty).
int Base_Info(int item, char* buffer, size_t size);

// Compares the first `length` bytes of `a` and `b` exactly; returns true when they agree.
// A text shorter than `length` matches only a text of the same shorter length.
bool Base_Match(const char* a, const char* b, size_t length);

// Splits `text` in place at any character of `delimiters`, skipping empty tokens; stores at
// most `maxTokens` pointers into `tokens` and returns how many were stored.
int Base_Tokenize(char* text, const char* delimiters, char** tokens, int maxTokens);

// Decodes the `length` characters of standard base64 (RFC 4648, with padding) at `text` into
// `out` (room for `room` bytes) and stores the decoded length in *written. 0, or 6 when the
// text is not base64 or its bytes do not fit.
int Base_DecodeBase64(const char* text, size_t length, unsigned char* out, size_t room,
                      size_t* written);

// One-time initialisation control; initialise with BASE_ONCE_INIT.
struct Base_Once {
  pthread_once_t once;
};
#define BASE_ONCE_INIT {PTHREAD_ONCE_INIT}

// Runs `fn(arg)` exactly once per control across all threads; later callers wait until the first
// run has finished. `unit` and `line` name the caller for diagnostics. Returns 0.
int Base_InitializeOnce(Base_Once* control, void (*fn)(void*), void* arg, const char* unit, int line);

// Process-wide mutex (not recursive).
struct Base_Lock {
  pthread_mutex_t mutex;
};

// Lock operations; each returns 0 or the thread library's error number.
int Base_InitializeLock(Base_Lock* lock);
int Base_GetLock(Base_Lock* lock);
int Base_ReleaseLock(Base_Lock* lock);
int Base_DestroyLock(Base_Lock* lock);

// Reader-writer lock in which a waiting writer goes before readers that arrive after it, so a
// steady stream of lookups cannot keep a change out for ever. Not recursive. Meets the
// SharedMutex requirements (std::shared_lock, std::unique_lock).
class Base_SharedLock {
 public:
  Base_SharedLock();
  ~Base_SharedLock();
  Base_SharedLock(const Base_SharedLock&) = delete;
  Base_SharedLock& operator=(const Base_SharedLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw;
};

#endif
