// Throughput of the XML document model on a big hub reply (100,000 ROW elements under DATA,
// about 10 MB, in the form the row writer produces), against raw Expat over the same text with
// empty handlers. Goal: the model (parse, then walk every value) reaches at least half of
// Expat's bytes per second.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <stdio.h>

#include <string>

#include "core/kshxmlxp.h"

namespace {

// Built on the first call and shared afterwards, so both benchmarks read the same bytes. Each
// fetches it before its loop, which keeps the building out of the timing.
const std::string& replyText() {
  static const std::string text = [] {
    std::string t = "<DATA>\n";
    // A row takes 106 bytes, so 100,000 rows need about 10.6 million; the 11.5 million reserved
    // here avoid regrowth.
    t.reserve(11 * 1024 * 1024);
    char row[512];
    for (int i = 0; i < 100000; i++) {
      // Row 7 gets Sit_000007, host00007, severity 2 and status P.
      snprintf(row, sizeof row,
               "<ROW>\n<SITNAME>Sit_%06d</SITNAME>\n<NODE>host%05d</NODE>\n"
               "<SEV dt=\"number\">%d</SEV>\n<STAT>%c</STAT>\n</ROW>\n",
               i, i % 5000, i % 5, "YNXP"[i % 4]);
      t += row;
    }
    t += "</DATA>\n";
    return t;
  }();
  return text;
}

void BM_ModelParseAndWalk(benchmark::State& state) {
  const std::string& text = replyText();
  size_t values = 0;
  for (auto _ : state) {
    // A new document per pass, so building and freeing the model are timed too, as creating and
    // freeing the parser are for Expat.
    KSH_XML doc;
    if (doc.parseMessage(text.data(), static_cast<unsigned int>(text.size())) != 0) {
      state.SkipWithError("the reply does not parse");
      break;
    }
    unsigned int count = 0;
    size_t bytes = 0;
    if (doc.getArray("ROW", &count) == 0) {
      // getArray has already placed the document on the first row, so the row is read before
      // nextNode moves on; a nonzero result ends the walk.
      do {
        for (KSH_DOMNode* c = doc.getFirstChild(); c != nullptr; c = doc.getNextChild()) {
          char* value = nullptr;
          unsigned int length = 0;
          if (doc.getNodeValue(c, &value, &length) == 0) {
            benchmark::DoNotOptimize(value[0]);
            bytes += length;
            values++;
          }
        }
      } while (doc.nextNode() == 0);
    }
    benchmark::DoNotOptimize(bytes);
    if (count != 100000) state.SkipWithError("wrong row count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  // values adds up over all passes, hence the division by the iterations.
  state.counters["values_per_pass"] =
      benchmark::Counter(static_cast<double>(values) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ModelParseAndWalk)->Unit(benchmark::kMillisecond);

void XMLCALL emptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL emptyEnd(void*, const XML_Char*) {}
void XMLCALL emptyData(void*, const XML_Char*, int) {}

void BM_RawExpat(benchmark::State& state) {
  const std::string& text = replyText();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, emptyStart, emptyEnd);
    XML_SetCharacterDataHandler(parser, emptyData);
    // The whole text goes in as one final piece, so Expat also reports a document that ends too
    // early.
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
        XML_STATUS_ERROR) {
      state.SkipWithError("Expat refuses the reply");
    }
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RawExpat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
