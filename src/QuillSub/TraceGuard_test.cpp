#include "QuillSub/TraceGuard.h"

#include <gtest/gtest.h>

namespace firmcaster {

namespace {

// A transfer that returns early at any point leaves the trace depth as it found it.
bool Transfer(int failAt) {
  ScopedQuietTrace quiet(false);
  if (failAt == 0) return false;  // before the trace was lowered
  quiet.Lower();
  quiet.Lower();  // lowered once only
  if (failAt == 1) return false;
  quiet.Raise();
  if (failAt == 2) return false;
  quiet.Lower();
  return failAt != 3;
}

TEST(TraceGuardTest, EveryWayOutRestoresTheTraceDepth) {
  TraceDepth = 1;
  for (int failAt = 0; failAt <= 4; ++failAt) {
    Transfer(failAt);
    EXPECT_EQ(TraceDepth, 1) << failAt;
  }
  {
    ScopedQuietTrace quiet;
    EXPECT_EQ(TraceDepth, 0);
  }
  EXPECT_EQ(TraceDepth, 1);
  TraceDepth = 0;
}

}  // namespace

}  // namespace firmcaster
