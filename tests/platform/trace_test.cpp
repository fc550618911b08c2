// Trace settings: masks, class names, per-unit items, run-time changes; escaped messages.
#include "platform/trace/trace.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

// Drives the trace's settings parser and its writer through two anchors, one that the settings
// address by its unit name and one that they leave to the general mask. A test configures the
// trace, then either syncs the anchors and compares the masks they get, or prints to a temporary
// file and reads it back. The settings outlive a single test, so the tests that try other masks go
// back to "error" at the end.
static Trace_Anchor kshreqAnchor = TRACE_ANCHOR("kshreq");
static Trace_Anchor otherAnchor = TRACE_ANCHOR("kshlst");

// A unit's own item replaces the general mask for that unit: "flow kshreq=detail|dump" gives
// kshreq no TRACE_FLOW bit. Without a general word, as in "kshreq=0xff", the other unit gets
// TRACE_ERROR.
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

// Every control character of a message is written escaped, so one call writes one line and a
// message cannot forge a line of the trace's own.
TEST(Trace, ControlCharactersOfAMessageAreEscaped) {
  char path[] = "/tmp/trace_escape_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed here, as the trace is given the path and not the descriptor.
  close(fd);
  ASSERT_EQ(Trace_SetFile(path), 0);
  ASSERT_EQ(Trace_Configure("error"), 0);
  struct Case {
    const char* message;
    const char* written;
  } cases[] = {
      {"select\n2026-01-01 00:00:00.000 [1] kshreq: forged", "select\\n2026-01-01 00:00:00.000 [1] kshreq: forged"},
      {"cr\rtab\tend", "cr\\rtab\\tend"},
      {"bell\x07 esc\x1b del\x7f", "bell\\x07 esc\\x1b del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) Trace_Printf(&kshreqAnchor, TRACE_ERROR, "%s", c.message);
  Trace_SetFile(nullptr);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> lines;
  char line[1024];
  while (fgets(line, sizeof line, f)) lines.push_back(line);
  fclose(f);
  unlink(path);
  // A raw newline in the first message would make six lines out of five cases.
  ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string expected = std::string("kshreq: ") + cases[i].written + "\n";
    // Compares the end of the line, as the trace puts text of its own in front of the unit name.
    // The size check comes first because the subtraction below would wrap on a shorter line.
    ASSERT_GE(lines[i].size(), expected.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - expected.size()), expected) << i;
  }
}
