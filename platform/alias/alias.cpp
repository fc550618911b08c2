// Alias registry: a handle table under a mutex.
#include "platform/alias/alias.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <random>
#include <unordered_map>

namespace {
// The table is never destroyed: completion threads of the SQL library may still convert a
// handle while the process exits, after static destructors have run.
struct AliasTable {
  // State below is protected by mutex.
  std::mutex mutex;
  std::unordered_map<unsigned int, void*> aliases;
  std::mt19937 draw{Seed()};

  // From the system's random source; failing that, the clock and the process id.
  static std::mt19937::result_type Seed() {
    std::mt19937::result_type seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      seed = static_cast<std::mt19937::result_type>(now.tv_nsec ^ (now.tv_sec << 20) ^ getpid());
    }
    return seed;
  }
};

AliasTable& table() {
  static AliasTable* t = new AliasTable();
  return *t;
}

// Handles are below 2^31, so that a client keeping them in a signed 32-bit number reads them.
const unsigned int kHandleMask = 0x7fffffffu;
}  // namespace

int Alias_Reserve(void* object, unsigned int* handle) {
  AliasTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  // Skip 0 and handles in use (with far fewer live handles than 2^31, a draw nearly always
  // finds a free one at once).
  for (int tries = 0; tries < 64; tries++) {
    unsigned int h = static_cast<unsigned int>(t.draw()) & kHandleMask;
    if (h != 0 && t.aliases.find(h) == t.aliases.end()) {
      try {
        t.aliases.emplace(h, object);
      } catch (const std::bad_alloc&) {
        return 7;  // no memory for the entry
      }
      *handle = h;
      return 0;
    }
  }
  return 7;
}

void* Alias_Convert(unsigned int handle) {
  AliasTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.aliases.find(handle);
  return it == t.aliases.end() ? nullptr : it->second;
}

int Alias_Release(unsigned int handle) {
  AliasTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  return t.aliases.erase(handle) == 1 ? 0 : 5;
}
