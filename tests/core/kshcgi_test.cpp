// Query strings: hexadecimal escapes, in-place unescaping and the split into name/value pairs.
#include "core/kshcgi.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Runs tables of inputs through x2c, WSQL_UnescapeURL and WSQL_ParseQueryString. The last two work
// on the caller's buffer, so the table cases are first copied into a writable vector. For the
// splitter, parse() makes that copy, checks where the returned pointers lie and turns them into
// strings, so a whole result compares in one step.
TEST(Cgi, HexDigitsGiveTheirByte) {
  struct Case {
    const char* hex;
    unsigned char byte;
  } cases[] = {
      {"41", 'A'}, {"6a", 'j'}, {"6A", 'j'}, {"20", ' '}, {"26", '&'},
      {"ff", 0xff}, {"Ff", 0xff}, {"00", 0}, {"7e", '~'}, {"2B", '+'},
  };
  for (const Case& c : cases) {
    // Where char is signed, an uncast 0xff would compare as -1 against 255.
    EXPECT_EQ(static_cast<unsigned char>(x2c(c.hex)), c.byte) << c.hex;
  }
}

TEST(Cgi, UnescapeDecodesInPlace) {
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"a%20b+c", "a b c"}, {"%41", "A"},   {"100%", "100%"}, {"%4", "%4"},
      {"a%", "a%"},         {"++", "  "},   {"%2B%25", "+%"}, {"", ""},
      {"plain", "plain"},   {"x%3d%3D", "x=="},
  };
  // Decoding is single pass: "%2B%25" must give "+%", with the decoded plus not turned into a
  // space.
  for (const Case& c : cases) {
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    WSQL_UnescapeURL(text.data());
    EXPECT_STREQ(text.data(), c.decoded) << c.text;
  }
  WSQL_UnescapeURL(nullptr);  // nothing to do, no crash
}

typedef std::vector<std::pair<std::string, std::string>> Pairs;

Pairs parse(const char* query, int maxPairs) {
  std::vector<char> text(query, query + strlen(query) + 1);
  // Pair i uses slots 2*i and 2*i+1. The floor of one pair keeps a negative maxPairs from becoming
  // a huge size.
  std::vector<char*> slots(2 * static_cast<size_t>(maxPairs > 0 ? maxPairs : 1), nullptr);
  int n = WSQL_ParseQueryString(text.data(), slots.data(), maxPairs);
  Pairs pairs;
  for (int i = 0; i < n; ++i) {
    char* name = slots[2 * static_cast<size_t>(i)];
    char* value = slots[2 * static_cast<size_t>(i) + 1];
    // Every pair points into the caller's buffer.
    EXPECT_TRUE(name >= text.data() && name < text.data() + text.size()) << query;
    EXPECT_TRUE(value >= text.data() && value < text.data() + text.size()) << query;
    // Copies both strings, since the pointers die with text on return.
    pairs.emplace_back(name, value);
  }
  return pairs;
}

TEST(Cgi, QueryStringSplitsIntoPairs) {
  struct Case {
    const char* query;
    int maxPairs;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=x%26y&c", 10, {{"a", "1"}, {"b", "x&y"}, {"c", ""}}},
      {"a=1&b=2&c=3", 2, {{"a", "1"}, {"b", "2"}}},
      {"action=get&table=Z9SRV.TSITDESC", 8, {{"action", "get"}, {"table", "Z9SRV.TSITDESC"}}},
      {"a=", 4, {{"a", ""}}},
      {"=v", 4, {{"", "v"}}},
      {"a=1&", 4, {{"a", "1"}}},
      {"a=b=c", 4, {{"a", "b=c"}}},
      {"n%20x=a+b%20c", 4, {{"n%20x", "a b c"}}},  // names stay as they came
      {"a=1&&b=2", 4, {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"", 4, {}},
      {"a=1", 0, {}},
  };
  // Splitting must precede decoding: in "b=x%26y" the escaped ampersand stays inside the value,
  // giving "x&y".
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.query, c.maxPairs), c.pairs) << c.query;
  }
  char* slots[2];
  EXPECT_EQ(WSQL_ParseQueryString(nullptr, slots, 1), 0);
}

}  // namespace
