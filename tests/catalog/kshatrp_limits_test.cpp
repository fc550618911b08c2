// Attribute files at the limits of their numbers: lengths of INT_MAX, beyond it and below 0,
// and many long items in one file. The running offset of the lengths must neither overflow
// (the sanitizer build stops on that) nor take refused lengths, and the items still enter
// the catalog.
#include "catalog/kshatrp.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "catalog/kshcat.h"
#include "catalog_fixture.h"

namespace {

// Items of application OLNX, table CPUUSE, each "entr ATTR", a name, a column and the given
// length line (none when empty).
std::string items(const std::vector<std::string>& lengths) {
  std::string text = "appl OLNX\ntabl CPUUSE\n";
  for (size_t i = 0; i < lengths.size(); i++) {
    text += "entr ATTR\nname Cpu_Use.Field_" + std::to_string(i) + "\ncolu F" +
            std::to_string(i) + "\n";
    if (!lengths[i].empty()) text += "slng " + lengths[i] + "\n";
  }
  return text;
}

// Parses `text` as "limits.atr" into a catalog of its own and keeps the parser for a look at
// its running offset.
struct ParsedFile {
  explicit ParsedFile(const std::string& text) : parser(&catalog) {
    dir.write("limits.atr", text);
    rc = parser.parseFile(dir.path().c_str(), "limits.atr");
  }
  size_t columns() {
    WSQL_Table* t = catalog.GetTable("OLNX.CPUUSE");
    return t != nullptr ? t->Columns()->NumEntries() : 0;
  }

  ScratchDir dir;
  WSQL_Catalog catalog;
  WSQL_AttrParser parser;
  int rc = -1;
};

const int64_t kMax = INT_MAX;

TEST(AttrParserLimits, LengthsAtAndBeyondTheIntRange) {
  struct Case {
    std::vector<std::string> lengths;
    int64_t offset;      // sum of the lengths the items keep
    bool refused;        // an error trace line names a refused length
  } cases[] = {
      // The length that used to overflow the offset when another item followed it.
      {{"2147483647", ""}, kMax + 4, false},
      {{"2147483647", "2147483647", "2147483647"}, 3 * kMax, false},
      {{"0", "2147483647"}, kMax, false},
      // Beyond INT_MAX, beyond any long, and negative: refused, the item keeps its 4.
      {{"2147483648", "1"}, 4 + 1, true},
      {{"99999999999999999999999999", "1"}, 4 + 1, true},
      {{"-1", "1"}, 4 + 1, true},
      {{"-2147483648", "-99999999999999999999"}, 4 + 4, true},
      // A refused length leaves the one given before it in the same item.
      {{"10\nslng -5"}, 10, true},
      {{"10\nslng 2147483648"}, 10, true},
  };
  for (const Case& c : cases) {
    TraceCapture trace("error");
    std::string text = items(c.lengths);
    ParsedFile f(text);
    EXPECT_EQ(f.rc, 0) << text;
    EXPECT_EQ(f.parser.attributeOffset(), c.offset) << text;
    EXPECT_EQ(f.columns(), c.lengths.size()) << text;  // lengths never cost an item
    EXPECT_EQ(trace.has("Attribute length"), c.refused) << text;
  }
}

TEST(AttrParserLimits, ManyLongItemsInOneFile) {
  const int count = 5000;
  std::vector<std::string> lengths(count, "2147483647");
  ParsedFile f(items(lengths));
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.parser.attributeOffset(), count * kMax);
  EXPECT_EQ(f.columns(), static_cast<size_t>(count));
}

TEST(AttrParserLimits, TheOffsetStartsAgainWithEveryFile) {
  ScratchDir dir;
  dir.write("a.atr", items({"2147483647", "2147483647"}));
  dir.write("b.atr", items({"7"}));
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  ASSERT_EQ(parser.parseFile(dir.path().c_str(), "a.atr"), 0);
  EXPECT_EQ(parser.attributeOffset(), 2 * kMax);
  ASSERT_EQ(parser.parseFile(dir.path().c_str(), "b.atr"), 0);
  EXPECT_EQ(parser.attributeOffset(), 7);
}

}  // namespace
