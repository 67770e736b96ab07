// Time on POSIX: the monotonic clock for ticks and the performance counter, sleeps cut
// into short slices so that a recorded signal ends the process within one slice.
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {
namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;
constexpr uint64_t kSliceNanoseconds = 10 * 1000000;  // 10 ms

uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
         static_cast<uint64_t>(now.tv_nsec);
}

class BackendClock : public Clock {
 public:
  // The millisecond count is cut to 32 bits, so it wraps to 0 after 4294967296 ms, about 49.7
  // days. Measure a span by unsigned subtraction, not by comparing two readings.
  uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000); }

  // Zero only yields the processor, with a check for a stop before and after. Anything longer runs
  // to a fixed deadline, and each round works out what is left from the clock, so an early wake-up
  // does not shorten the sleep. Sleep(25) waits about 10, 10 and 5 ms.
  void Sleep(uint32_t ms) override {
    CheckInterrupt();
    if (ms == 0) {
      sched_yield();
      CheckInterrupt();
      return;
    }
    // Widened before multiplying: 5000 ms is already 5000000000 ns, too much for 32 bits.
    const uint64_t deadline = MonotonicNanoseconds() + uint64_t{ms} * 1000000;
    for (;;) {
      const uint64_t now = MonotonicNanoseconds();
      if (now >= deadline) break;
      uint64_t slice = deadline - now;
      if (slice > kSliceNanoseconds) slice = kSliceNanoseconds;
      timespec wait{};
      wait.tv_sec = static_cast<time_t>(slice / kNanosecondsPerSecond);
      wait.tv_nsec = static_cast<long>(slice % kNanosecondsPerSecond);
      nanosleep(&wait, nullptr);  // a signal cuts it short; the check below sees it
      CheckInterrupt();
    }
  }

  uint64_t PerformanceCounter() override { return MonotonicNanoseconds(); }
  uint64_t PerformanceFrequency() override { return kNanosecondsPerSecond; }
};

BackendClock system_clock;

}  // namespace

Clock& SystemClock() { return system_clock; }

LocalTime GetLocalTime() {
  const time_t now = time(nullptr);
  tm parts{};
  LocalTime result;
  if (localtime_r(&now, &parts) == nullptr) return result;
  result.year = parts.tm_year + 1900;
  result.month = parts.tm_mon + 1;
  result.day = parts.tm_mday;
  result.hour = parts.tm_hour;
  result.minute = parts.tm_min;
  result.second = parts.tm_sec;
  return result;
}

// Both fields come from one clock reading, so the offset is the one in force at that instant.
WallTime GetWallTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  WallTime result;
  result.unixMs = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  tm parts{};
  const time_t seconds = now.tv_sec;
  if (localtime_r(&seconds, &parts) != nullptr) {
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes, and zones to the west give
    // negative values.
    result.offsetMinutes = static_cast<int>(parts.tm_gmtoff / 60);
  }
  return result;
}

}  // namespace platform

}  // namespace firmcaster
