// Text helpers (comparison, copies, trimming, attribute names) and date/time helpers
// (variables in file-name patterns, the hub timestamp) checked against the local clock.
#include "core/kshutil.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gen/gen.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so the tables fix its sign and not its size: a helper
// that returns 32 for a larger letter gives (32 > 0) - (32 < 0) = 1 and passes.
int sign(int v) { return (v > 0) - (v < 0); }

// When one text is a prefix of the other, the shorter sorts first: "ab" against "abc" gives -1 and
// the reverse gives 1.
TEST(Compare, IgnoresCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0}, {"", "", 0},       {"abc", "abd", -1}, {"B", "a", 1},
      {"abc", "ab", 1},  {"ab", "abc", -1}, {"a_b", "A_B", 0},  {"Z9SRV", "z9srv", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(WSQL_CaseCompare(c.a, c.b)), c.sign) << c.a << " / " << c.b;
  }
}

// The limit can decide the outcome: "abcX" and "ABCy" agree over 3 characters and differ at the
// fourth, so n = 3 gives 0 and n = 4 gives -1. A limit of 0 compares nothing, and one past the end
// stops at the terminator, as with "ab", "AB" and 10.
TEST(Compare, StopsAfterNCharacters) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int sign;
  } cases[] = {
      {"abcX", "ABCy", 3, 0}, {"abcX", "ABCy", 4, -1}, {"abc", "xyz", 0, 0},
      {"ab", "AB", 10, 0},    {"ab", "ABC", 10, -1},   {"hello", "HELP", 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(WSQL_NCaseCompare(c.a, c.b, c.n)), c.sign) << c.a << " / " << c.b << " " << c.n;
  }
}

// A length of 0 stands for the whole text, not for an empty copy: "abcdef" with 0 gives "abcdef",
// with 3 it gives "abc".
TEST(Strdup, CopiesWholeOrPartAndAlwaysTerminates) {
  struct Case {
    const char* text;
    size_t length;
    const char* copy;
  } cases[] = {
      {"abcdef", 0, "abcdef"}, {"abcdef", 3, "abc"}, {"", 0, ""},
      {"abc", 50, "abc"},  // a length beyond the text stops at its end
  };
  for (const Case& c : cases) {
    // The caller owns the copy and releases it with free, so the holder uses free as its deleter;
    // that also covers an early return from a failed ASSERT.
    std::unique_ptr<char, decltype(&free)> copy(WSQL_Strdup(c.text, c.length), free);
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_NE(copy.get(), c.text);
    EXPECT_STREQ(copy.get(), c.copy);
  }
  // A null text gives a null result whatever the length, not an empty string.
  EXPECT_EQ(WSQL_Strdup(nullptr, 0), nullptr);
  EXPECT_EQ(WSQL_Strdup(nullptr, 4), nullptr);
}

// Length 0 again means the whole text. A length inside the text cuts first and trims afterwards:
// "abc  xyz" with 5 is "abc  ", which becomes "abc". A tab is not a blank here, so "ab\t " loses
// its space and keeps the tab.
TEST(CopyUnpad, DropsTrailingBlanksOnly) {
  struct Case {
    const char* src;
    size_t length;
    const char* result;
  } cases[] = {
      {"ab  ", 0, "ab"},      {"   ", 0, ""},         {"a b  ", 0, "a b"},
      {"abc  xyz", 5, "abc"}, {"ab\t ", 0, "ab\t"},   {"  ab", 0, "  ab"},
      {"", 0, ""},            {"abc", 10, "abc"},
  };
  for (const Case& c : cases) {
    std::vector<char> src(c.src, c.src + strlen(c.src) + 1);
    // The fill of 'x' means that the terminator found in the result was written by the call and
    // was not there before.
    std::vector<char> dst(strlen(c.src) + 1, 'x');
    EXPECT_EQ(WSQL_CopyUnpad(dst.data(), src.data(), c.length), dst.data());
    EXPECT_STREQ(dst.data(), c.result) << "'" << c.src << "'";
    EXPECT_STREQ(src.data(), c.src) << "src is left alone when dst is given";

    // A null destination trims the source itself and returns it. This call has to come second,
    // because it changes the text that the check above compares with the original.
    EXPECT_EQ(WSQL_CopyUnpad(nullptr, src.data(), c.length), src.data());
    EXPECT_STREQ(src.data(), c.result) << "in place: '" << c.src << "'";
  }
}

// Leading characters are dropped up to the first letter, then what is neither letter, digit nor
// underscore: "2nd_Value" becomes "nd_Value" and "Free (MB)" becomes "FreeMB". Both bytes of a
// UTF-8 accented letter go. A name with no letter ends up empty, and the return value is still 0.
TEST(ConvertAttr, KeepsAnIdentifierStartingWithALetter) {
  struct Case {
    const char* name;
    const char* identifier;
  } cases[] = {
      {"%Disk Used", "DiskUsed"}, {"2nd_Value", "nd_Value"}, {"12 34", ""},
      {"", ""},                   {"_x_1", "x_1"},           {"Free (MB)", "FreeMB"},
      {"Ab\xc3\xa9z", "Abz"},     {"Plain", "Plain"},        {"%%%", ""},
  };
  for (const Case& c : cases) {
    std::vector<char> name(c.name, c.name + strlen(c.name) + 1);
    EXPECT_EQ(WSQL_ConvertAttr(name.data()), 0);
    EXPECT_STREQ(name.data(), c.identifier) << c.name;
  }
}

// The start is the offset of the first '$' and the end lies one past the closing one: in
// "file_$yymmdd$.xml" they are 5 and 13. Fields are numbered 1 to 6 from year to second, with 0
// for an unknown pair. The pair mm is the month after yy and the minute after hh; as the first
// pair or after dd it is refused with 6, while mo and mi are plain.
TEST(DateTimeVariable, ParsesTheFirstVariable) {
  struct Case {
    const char* pattern;
    int rc;
    int start;
    int end;
    int count;
    std::vector<int> fields;
  } cases[] = {
      {"file_$yymmdd$.xml", 0, 5, 13, 3, {1, 2, 3}},
      {"$hhmmss$", 0, 0, 8, 3, {4, 5, 6}},
      {"$YYMoDD$", 0, 0, 8, 3, {1, 2, 3}},
      {"log$yymmddhhmiss$.txt", 0, 3, 17, 6, {1, 2, 3, 4, 5, 6}},
      {"$hhMM$", 0, 0, 6, 2, {4, 5}},
      {"a$yyxx$b", 0, 1, 7, 2, {1, 0}},
      {"$$", 0, 0, 2, 0, {}},
      {"x$hhmi$y$dd$", 0, 1, 7, 2, {4, 5}},
      {"$mmdd$", 6, 0, 6, 0, {}},
      {"$ddmm$", 6, 0, 6, 1, {3}},
      {"$y$", 6, 0, 3, 1, {0}},
      {"$y$abcdefghij", 6, 0, 3, 6, {0, 0, 0, 0, 0, 0}},
      {"nodollar", 5, -1, 0, 0, {}},
      {"one$only", 5, -1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<char> pattern(c.pattern, c.pattern + strlen(c.pattern) + 1);
    dateTimeVariableParms parms;
    // Filling the struct with a pattern shows that the values checked below were set by the
    // parser, also when it reports 5 or 6.
    memset(&parms, 0x5a, sizeof parms);
    ASSERT_EQ(parseDateTimeVariable(pattern.data(), &parms), c.rc) << c.pattern;
    EXPECT_EQ(parms.start, c.start) << c.pattern;
    // Code 5 means that the pattern holds no complete variable. The start is then -1, which reads
    // as 65535 in 16 unsigned bits, and there are no fields to compare.
    if (c.rc == 5) {
      EXPECT_EQ(static_cast<uint16_t>(parms.start), 65535u);
      EXPECT_EQ(parms.count, 0u);
      continue;
    }
    // The end is compared for accepted patterns only; in the rows with code 6 the table's end
    // value is not used.
    if (c.rc == 0) {
      EXPECT_EQ(parms.end, c.end) << c.pattern;
    }
    ASSERT_EQ(parms.count, c.count) << c.pattern;
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(parms.fields[i], c.fields[i]) << c.pattern;
    EXPECT_STREQ(pattern.data(), c.pattern) << "the pattern is not changed";
  }
}

// Runs `make` with the local time read before and after; retries when the clock moved
// between the two reads, so that the result belongs to one known moment.
std::string atStableTime(const std::function<std::string()>& make, Gen_Time* when) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Gen_Time before, after;
    Gen_LocalTime(&before);
    std::string result = make();
    Gen_LocalTime(&after);
    // Equality down to the second is enough, since the texts built here use no finer unit than the
    // second.
    if (before.year == after.year && before.month == after.month && before.day == after.day &&
        before.hour == after.hour && before.minute == after.minute &&
        before.second == after.second) {
      *when = before;
      // The moment is stored on this path only; after twenty failed attempts the caller gets an
      // empty string and its time stays unset.
      return result;
    }
  }
  // ADD_FAILURE records the failure and goes on, which is needed here because the fatal FAIL can't
  // be used in a function that returns a value.
  ADD_FAILURE() << "the clock never held still";
  return std::string();
}

// Pads to two digits, so 7 becomes "07".
std::string two(int v) {
  char b[8];
  snprintf(b, sizeof b, "%02d", v);
  return b;
}

// The expected texts are functions of the time, because the moment is known only after the call
// has been made.
TEST(DateTimeVariable, InsertsTheCurrentLocalTime) {
  struct Case {
    const char* pattern;
    std::function<std::string(const Gen_Time&)> expected;
  } cases[] = {
      {"file_$yymmdd$.xml",
       [](const Gen_Time& t) {
         return "file_" + two(t.year % 100) + two(t.month) + two(t.day) + ".xml";
       }},
      {"$hhmmss$", [](const Gen_Time& t) { return two(t.hour) + two(t.minute) + two(t.second); }},
      {"a$ddhhmi$", [](const Gen_Time& t) { return "a" + two(t.day) + two(t.hour) + two(t.minute); }},
      // A pair that names no field stays as written.
      {"x$yyzz$y", [](const Gen_Time& t) { return "x" + two(t.year % 100) + "zz" + "y"; }},
      {"$$.log", [](const Gen_Time&) { return std::string(".log"); }},
      {"plain.xml", [](const Gen_Time&) { return std::string("plain.xml"); }},
      {"x$hhmi$y$dd$", [](const Gen_Time& t) { return "x" + two(t.hour) + two(t.minute) + "y$dd$"; }},
  };
  for (const Case& c : cases) {
    std::vector<char> pattern(c.pattern, c.pattern + strlen(c.pattern) + 1);
    dateTimeVariableParms parms;
    int rc = parseDateTimeVariable(pattern.data(), &parms);
    // Code 5 is let through on purpose: parms from a pattern without a variable must still be
    // accepted below and give the pattern back unchanged, as for "plain.xml".
    ASSERT_TRUE(rc == 0 || rc == 5) << c.pattern;
    Gen_Time when;
    std::string out = atStableTime(
        [&] {
          // Exactly the documented room, on the heap so that the sanitizer sees any overrun.
          std::unique_ptr<char[]> buffer(new char[strlen(c.pattern) + 1]);
          EXPECT_EQ(insertDateTimeValue(c.pattern, buffer.get(), &parms), 0);
          return std::string(buffer.get());
        },
        &when);
    EXPECT_EQ(out, c.expected(when)) << c.pattern;
  }
}

// Between its two '$' the variable has room for one pair, yet six fields are claimed. The
// insertion has to check the parms against the pattern, answer 6 and still leave the plain pattern
// in the output.
TEST(DateTimeVariable, ParmsThatDoNotFitThePatternAreRefused) {
  const char* pattern = "ab$yy$";
  dateTimeVariableParms parms;
  memset(&parms, 0, sizeof parms);
  parms.start = 2;
  parms.end = 6;
  parms.count = 6;  // far more fields than the variable has room for
  std::unique_ptr<char[]> out(new char[strlen(pattern) + 1]);
  EXPECT_EQ(insertDateTimeValue(pattern, out.get(), &parms), 6);
  EXPECT_STREQ(out.get(), pattern);

  // The count is corrected first, so that this refusal can come only from the end.
  parms.count = 1;
  parms.end = 40;  // beyond the pattern
  EXPECT_EQ(insertDateTimeValue(pattern, out.get(), &parms), 6);
  EXPECT_STREQ(out.get(), pattern);
}

// The layout is one century digit counted from 1900, then yymmddhhmmss, then three zeros: 1 + 12 +
// 3 = 16. For the year 2031 the first digit is (2031 - 1900) / 100 = 1, followed by 31.
TEST(TimeStamp, IsSixteenDigitsOfTheLocalTime) {
  Gen_Time when;
  std::string stamp = atStableTime(
      [] {
        char out[17];
        // With no zero byte in the array, a missing terminator makes strnlen return 17 and the
        // size check fails, instead of reading on past the array.
        memset(out, 'x', sizeof out);
        genTimeStamp(out);
        return std::string(out, strnlen(out, sizeof out));
      },
      &when);
  ASSERT_EQ(stamp.size(), 16u);
  char expected[32];
  snprintf(expected, sizeof expected, "%d%02d%02d%02d%02d%02d%02d000", (when.year - 1900) / 100,
           when.year % 100, when.month, when.day, when.hour, when.minute, when.second);
  EXPECT_EQ(stamp, expected);
  // The guard keeps the check true outside this century, where the first digit is another one.
  if (when.year >= 2000 && when.year < 2100) {
    EXPECT_EQ(stamp[0], '1');
  }
  EXPECT_EQ(stamp.substr(13), "000");
}

}  // namespace
