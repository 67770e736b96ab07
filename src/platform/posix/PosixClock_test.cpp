/*
 * Checks exact tick arithmetic on a virtual clock, and real sleeping and local time on the system.
 * SetClock routes the free functions TickCount and Sleep to the virtual clock until it is removed
 * again. Real sleeps are held only to a lower bound, because a busy machine may wake late.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {
namespace {

TEST(VirtualClockTest, MovesOnlyWhenSleptOrAdvancedAndWrapsLikeATickCount) {
  VirtualClock clock;
  SetClock(&clock);
  EXPECT_EQ(&GetClock(), &clock);
  EXPECT_EQ(TickCount(), 0u);
  Sleep(250);
  EXPECT_EQ(TickCount(), 250u);
  clock.Advance(50);
  clock.AdvanceMicroseconds(1999);
  // 300 ms plus 1999 microseconds is 301.999 ms: the ticks drop the fraction, the counter keeps
  // it.
  EXPECT_EQ(TickCount(), 301u);
  EXPECT_EQ(clock.PerformanceCounter(), 301999u);
  EXPECT_EQ(clock.PerformanceFrequency(), 1000000u);

  // Brings the total to 5 ms short of 2^32 ms, so the 10 ms sleep crosses the wrap and lands on 5.
  clock.AdvanceMicroseconds((uint64_t{1} << 32) * 1000 - 301999 - 5000);
  EXPECT_EQ(TickCount(), 0xFFFFFFFFu - 4);
  Sleep(10);
  EXPECT_EQ(TickCount(), 5u);  // wrapped; the difference of two readings still holds
  // The clock is local to this test, so it must be uninstalled before it goes out of scope.
  SetClock(nullptr);
  EXPECT_NE(&GetClock(), &clock);
}

TEST(SystemClockTest, SleepLastsAtLeastTheTimeAskedOnBothCounters) {
  Clock& clock = GetClock();
  const uint32_t ticks_before = clock.TickCount();
  const uint64_t counts_before = clock.PerformanceCounter();
  clock.Sleep(30);
  const uint32_t ticks = clock.TickCount() - ticks_before;
  const uint64_t counts = clock.PerformanceCounter() - counts_before;
  EXPECT_GE(ticks, 30u);
  EXPECT_GE(counts, clock.PerformanceFrequency() * 30 / 1000);
}

TEST(SystemClockTest, LocalTimeFollowsTheTimeZone) {
  // With the zone set to UTC, gmtime_r supplies the expected local fields.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  LocalTime local;
  tm expected{};
  // Read until the second did not change between the two readings.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const time_t before = time(nullptr);
    local = GetLocalTime();
    if (time(nullptr) == before) {
      gmtime_r(&before, &expected);
      break;
    }
  }
  EXPECT_EQ(local.year, expected.tm_year + 1900);
  EXPECT_EQ(local.month, expected.tm_mon + 1);
  EXPECT_EQ(local.day, expected.tm_mday);
  EXPECT_EQ(local.hour, expected.tm_hour);
  EXPECT_EQ(local.minute, expected.tm_min);
  EXPECT_EQ(local.second, expected.tm_sec);
}

}  // namespace
}  // namespace platform

}  // namespace firmcaster
