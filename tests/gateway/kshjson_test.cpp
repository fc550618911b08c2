// The JSON face's value writers: scaled numbers written exactly, hub timestamps as RFC 3339
// (and texts that are not one left alone), JSON strings escaped with bytes that are not UTF-8
// replaced, and the column types the catalog gives.
#include <stdlib.h>

#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/kshcol.h"
#include "core/kshlst.h"
#include "core/kshutil.h"
#include "gateway/kshjson.h"
#include "tests/support/env_guard.h"

namespace {

// Each value stands for value / 10^scale and is compared as text, so trailing zeros count: 100 at
// scale 1 must stay "10.0". Small values are padded after the point (5 at scale 2 gives "0.05"),
// and a negative scale appends zeros instead (7 at -2 gives "700").
TEST(JsonValues, ScaledNumbersAreExact) {
  struct Case {
    long long value;
    int scale;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0"},          {-1234, 2, "-12.34"}, {1234, 2, "12.34"},   {5, 2, "0.05"},
      {-5, 3, "-0.005"},    {100, 1, "10.0"},     {0, 2, "0.00"},       {7, -2, "700"},
      {2147483647, 4, "214748.3647"}, {-2147483648LL, 0, "-2147483648"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WSQL_JsonScaled(c.value, c.scale), c.text) << c.value << " scale " << c.scale;
  }
}

// The stamps of `texts` under the time zone `zone` (the zone is restored after).
std::vector<std::string> stampsIn(const char* zone, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  {
    // The guard lives in an inner block so that TZ is back to its old value before the second
    // tzset below; otherwise the C library would keep the test's zone for later tests.
    testsupport::EnvGuard tz("TZ", zone);
    tzset();
    for (const std::string& text : texts) {
      std::string stamp;
      // A refused text becomes "(none)", which keeps the results aligned with the inputs.
      out.push_back(WSQL_JsonTimestamp(text.data(), text.size(), &stamp) ? stamp : "(none)");
    }
  }
  tzset();
  return out;
}

// The 16 digits read as century, yy, mm, dd, hh, mm, ss and milliseconds: 1|25|06|10|08|30|12|345
// is 2025-06-10 08:30:12.345, and a leading 0 means 19yy. Month 13, day 00, hour 24, 15 digits, a
// letter and an empty text are refused. The digits are local time: 08:30 stays 08:30 in Berlin and
// only the offset changes.
TEST(JsonValues, HubTimestampsBecomeRfc3339) {
  EXPECT_EQ(stampsIn("UTC", {"1250610083012345", "0991231235959999", "1251301000000000",
                             "1250600000000000", "1250610246000000", "125061008300000",
                             "12506100830000x0", ""}),
            (std::vector<std::string>{"2025-06-10T08:30:12.345Z", "1999-12-31T23:59:59.999Z",
                                      "(none)", "(none)", "(none)", "(none)", "(none)", "(none)"}));
  // Another zone: the offset on that date.
  EXPECT_EQ(stampsIn("Europe/Berlin", {"1250610083000000", "1250110083000000"}),
            (std::vector<std::string>{"2025-06-10T08:30:00.000+02:00",
                                      "2025-01-10T08:30:00.000+01:00"}));
}

TEST(JsonValues, StringsAreEscapedAndKeptUtf8) {
  struct Case {
    // A std::string with its own length, so the case with an embedded NUL reaches the writer
    // whole.
    std::string in;
    const char* out;
    // Counts replacement characters written, one for each bad byte in these cases: the three-byte
    // surrogate gives 3.
    size_t replaced;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", 0},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", 0},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\"", 0},
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", 0},
      {"bell\x07" "del\x7f", "\"bell\\u0007del\\u007f\"", 0},
      {"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d", "\"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d\"", 0},
      {"bad\xff" "x", "\"bad\\ufffdx\"", 1},
      {"cut\xc3", "\"cut\\ufffd\"", 1},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", 3},  // a surrogate is no UTF-8
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(WSQL_AppendJson(&out, c.in.data(), c.in.size()), c.replaced) << c.out;
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  // A null text is written as an empty JSON string, not as null.
  WSQL_AppendJson(&out, static_cast<const char*>(nullptr));
  EXPECT_EQ(out, "\"\"");
}

// The SQL type code alone does not decide: 496 gives integer, number or enumeration, and 452 gives
// timestamp or text, depending on the column passed with it.
TEST(JsonValues, ColumnTypesComeFromTheCatalog) {
  WSQL_Column plain("CPU", "Cpu", false);
  WSQL_Column scaled("USERPCT", "User_Percent", false);
  scaled.SetScale(1);
  WSQL_Column stamp("LCLTMSTMP", "Local_Timestamp", false);
  WSQL_Column write("WRITETIME", "Write_Time", false);
  WSQL_Column text("ORIGINNODE", "System_Name", false);
  WSQL_Column enumerated("SEVERITY", "Severity", false);
  // A single value pair is enough to turn 496 from integer into enumeration.
  LinkedList* pairs = new LinkedList(destroy_WSQL_Enum);
  pairs->AppendEntry(new WSQL_Enum("Critical", "4"));
  enumerated.SetEnums(pairs);
  EXPECT_STREQ(WSQL_JsonColumnType(&plain, 496), "integer");
  EXPECT_STREQ(WSQL_JsonColumnType(&plain, 501), "integer");  // nullable SMALLINT
  EXPECT_STREQ(WSQL_JsonColumnType(&scaled, 496), "number");
  EXPECT_STREQ(WSQL_JsonColumnType(&stamp, 452), "timestamp");
  EXPECT_STREQ(WSQL_JsonColumnType(&write, 452), "timestamp");
  EXPECT_STREQ(WSQL_JsonColumnType(&text, 452), "text");
  EXPECT_STREQ(WSQL_JsonColumnType(&enumerated, 496), "enumeration");
}

}  // namespace
