// Time on Windows: the tick count, the performance counter, and sleeps cut into short
// slices so that a recorded Ctrl-C ends the process within one slice.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {
namespace {

constexpr uint32_t kSliceMs = 10;

uint64_t Counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

uint64_t Frequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(frequency.QuadPart);
}

class BackendClock : public Clock {
 public:
  uint32_t TickCount() override { return GetTickCount(); }

  void Sleep(uint32_t ms) override {
    CheckInterrupt();
    if (ms == 0) {
      ::Sleep(0);
      CheckInterrupt();
      return;
    }
    // The deadline is kept on the performance counter: the tick count moves in steps of
    // about 16 ms and would stretch short sleeps.
    const uint64_t frequency = Frequency();
    const uint64_t deadline = Counter() + uint64_t{ms} * frequency / 1000;
    for (;;) {
      const uint64_t now = Counter();
      if (now >= deadline) break;
      uint64_t left_ms = (deadline - now) * 1000 / frequency;
      if (left_ms == 0) left_ms = 1;
      ::Sleep(static_cast<DWORD>(left_ms < kSliceMs ? left_ms : kSliceMs));
      CheckInterrupt();
    }
  }

  uint64_t PerformanceCounter() override { return Counter(); }
  uint64_t PerformanceFrequency() override { return Frequency(); }
};

BackendClock system_clock;

}  // namespace

Clock& SystemClock() { return system_clock; }

LocalTime GetLocalTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  LocalTime result;
  result.year = now.wYear;
  result.month = now.wMonth;
  result.day = now.wDay;
  result.hour = now.wHour;
  result.minute = now.wMinute;
  result.second = now.wSecond;
  return result;
}

WallTime GetWallTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // 100 ns steps since 1601-01-01; 1970 is 11644473600 s later.
  const uint64_t steps = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  WallTime result;
  result.unixMs = static_cast<int64_t>(steps / 10000) - int64_t{11644473600} * 1000;
  TIME_ZONE_INFORMATION zone;
  const DWORD which = GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  if (which != TIME_ZONE_ID_INVALID) result.offsetMinutes = static_cast<int>(-bias);
  return result;
}

}  // namespace platform

}  // namespace firmcaster
