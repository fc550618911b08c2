// Base services, the alias registry and the keyed tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/alias/alias.h"
#include "platform/base/base.h"
#include "platform/keytree/keytree.h"
#include "platform/recovery/recovery.h"

// Exercises the platform's small services one by one and pins down the status numbers their
// callers get back: environment settings, system facts, tokenizing, one-time set-up, handles, the
// ordered tree and fault recovery. Handles, tree and recovery frames are created and given up
// inside a single test, so the tests do not depend on their order. Two counters live outside the
// tests; each serves one test, whose callback increments it.
TEST(Base, GetEnvFallsBackToTheDefaultWhenUnsetOrEmpty) {
  setenv("ORVANE_TEST_SETTING", "", 1);
  EXPECT_STREQ(Base_GetEnv("ORVANE_TEST_SETTING", "dflt"), "dflt");
  setenv("ORVANE_TEST_SETTING", "42", 1);
  EXPECT_STREQ(Base_GetEnv("ORVANE_TEST_SETTING", "dflt"), "42");
  EXPECT_EQ(Base_GetEnvInt("ORVANE_TEST_SETTING", 7), 42);
  // A number followed by other characters does not count as a number: 4x gives the default 7, not
  // 4.
  setenv("ORVANE_TEST_SETTING", "4x", 1);
  EXPECT_EQ(Base_GetEnvInt("ORVANE_TEST_SETTING", 7), 7);
  unsetenv("ORVANE_TEST_SETTING");
}

// Every numeric setting is read alike: unset or empty gives the default, a number in range
// itself, one out of range the nearest bound, anything else the default, with one warning on
// standard error naming the setting and what is used instead.
TEST(Base, RangedSettingsWarnAboutValuesOutOfRangeOrNotNumbers) {
  struct Case {
    const char* given;  // null: unset
    long expected;
    bool warned;
  } cases[] = {
      {nullptr, 7, false}, {"", 7, false},     {"12", 12, false},   {"1", 1, false},
      {"64", 64, false},   {"1000", 64, true}, {"-1", 1, true},     {"0", 1, true},
      {"abc", 7, true},    {"4x", 7, true},    {"99999999999999999999", 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(unset)");
    if (c.given) setenv("ORVANE_TEST_RANGED", c.given, 1);
    else unsetenv("ORVANE_TEST_RANGED");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Base_GetEnvRange("ORVANE_TEST_RANGED", 7, 1, 64), c.expected);
    std::string warning = testing::internal::GetCapturedStderr();
    if (c.warned) {
      EXPECT_NE(warning.find("ORVANE_TEST_RANGED"), std::string::npos) << warning;
      EXPECT_NE(warning.find(std::to_string(c.expected) + " is used"), std::string::npos) << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
  }
  // Once per setting and value: a setting read on every use does not flood the log.
  setenv("ORVANE_TEST_RANGED", "abc", 1);
  testing::internal::CaptureStderr();
  Base_GetEnvRange("ORVANE_TEST_RANGED", 7, 1, 64);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  unsetenv("ORVANE_TEST_RANGED");
}

TEST(Base, InfoNamesTheSystemAndRefusesSmallBuffers) {
  char name[256];
  EXPECT_EQ(Base_Info(BASE_INFO_SYSTEM_NAME, name, sizeof name), 0);
  EXPECT_GT(strlen(name), 0u);
  char tiny[1];
  // One byte holds only the terminator, so the name is refused with 7 rather than cut; the
  // selector 3 gets 5.
  EXPECT_EQ(Base_Info(BASE_INFO_SYSTEM_NAME, tiny, sizeof tiny), 7);
  EXPECT_EQ(Base_Info(3, name, sizeof name), 5);
}

TEST(Base, TokenizeSkipsEmptyTokensAndStopsAtTheLimit) {
  char text[] = " a,,b c ,d";
  char* tokens[3];
  // The leading blank, the double comma and the blank before a comma yield no tokens. With room
  // for three pointers d is left out, so the result is 3, not 4.
  ASSERT_EQ(Base_Tokenize(text, ", ", tokens, 3), 3);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b");
  EXPECT_STREQ(tokens[2], "c");
}

static int onceRuns = 0;
TEST(Base, InitializeOnceRunsOnce) {
  static Base_Once control = BASE_ONCE_INIT;
  for (int i = 0; i < 3; i++) {
    Base_InitializeOnce(&control, [](void* arg) { *static_cast<int*>(arg) += 1; }, &onceRuns,
                        "base_test", __LINE__);
  }
  EXPECT_EQ(onceRuns, 1);
}

TEST(Alias, HandlesResolveUntilReleasedAndAreNotReused) {
  int a = 0, b = 0;
  unsigned ha = 0, hb = 0;
  ASSERT_EQ(Alias_Reserve(&a, &ha), 0);
  ASSERT_EQ(Alias_Reserve(&b, &hb), 0);
  EXPECT_NE(ha, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(Alias_Convert(ha), &a);
  EXPECT_EQ(Alias_Release(ha), 0);
  EXPECT_EQ(Alias_Convert(ha), nullptr);
  EXPECT_EQ(Alias_Release(ha), 5);
  unsigned hc = 0;
  ASSERT_EQ(Alias_Reserve(&a, &hc), 0);
  // Reserving the same address again must give a new number, so that a stale ha does not reach the
  // new entry.
  EXPECT_NE(hc, ha);
  Alias_Release(hb);
  Alias_Release(hc);
}

namespace {
struct Named {
  std::string key;
};
int deleted = 0;
}  // namespace

TEST(KeyTree, WalksInAscendingOrderAndOwnsItsObjects) {
  KeyTree* tree = nullptr;
  ASSERT_EQ(KeyTree_Create(
                &tree, [](const char* a, const char* b) { return strcmp(a, b); },
                [](void* o) { return static_cast<Named*>(o)->key.c_str(); },
                [](void* o) {
                  deleted++;
                  delete static_cast<Named*>(o);
                }),
            0);
  for (const char* k : {"Z9SRV.TSITDESC", "APPL.T1", "SYSTEM.SYSAPPLS"}) {
    ASSERT_EQ(KeyTree_Insert(tree, new Named{k}), 0);
  }
  Named dup{"APPL.T1"};
  // dup lives on the stack, so a refused insert must leave ownership with the caller; the final
  // count of 3 also relies on that.
  EXPECT_EQ(KeyTree_Insert(tree, &dup), 4);
  EXPECT_NE(KeyTree_Find(tree, "APPL.T1"), nullptr);
  EXPECT_EQ(KeyTree_Find(tree, "appl.t1"), nullptr);

  std::vector<std::string> order;
  KeyTree_Cursor cursor;
  KeyTree_Reset(tree, &cursor);
  while (void* o = KeyTree_Next(tree, &cursor)) order.push_back(static_cast<Named*>(o)->key);
  EXPECT_EQ(order, (std::vector<std::string>{"APPL.T1", "SYSTEM.SYSAPPLS", "Z9SRV.TSITDESC"}));

  EXPECT_EQ(KeyTree_Delete(tree, "APPL.T1"), 0);
  EXPECT_EQ(KeyTree_Delete(tree, "APPL.T1"), 5);
  EXPECT_EQ(deleted, 1);
  // KeyTree_Delete freed one object and this call frees the two that are left: 1 + 2 = 3.
  KeyTree_Destroy(tree);
  EXPECT_EQ(deleted, 3);
}

TEST(Recovery, AFaultReturnsToTheFrameWithStatus8) {
  Recovery_Frame frame;
  Recovery_Push(&frame, "guarded");
  int rc = Recovery_Run(&frame, []() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(rc, 8);
  EXPECT_TRUE(frame.faulted);
  EXPECT_NE(strstr(frame.fault, "guarded"), nullptr);
  Recovery_Drop(&frame);

  // The same frame is used again after the drop, and the earlier fault must not show in it.
  Recovery_Push(&frame, "fine");
  EXPECT_EQ(Recovery_Run(&frame, [] { return 5; }), 5);
  EXPECT_FALSE(frame.faulted);
  Recovery_Drop(&frame);
}

TEST(Base, InfoNamesTheProgramFolder) {
  char folder[4096];
  ASSERT_EQ(Base_Info(BASE_INFO_PROGRAM_FOLDER, folder, sizeof folder), 0);
  std::string self = std::string(folder) + "/test_platform";
  EXPECT_EQ(access(self.c_str(), X_OK), 0) << self;
}
