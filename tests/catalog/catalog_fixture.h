// Helpers of the catalog tests: a scratch directory for attribute files, a capture of trace
// lines, and a scoped environment setting.
#ifndef ORVANE_TESTS_CATALOG_FIXTURE_H
#define ORVANE_TESTS_CATALOG_FIXTURE_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/trace/trace.h"

// A fresh directory under the temporary directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "catalog-XXXXXX").string();
    char* made = mkdtemp(&pattern[0]);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Writes `text` to the file `name` of the directory (subfolders are created).
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::string path_;
};

// Sends the trace to a file of its own with the given settings; restores stderr and the
// error-only default at the end.
class TraceCapture {
 public:
  explicit TraceCapture(const char* settings) {
    Trace_SetFile((dir_.path() + "/trace.log").c_str());
    Trace_Configure(settings);
  }
  ~TraceCapture() {
    Trace_SetFile(nullptr);
    Trace_Configure("error");
  }
  std::string text() const {
    std::ifstream in(dir_.path() + "/trace.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  ScratchDir dir_;
};

// Sets (or, with null, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

#endif
