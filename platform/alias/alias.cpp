// Alias registry: a handle table under a mutex.
#include "platform/alias/alias.h"

#include <mutex>
#include <unordered_map>

namespace {
// State below is protected by aliasMutex.
std::mutex aliasMutex;
std::unordered_map<unsigned int, void*> aliases;
unsigned int nextHandle = 1;
}  // namespace

int Alias_Reserve(void* object, unsigned int* handle) {
  std::lock_guard<std::mutex> guard(aliasMutex);
  // Skip 0 and handles still in use; after a wrap-around the search is bounded by the
  // number of live handles.
  for (size_t tries = 0; tries <= aliases.size(); tries++) {
    unsigned int h = nextHandle++;
    if (nextHandle == 0) nextHandle = 1;
    if (h != 0 && aliases.find(h) == aliases.end()) {
      aliases.emplace(h, object);
      *handle = h;
      return 0;
    }
  }
  return 7;
}

void* Alias_Convert(unsigned int handle) {
  std::lock_guard<std::mutex> guard(aliasMutex);
  auto it = aliases.find(handle);
  return it == aliases.end() ? nullptr : it->second;
}

int Alias_Release(unsigned int handle) {
  std::lock_guard<std::mutex> guard(aliasMutex);
  return aliases.erase(handle) == 1 ? 0 : 5;
}
