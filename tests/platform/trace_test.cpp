// Trace settings: masks, class names, per-unit items, run-time changes.
#include "platform/trace/trace.h"

#include <gtest/gtest.h>

static Trace_Anchor kshreqAnchor = TRACE_ANCHOR("kshreq");
static Trace_Anchor otherAnchor = TRACE_ANCHOR("kshlst");

TEST(Trace, SettingsTakeMasksNamesAndPerUnitItems) {
  struct Case {
    const char* settings;
    unsigned kshreq;
    unsigned other;
  } cases[] = {
      {"0x90", 0x90, 0x90},
      {"error,state", TRACE_ERROR | TRACE_STATE, TRACE_ERROR | TRACE_STATE},
      {"kshreq=0xff", 0xff, TRACE_ERROR},
      {"flow kshreq=detail|dump", TRACE_DETAIL | TRACE_DUMP, TRACE_FLOW},
      {"none", 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Trace_Configure(c.settings), 0) << c.settings;
    EXPECT_EQ(Trace_Sync(&kshreqAnchor), c.kshreq) << c.settings;
    EXPECT_EQ(Trace_Sync(&otherAnchor), c.other) << c.settings;
  }
  Trace_Configure("error");
}

TEST(Trace, UnknownSettingsAreRefusedAndLeaveTheOldOnes) {
  ASSERT_EQ(Trace_Configure("state"), 0);
  EXPECT_EQ(Trace_Configure("loud"), 6);
  EXPECT_EQ(Trace_Configure("kshreq="), 6);
  EXPECT_EQ(Trace_Configure("0x1ff"), 6);
  EXPECT_EQ(Trace_Sync(&otherAnchor), static_cast<unsigned>(TRACE_STATE));
  Trace_Configure("error");
}
