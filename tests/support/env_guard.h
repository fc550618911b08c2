// Environment settings for the life of a test scope: each named variable is set (a null value
// unsets it) and given back its earlier value, or unset again, when the guard goes.
#ifndef ORVANE_TESTS_SUPPORT_ENV_GUARD_H
#define ORVANE_TESTS_SUPPORT_ENV_GUARD_H

#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) { set(name, value); }
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& v : vars) set(v.first, v.second);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto s = saved_.rbegin(); s != saved_.rend(); ++s) {
      if (s->had) {
        setenv(s->name.c_str(), s->old.c_str(), 1);
      } else {
        unsetenv(s->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string old;
  };

  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  std::vector<Saved> saved_;
};

}  // namespace testsupport

#endif
