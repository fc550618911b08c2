// Whole-file reads and writes for tests: the bytes of a file (empty when it cannot be read),
// a file replaced by a text, and the names in a folder that begin with a prefix.
#ifndef ORVANE_TESTS_SUPPORT_FILES_H
#define ORVANE_TESTS_SUPPORT_FILES_H

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in `folder` that begin with `prefix` (none when it cannot be read).
inline std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dir != nullptr) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(entry->d_name);
  }
  if (dir != nullptr) closedir(dir);
  return names;
}

}  // namespace testsupport

#endif
