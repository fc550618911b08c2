// Fuzz target of the XML document model: any input must parse or fail cleanly (a failed parse
// leaves nothing behind); a parsed document must serialize into well-formed text (as Expat
// reads it), the text must parse again and serialize to the same text, and a fragment of the
// document element must serialize the same.
//
// Default (g++) build: the standalone corpus driver (corpus_driver.h), run by ctest over
// tests/fuzz/corpus, feeds every corpus file, every prefix of it and a set of one-byte
// mutations to the same check.
//
// libFuzzer build by hand (clang 14):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF
//         -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link        (one command line)
//   cmake --build build-fuzz --target xml_fuzz -j4
//   mkdir -p /tmp/xml-corpus
//   build-fuzz/tests/fuzz/xml_fuzz -max_total_time=300 -max_len=65536 /tmp/xml-corpus tests/fuzz/corpus
// New inputs go to the first directory (/tmp/xml-corpus); a failing input is written as
// crash-<hash> in the working directory and can be replayed with build-fuzz/tests/fuzz/xml_fuzz FILE.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "core/kshxmlxp.h"
#include "platform/trace/trace.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "xml_fuzz: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

std::string extract(KSH_XML* doc) {
  char* xml = nullptr;
  unsigned int length = 0;
  if (doc->extractDocumentXML(&xml, &length) != 0) fail("a parsed document does not serialize", "", "");
  return std::string(xml, length);
}

// Walks the document the way the callers do; only crashes and sanitizer reports count here.
void exercise(KSH_XML* doc) {
  KSH_DOMNode* root = doc->getRootNode();
  if (root == nullptr) return;
  KSH_DOMNode* first = root->getFirstChild();
  const char* name = first != nullptr ? first->getName() : root->getName();
  unsigned int count = 0;
  if (doc->getArray(name, &count) == 0) {
    unsigned int rows = 0;
    do {
      for (KSH_DOMNode* c = doc->getFirstChild(); c != nullptr; c = doc->getNextChild()) {
        char* value = nullptr;
        unsigned int length = 0;
        doc->getNodeValue(c, &value, &length);
      }
      rows++;
    } while (doc->nextNode() == 0 && rows <= count);
    if (rows != count) fail("the array walk does not visit every element once", "", "");
  }
  doc->resetCurrentNode();
  if (doc->getFirstChild() != nullptr && doc->getAttributeList() == 0) {
    char* n = nullptr;
    char* v = nullptr;
    while (doc->getNextAttribute(&n, &v) == 0) {
    }
  }
  char* xml = nullptr;
  unsigned int length = 0;
  doc->extractChildNodeXML(&xml, &length);
}

}  // namespace

// Malformed inputs are the normal case here: keep their error lines out of the output unless
// a trace setting asks for them.
static void quietTrace() {
  if (getenv("ORVANE_TRACE") == nullptr) Trace_Configure("none");
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  quietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  KSH_XML doc;
  int rc = doc.parseMessage(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
  if (rc != 0) {
    if (rc != 6 && rc != 7) fail("unexpected parse status", std::to_string(rc), "");
    if (doc.getParseError() == nullptr && rc == 6) fail("a failed parse has no message", "", "");
    if (doc.getRootNode() != nullptr || doc.getMemoryUsed() != 0) {
      fail("a failed parse leaves what it built behind", "", "");
    }
    exercise(&doc);  // the empty document stays usable
    return 0;
  }
  std::string first = extract(&doc);
  // What the model writes is what answers are made of: Expat reads it as one document.
  fuzzsupport::requireWellFormed("xml_fuzz", std::string(reinterpret_cast<const char*>(data), size),
                                 first);
  KSH_XML again;
  if (again.parseMessage(first.data(), static_cast<unsigned int>(first.size())) != 0) {
    fail("serialized text does not parse", first,
         again.getParseError() != nullptr ? again.getParseError() : "");
  }
  std::string second = extract(&again);
  if (second != first) fail("serialized text does not serialize the same", first, second);

  KSH_XML* fragment = doc.createFragment(doc.getRootNode());
  if (fragment == nullptr) fail("no fragment of the document element", first, "");
  std::string copied = extract(fragment);
  if (copied != first) fail("the fragment serializes differently", first, copied);
  exercise(&doc);
  return 0;
}

#ifndef ORVANE_LIBFUZZER
#include "tests/fuzz/corpus_driver.h"

// Each seed, each of its prefixes (documents cut off anywhere) and each position replaced by a
// few bytes that matter to the markup.
int main(int argc, char** argv) {
  corpusdriver::Options options{"xml_fuzz", std::string("<>&/\" ]\0\xff\n", 10), 4096, 1};
  return corpusdriver::main(argc, argv, options);
}
#endif
