// Tests of WaitEvent: a post is handed to exactly one waiter, and the timed waits end with
// 110 at their deadline.
#include "core/kshwait.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace {

class WaitEventTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WaitEvent_Initialize(&event), 0); }
  void TearDown() override { EXPECT_EQ(WaitEvent_Destroy(&event), 0); }
  WaitEvent event;
};

// Reads the realtime clock, the one inMillis builds its deadlines from, and looks at the
// nanoseconds only when the seconds are equal.
bool reached(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The nanoseconds must stay below one billion, so the excess is carried: 900 ms past the second
// plus 150 ms is 1050000000 ns, which becomes one more second and 50000000 ns.
timespec inMillis(long ms) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_nsec += ms * 1000000L;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

TEST_F(WaitEventTest, PostBeforeWaitIsConsumedOnce) {
  ASSERT_EQ(WaitEvent_Post(&event, 1009), 0);
  unsigned value = 0;
  EXPECT_EQ(kglvmwfe(&event, &value), 0);
  EXPECT_EQ(value, 1009u);
  EXPECT_EQ(event.posted, 0u);
  EXPECT_EQ(event.value, 0u);
  // This deadline has passed by the time the wait looks at it, so the second wait ends with 110
  // without hanging, and 0 replaces the 77.
  timespec past = inMillis(0);
  value = 77;
  EXPECT_EQ(kglvmtwf(&event, &value, &past), 110);
  EXPECT_EQ(value, 0u);
}

TEST_F(WaitEventTest, WaiterWakesOnPostFromAnotherThread) {
  unsigned value = 0;
  int rc = -1;
  std::thread waiter([&] { rc = kglvmwfe(&event, &value); });
  // The pause makes it likely that the waiter is already blocked, but the result doesn't depend on
  // it, since an early post is kept for the next wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(WaitEvent_Post(&event, 4), 0);
  // The join must come before the reads, as the other thread writes rc and value.
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(value, 4u);
}

TEST_F(WaitEventTest, TimedWaitReturns110AtTheDeadline) {
  timespec deadline = inMillis(150);
  unsigned value = 5;
  EXPECT_EQ(kglvmtwf(&event, &value, &deadline), 110);
  EXPECT_TRUE(reached(deadline));
  EXPECT_EQ(value, 0u);
}

TEST_F(WaitEventTest, TimedWaitEndsEarlyOnPost) {
  timespec deadline = WaitEvent_Deadline(30);
  unsigned value = 0;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WaitEvent_Post(&event, 1);
  });
  EXPECT_EQ(kglvmtwf(&event, &value, &deadline), 0);
  poster.join();
  EXPECT_EQ(value, 1u);
  // The deadline still lies ahead here, so it was the post that ended the wait.
  EXPECT_FALSE(reached(deadline));
}

// These variants expect the caller to hold the mutex and return with it held. Swapping in the
// plain calls would lock it a second time in the same thread.
TEST_F(WaitEventTest, CallerHeldMutexVariants) {
  unsigned value = 0;
  ASSERT_EQ(pthread_mutex_lock(&event.mutex), 0);
  ASSERT_EQ(WaitEvent_PostLocked(&event, 9), 0);
  EXPECT_EQ(kglvmcw(&event, &value), 0);
  EXPECT_EQ(value, 9u);
  timespec deadline = inMillis(50);
  EXPECT_EQ(kglvmctw(&event, &value, &deadline), 110);
  // The mutex is still ours: another post under it is seen by the next wait.
  ASSERT_EQ(WaitEvent_PostLocked(&event, 3), 0);
  // The deadline has already passed, yet the result is 0: a pending post counts before the time
  // does.
  EXPECT_EQ(kglvmctw(&event, &value, &deadline), 0);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(pthread_mutex_unlock(&event.mutex), 0);
}

TEST(WaitEventNull, NullEventIsAnError) {
  unsigned value = 0;
  EXPECT_EQ(kglvmwfe(nullptr, &value), 22);
  // The deadline is null as well, so the event has to be checked before the deadline is read.
  EXPECT_EQ(kglvmtwf(nullptr, &value, nullptr), 22);
  EXPECT_EQ(WaitEvent_Post(nullptr, 1), 22);
}

}  // namespace
