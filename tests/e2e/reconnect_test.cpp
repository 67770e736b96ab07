// The end of a direct update (-f): the final Reset, the wait for the restarted unit and the
// reconnection, run with the real program against the virtual unit and judged by what the
// unit runs afterwards and by what reached it after the Reset.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/Faults.h"
#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::VirtualUnit;

constexpr uint8_t kCmdReset = 0x32;
constexpr uint8_t kBootAddress = 1;

// A Reset the unit took, or one of its repeats that the unit, restarting already, heard as
// noise (raw bytes, the same head).
bool IsReset(const sim::RequestRecord& r) {
  return (r.noise || r.unit == 0) && !r.isp && r.bytes.size() >= 4 && r.bytes[1] == 0x45 &&
         r.bytes[3] == kCmdReset;
}

struct Case {
  const char* name;
  const char* fault;  // on the unit on the port; empty: none
  bool updated;       // the run ends with the unit updated
  const char* fatal;  // the run's fatal error otherwise
};

// The final Reset answered; its reply lost (the unit restarts all the same); and never
// heard (the unit stays in its flash programmer, which the program must not call updated).
const Case kCases[] = {
    {"Answered", "", true, ""},
    {"ReplyLost", "drop on 0x32", true, ""},
    {"NeverHeard", "after on 0x32 value 99", false, "Fatal Error: Unable to restart unit"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FinalReset : public ::testing::TestWithParam<Case> {};

TEST_P(FinalReset, TheUnitIsJudgedByWhatAnswersAfterIt) {
  const Case& c = GetParam();
  Sandbox box;
  e2e::PrepareSandbox(box);
  VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
  START_UNIT(unit);
  if (*c.fault != 0) {
    std::string error;
    const std::optional<sim::FaultRule> rule = sim::ParseFaultRule(c.fault, error);
    ASSERT_TRUE(rule.has_value()) << error;
    unit.simulator().SetFaults(0, {*rule});
  }

  const RunResult r = box.Run({"-f", "-y"}, "", 100000);
  e2e::AwaitBusSettled(unit);
  const sim::Simulator::UnitStatus status = unit.simulator().Status(0);
  if (c.updated) {
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Reconnecting to unit 5\r\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Success: all operations are complete")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Fatal Error")) << r.out;
    EXPECT_EQ(status.mode, sim::UnitMode::kSoftware);
    EXPECT_TRUE(Contains(unit.simulator().StateText(), "software 6.11r04"))
        << unit.simulator().StateText();
  } else {
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, c.fatal)) << r.out;
    EXPECT_FALSE(Contains(r.out, "Success")) << r.out;
    EXPECT_EQ(status.mode, sim::UnitMode::kProgrammer);
  }

  // After the Reset the program asks only for the unit's software, at its address and its
  // speed, until it answers there: the boot loader's address is never asked.
  const std::vector<sim::RequestRecord> requests = unit.simulator().Requests();
  size_t i = 0;
  for (size_t k = 0; k < requests.size(); ++k) {
    if (IsReset(requests[k])) i = k + 1;
  }
  ASSERT_GT(i, 0u);
  bool answered = false;
  for (; i < requests.size() && !answered; ++i) {
    const sim::RequestRecord& q = requests[i];
    if (q.isp || q.bytes.empty()) continue;
    EXPECT_EQ(q.settings.baud, 19200u) << sim::FormatRecord(q);
    if (q.noise) continue;
    EXPECT_NE(q.bytes[0], kBootAddress) << sim::FormatRecord(q);
    answered = q.replied;
  }
  EXPECT_EQ(answered, c.updated);
}

INSTANTIATE_TEST_SUITE_P(DirectUpdate, FinalReset, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
