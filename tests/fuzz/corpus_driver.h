// Standalone corpus driver shared by the fuzz targets of the default (non-clang) build: feeds
// every corpus file, every prefix of it and a set of one-byte mutations to the target's
// LLVMFuzzerTestOneInput, so ctest replays the corpus without libFuzzer. Included once, by
// the target's own file, after its LLVMFuzzerTestOneInput (and LLVMFuzzerInitialize).
#ifndef ORVANE_TESTS_FUZZ_CORPUS_DRIVER_H
#define ORVANE_TESTS_FUZZ_CORPUS_DRIVER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace corpusdriver {

// What one target asks of the driver: its name for messages, the bytes that matter to its
// input's syntax (each position of a seed is replaced by each of them), and the longest seed
// whose prefixes and mutations are all run (longer ones run whole only).
struct Options {
  const char* name;
  std::string replacements;
  size_t maxVariantSeed;
  size_t prefixStride;  // every n-th prefix is run (1: all of them)
};

inline void runOne(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

inline size_t runWithVariants(const std::string& seed, const Options& o) {
  size_t runs = 0;
  runOne(seed);
  runs++;
  if (seed.size() > o.maxVariantSeed) return runs;
  size_t stride = o.prefixStride > 0 ? o.prefixStride : 1;
  for (size_t n = 0; n < seed.size(); n += stride) {
    runOne(seed.substr(0, n));
    runs++;
  }
  for (size_t i = 0; i < seed.size(); i++) {
    for (char r : o.replacements) {
      if (seed[i] == r) continue;
      std::string mutated = seed;
      mutated[i] = r;
      runOne(mutated);
      runs++;
    }
  }
  return runs;
}

inline int main(int argc, char** argv, const Options& o) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; i++) {
    std::error_code ec;
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(p, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      fprintf(stderr, "%s: %s is neither a file nor a directory\n", o.name, argv[i]);
      return 2;
    }
  }
  if (files.empty()) {
    fprintf(stderr, "%s: no corpus files found\n", o.name);
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  size_t runs = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runs += runWithVariants(seed, o);
  }
  printf("%s: %zu files, %zu inputs, all passed\n", o.name, files.size(), runs);
  return 0;
}

}  // namespace corpusdriver

#endif
