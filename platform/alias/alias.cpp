// Alias registry: a handle table under a mutex.
#include "platform/alias/alias.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace {
// The table is never destroyed: completion threads of the SQL library may still convert a
// handle while the process exits, after static destructors have run.
struct AliasTable {
  // State below is protected by mutex.
  std::mutex mutex;
  std::unordered_map<unsigned int, void*> aliases;
  unsigned int nextHandle = 1;
};

AliasTable& table() {
  static AliasTable* t = new AliasTable();
  return *t;
}
}  // namespace

int Alias_Reserve(void* object, unsigned int* handle) {
  AliasTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  // Skip 0 and handles still in use; after a wrap-around the search is bounded by the
  // number of live handles.
  for (size_t tries = 0; tries <= t.aliases.size(); tries++) {
    unsigned int h = t.nextHandle++;
    if (t.nextHandle == 0) t.nextHandle = 1;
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
