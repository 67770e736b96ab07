/*
 * Checks the text form of fault rules, the firing decisions of FaultSet and the byte edits on
 * packets. Each test fills its own FaultSet and then depends on the order of its calls, because
 * counts and attempts carry over from one expectation to the next. Time is passed in as plain
 * milliseconds, so nothing waits.
 */
#include "Faults.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(FaultRule, ParsesAndFormatsTheBusFileForm) {
  struct Case {
    const char* text;
    FaultRule rule;
  };
  // The fields are kind, command, times, rate and value; -1 for times or value means the text did
  // not set it.
  const Case cases[] = {
      {"drop", {FaultKind::kDrop, kAnyCommand, -1, 1.0, -1}},
      {"corrupt on 0x14 value 5", {FaultKind::kCorrupt, 0x14, -1, 1.0, 5}},
      {"junk on ping times 3", {FaultKind::kJunk, kPingCommand, 3, 1.0, -1}},
      {"echo on other rate 0.25", {FaultKind::kWrongEcho, kOtherCommand, -1, 0.25, -1}},
      {"after on 16 value 3", {FaultKind::kAfter, 16, -1, 1.0, 3}},
      {"silence on 0x11 times 1 value 2000", {FaultKind::kSilence, 0x11, 1, 1.0, 2000}},
      {"ignore on 0x11 times 1", {FaultKind::kIgnore, 0x11, 1, 1.0, -1}},
      {"flip on 0x5A value 261", {FaultKind::kFlip, 0x5A, -1, 1.0, 261}},
      {"late on 0x42 times 1 value 1500", {FaultKind::kLate, 0x42, 1, 1.0, 1500}},
      {"twin on 0x10", {FaultKind::kTwin, 0x10, -1, 1.0, -1}},
      {"address on ping value 9", {FaultKind::kOtherAddress, kPingCommand, -1, 1.0, 9}},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<FaultRule> rule = ParseFaultRule(c.text, error);
    ASSERT_TRUE(rule) << c.text << ": " << error;
    EXPECT_EQ(*rule, c.rule) << c.text;
    // Rules are compared, not texts, because formatting normalises: "after on 16" comes back as
    // "after on 0x10 value 3".
    std::optional<FaultRule> again = ParseFaultRule(FormatFaultRule(*rule), error);
    ASSERT_TRUE(again) << FormatFaultRule(*rule);
    EXPECT_EQ(*again, c.rule);
  }
  // These cover an empty rule, a code just past 0xFF, numbers outside their ranges, a key without
  // its value, an unknown key and the special limit of "after".
  const char* bad[] = {"",        "drop on 0x100", "drop times 0", "drop rate 0", "drop rate 2",
                       "drop on", "drop colour 1", "after value 0"};
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(ParseFaultRule(text, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(FaultSet, ReplyFaultsFireOnTheirCommandForTheirCount) {
  FaultSet faults;
  faults.SetRules(
      {{FaultKind::kDrop, 0x10, 2, 1.0, -1}, {FaultKind::kJunk, kPingCommand, 1, 1.0, 5}});
  EXPECT_TRUE(faults.ForReply(0x10).drop);
  // A command that does not match must not use up a firing; otherwise the next 0x10 would already
  // be past its two.
  EXPECT_FALSE(faults.ForReply(0x15).drop);
  EXPECT_TRUE(faults.ForReply(0x10).drop);
  EXPECT_FALSE(faults.ForReply(0x10).drop);  // twice only
  EXPECT_EQ(faults.ForReply(kPingCommand).junk, 5u);
  EXPECT_EQ(faults.ForReply(kPingCommand).junk, 0u);
}

TEST(FaultSet, AfterNeedsThatManyAttemptsForEachExchange) {
  FaultSet faults;
  // Two firings of three attempts each: the loop uses six requests for 0x10, and the seventh is
  // heard at once.
  faults.SetRules({{FaultKind::kAfter, 0x10, 2, 1.0, 3}});
  for (int exchange = 0; exchange < 2; ++exchange) {
    EXPECT_TRUE(faults.Swallows(0x10, 0));
    EXPECT_FALSE(faults.Swallows(0x14, 0));  // other commands pass
    EXPECT_TRUE(faults.Swallows(0x10, 0));
    EXPECT_FALSE(faults.Swallows(0x10, 0));  // the third attempt is heard
  }
  EXPECT_FALSE(faults.Swallows(0x10, 0));  // after two exchanges the rule is spent
}

TEST(FaultSet, SilenceLastsItsTimeForEveryCommand) {
  FaultSet faults;
  faults.SetRules({{FaultKind::kSilence, 0x11, 1, 1.0, 500}});
  // Same moment as the next call but another command: only 0x11 may start the silence.
  EXPECT_FALSE(faults.Swallows(0x10, 100));
  EXPECT_TRUE(faults.Swallows(0x11, 100));
  // Started at 100 for 500 ms, the silence covers up to 599 and ends at 600, for commands the rule
  // does not name too.
  EXPECT_TRUE(faults.Swallows(kPingCommand, 599));
  EXPECT_FALSE(faults.Swallows(kPingCommand, 600));
  EXPECT_FALSE(faults.Swallows(0x11, 700));  // fired once only
}

TEST(FaultSet, IgnoreAndFlipFireOnlyWhereTheyApply) {
  FaultSet faults;
  faults.SetRules({{FaultKind::kIgnore, 0x11, 1, 1.0, -1},
                   {FaultKind::kFlip, kOtherCommand, 2, 1.0, 300}});
  EXPECT_FALSE(faults.Ignores(0x10));
  EXPECT_TRUE(faults.Ignores(0x11));
  EXPECT_FALSE(faults.Ignores(0x11));  // once only
  EXPECT_FALSE(faults.ForReply(0x11).drop);
  // The byte at offset 300 in data read back from 256 on, 44 bytes: not before, not after.
  EXPECT_EQ(faults.TakeFlip(kOtherCommand, 128, 128), std::nullopt);
  EXPECT_EQ(faults.TakeFlip(kOtherCommand, 301, 128), std::nullopt);
  EXPECT_EQ(faults.TakeFlip(0x27, 256, 128), std::nullopt);  // another command
  // 256 + 45 = 301, so offset 300 is the last byte of the range. The misses above spent nothing,
  // which leaves both firings for this call and the next.
  EXPECT_EQ(faults.TakeFlip(kOtherCommand, 256, 45), 300u);
  EXPECT_EQ(faults.TakeFlip(kOtherCommand, 300, 1), 300u);
  EXPECT_EQ(faults.TakeFlip(kOtherCommand, 300, 1), std::nullopt);  // fired its two times
}

TEST(FaultSet, RateFiresSomeOfTheTimeReproducibly) {
  // A new FaultSet for each count restarts the generator from the seed, which is what makes the
  // last comparison hold.
  auto count = [](uint32_t seed) {
    FaultSet faults(seed);
    faults.SetRules({{FaultKind::kDrop, kAnyCommand, -1, 0.3, -1}});
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) dropped += faults.ForReply(0x10).drop ? 1 : 0;
    return dropped;
  };
  const int dropped = count(7);
  // About 300 of 1000 are expected. The bounds are wide because standard libraries may turn the
  // same generator output into different doubles.
  EXPECT_GT(dropped, 200);
  EXPECT_LT(dropped, 400);
  EXPECT_EQ(count(7), dropped);
}

TEST(FaultEdits, WrongEchoAndCorruptChangeTheRightBytes) {
  // Bytes 2 and 3 are both 0x10, so the result shows that only the command byte moves.
  std::vector<uint8_t> rpc = {0x05, 0x45, 0x10, 0x10, 0x02};
  WrongEcho(rpc);
  EXPECT_EQ(rpc, (std::vector<uint8_t>{0x05, 0x45, 0x10, 0x11, 0x02}));
  std::vector<uint8_t> ping = {0xF0, 0x42};
  WrongEcho(ping);
  EXPECT_EQ(ping, (std::vector<uint8_t>{0xF0, 0x43}));
  std::vector<uint8_t> frame = {1, 2, 3, 4, 5};
  Corrupt(frame, 0);
  EXPECT_EQ(frame[0], 0xFE);
  // Works on the frame already damaged at 0: the middle of 5 bytes is index 2, where 3 becomes
  // 0xFC.
  Corrupt(frame, -1);
  EXPECT_EQ(frame[2], 0xFC);
}

}  // namespace
}  // namespace sim
