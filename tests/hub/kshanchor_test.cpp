// Tests of the gateway-wide state: the host-laid-out records read from a byte image, the
// file directory setting, the guarded hub list under concurrent appends and walks.
#include "hub/kshanchor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SharedState, NullBeforeTheStartRoutineRuns) {
  // A fresh process: earlier tests of this binary may have set the state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test binary again for the child, so its globals hold their
  // initial values whatever earlier tests did here. The child reports through its exit code: 0
  // when all four values are null.
  EXPECT_EXIT(
      {
        bool fresh = gAnchor == nullptr && gHubList == nullptr && WSQL_FileDirectory == nullptr &&
                     WSQL_GetFileDirectory() == nullptr;
        exit(fresh ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LocalServerInfo, FieldsAreReadFromTheHostOffsets) {
  // The bytes are later read through a LocalServerInfo pointer, so the array needs suitable
  // alignment. Bytes not written below stay zero.
  alignas(8) unsigned char image[sizeof(LocalServerInfo)] = {};
  auto put32 = [&](size_t off, uint32_t v) { memcpy(image + off, &v, 4); };
  auto put16 = [&](size_t off, int16_t v) { memcpy(image + off, &v, 2); };
  put32(0, 420);
  // Both capability bits 0x100 and 0x010 are set, which the national-language check requires,
  // along with an unrelated high bit that must not disturb it.
  put32(4, 0x80000110);
  // Copies ten bytes, the nine characters and the NUL; the length stored at offset 72 counts only
  // the nine.
  memcpy(image + 8, "HUB_LOCAL", 10);
  put32(72, 9);
  put16(88, 2);
  // Each name entry is a 16-bit length followed directly by its text. Entries are 140 bytes apart,
  // so the second starts at 100 + 140 = 240 with its text at 242.
  put16(100, 7);
  memcpy(image + 102, "TAVMAIN", 8);
  put16(240, 6);
  memcpy(image + 242, "TAVALT", 7);
  put32(1492, 2024);
  const LocalServerInfo* info = reinterpret_cast<const LocalServerInfo*>(image);
  EXPECT_EQ(info->tavVersion, 420u);
  EXPECT_EQ(info->tavBuild, 2024u);
  EXPECT_TRUE(WSQL_LocalServerIsNLS(info));
  char out[140];
  ASSERT_EQ(WSQL_CopyLocalAlias(info, out, sizeof out), 0);
  EXPECT_STREQ(out, "HUB_LOCAL");
  ASSERT_EQ(WSQL_LocalTavNameCount(info), 2);
  ASSERT_EQ(WSQL_CopyLocalTavName(info, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "TAVMAIN");
  ASSERT_EQ(WSQL_CopyLocalTavName(info, 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "TAVALT");
  // With a count of 2 the valid indexes are 0 and 1, so index 2 is refused with 5.
  EXPECT_EQ(WSQL_CopyLocalTavName(info, 2, out, sizeof out), 5);
}

TEST(LocalServerInfo, UntrustedCountsAndTerminatorsStayInBounds) {
  LocalServerInfo info;
  memset(&info, 'X', sizeof info);  // no terminator anywhere
  // Both the count and the alias length go far beyond what the record can hold. The readers must
  // limit them to the array and field sizes instead of using them as they are.
  info.tavNameCount = 500;
  info.aliasLength = 100000;
  // Only one of the two needed capability bits is set, so the record does not count as
  // national-language capable.
  info.capabilities = 0x100;
  EXPECT_FALSE(WSQL_LocalServerIsNLS(&info));
  EXPECT_EQ(WSQL_LocalTavNameCount(&info), LOCALSERVER_MAX_TAV_NAMES);
  char out[200];
  ASSERT_EQ(WSQL_CopyLocalAlias(&info, out, sizeof out), 0);
  // The alias fills its whole field without a NUL, so the copy must stop at the field size and add
  // its own terminator.
  EXPECT_EQ(strlen(out), sizeof info.aliasName);
  ASSERT_EQ(WSQL_CopyLocalTavName(&info, LOCALSERVER_MAX_TAV_NAMES - 1, out, sizeof out), 0);
  EXPECT_EQ(strlen(out), sizeof info.tavNames[0].name);
  char small[8];
  // A buffer that is too small gives 7 and an empty string, not a shortened alias that could be
  // mistaken for another node's name.
  EXPECT_EQ(WSQL_CopyLocalAlias(&info, small, sizeof small), 7);
  EXPECT_STREQ(small, "");
  // A negative count is treated as no names at all.
  info.tavNameCount = -3;
  EXPECT_EQ(WSQL_LocalTavNameCount(&info), 0);
  EXPECT_EQ(WSQL_CopyLocalAlias(nullptr, out, sizeof out), 5);
}

TEST(Anchor, StopSignalAtItsHostOffsetIsALiveWaitEvent) {
  WSQL_Anchor anchor{};
  ASSERT_EQ(reinterpret_cast<unsigned char*>(&anchor.stopSignal) -
                reinterpret_cast<unsigned char*>(&anchor),
            72);
  ASSERT_EQ(WaitEvent_Initialize(&anchor.stopSignal), 0);
  // The post comes before the wait, so the event has to remember it. The wait then returns at once
  // with the posted value 1, and the deadline keeps a lost post from hanging the test.
  ASSERT_EQ(WaitEvent_Post(&anchor.stopSignal, 1), 0);
  unsigned value = 0;
  timespec deadline = WaitEvent_Deadline(5);
  EXPECT_EQ(kglvmtwf(&anchor.stopSignal, &value, &deadline), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(WaitEvent_Destroy(&anchor.stopSignal), 0);
}

TEST(FileDirectory, DefaultIsHtmlAndTheSettingReplacesIt) {
  unsetenv("KSH_DIRECTORY");
  ASSERT_EQ(WSQL_InitFileDirectory(), 0);
  EXPECT_STREQ(WSQL_GetFileDirectory(), "HTML");
  setenv("KSH_DIRECTORY", "/srv/orvane/html", 1);
  ASSERT_EQ(WSQL_InitFileDirectory(), 0);
  EXPECT_STREQ(WSQL_GetFileDirectory(), "/srv/orvane/html");
  // Compares pointers, not texts: the accessor hands out the global itself.
  EXPECT_EQ(WSQL_FileDirectory, WSQL_GetFileDirectory());
  // An overlong setting is refused with 6, and the directory from the earlier successful call
  // stays in force.
  setenv("KSH_DIRECTORY", std::string(5000, 'd').c_str(), 1);
  EXPECT_EQ(WSQL_InitFileDirectory(), 6);
  EXPECT_STREQ(WSQL_GetFileDirectory(), "/srv/orvane/html");
  unsetenv("KSH_DIRECTORY");
}

// Hubs are opaque here: distinct addresses stand for them.
WSQL_Hub* fakeHub(std::vector<char>& slots, size_t i) {
  // One byte per hub is enough, because the tests only compare these addresses and never read a
  // hub through them.
  return reinterpret_cast<WSQL_Hub*>(&slots[i]);
}

TEST(HubList, AppendsWhileAnotherThreadWalksStayOrderedAndComplete) {
  constexpr size_t kHubs = 3000;
  std::vector<char> slots(kHubs);
  // The list is global to the process, so hubs left by an earlier test have to go before counts
  // and order can be checked.
  WSQL_HubListDelete();
  std::atomic<bool> done{false};
  std::atomic<int> badWalks{0};
  std::thread walker([&] {
    while (!done.load()) {
      size_t expected = 0;
      WSQL_HubListWalk([&](WSQL_Hub* hub) {
        // A walk during the appends may see any number of hubs, but they must be the first ones in
        // append order. After five appends, for example, the only valid sequence is slots 0 to 4;
        // a gap or swap shows up as a mismatch.
        if (hub != fakeHub(slots, expected)) badWalks++;
        expected++;
        return 0;
      });
    }
  });
  for (size_t i = 0; i < kHubs; ++i) ASSERT_EQ(WSQL_HubListAppend(fakeHub(slots, i)), 0);
  done = true;
  // The walker uses `slots` and the counters by reference, so it must have ended before they are
  // judged.
  walker.join();
  EXPECT_EQ(badWalks.load(), 0);
  EXPECT_EQ(WSQL_HubListCount(), kHubs);
  EXPECT_EQ(WSQL_HubListFind([&](WSQL_Hub* h) { return h == fakeHub(slots, 1234); }),
            fakeHub(slots, 1234));
  WSQL_HubListDelete();
  EXPECT_EQ(gHubList, nullptr);
}

TEST(HubList, RemoveFindAndWalkResult) {
  std::vector<char> slots(3);
  WSQL_HubListDelete();
  EXPECT_EQ(WSQL_HubListRemove(fakeHub(slots, 0)), 5);
  EXPECT_EQ(WSQL_HubListAppend(nullptr), 6);
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(WSQL_HubListAppend(fakeHub(slots, i)), 0);
  EXPECT_EQ(WSQL_HubListRemove(fakeHub(slots, 1)), 0);
  // The second removal of the same hub finds nothing and gives 5, the same answer as for the empty
  // list above.
  EXPECT_EQ(WSQL_HubListRemove(fakeHub(slots, 1)), 5);
  std::vector<WSQL_Hub*> seen;
  // The callback answers 42 at the last hub, and the walk passes that nonzero value on as its own
  // result.
  EXPECT_EQ(WSQL_HubListWalk([&](WSQL_Hub* h) {
              seen.push_back(h);
              return h == fakeHub(slots, 2) ? 42 : 0;
            }),
            42);
  // The removed middle hub is skipped, and the remaining two keep their order.
  EXPECT_EQ(seen, (std::vector<WSQL_Hub*>{fakeHub(slots, 0), fakeHub(slots, 2)}));
  EXPECT_EQ(WSQL_HubListFind([](WSQL_Hub*) { return false; }), nullptr);
  WSQL_HubListDelete();
  EXPECT_EQ(WSQL_HubListCount(), 0u);
}

}  // namespace
