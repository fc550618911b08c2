// Whole-file reads and writes for tests: the bytes of a file (empty when it cannot be read)
// and a file replaced by a text.
#ifndef ORVANE_TESTS_SUPPORT_FILES_H
#define ORVANE_TESTS_SUPPORT_FILES_H

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace testsupport

#endif
