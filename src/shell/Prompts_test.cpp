#include "shell/Prompts.h"

#include <gtest/gtest.h>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"

namespace {

class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunSettings = RunSettingsRecord{};
    ConsoleLine = ConsoleLineState{};
  }
  void TearDown() override {
    platform::SetConsole(nullptr);
    RunSettings = RunSettingsRecord{};
    ConsoleLine = ConsoleLineState{};
  }
};

TEST_F(PromptsTest, YesNoTakesOnlyY) {
  struct Case {
    const char* keys;
    bool answer;
  } cases[] = {{"y", true}, {"Y", true}, {"n", false}, {"N", false}, {"\r", false}, {"q", false}};
  for (const Case& c : cases) {
    platform::ScriptedConsole console(c.keys);
    platform::SetConsole(&console);
    ConsoleLine = ConsoleLineState{};
    EXPECT_EQ(AskYesNo(String("Update software to version 6.11r04?")), c.answer) << c.keys;
    EXPECT_EQ(console.out.rfind("Update software to version 6.11r04? (y/n)", 0), 0u);
  }
}

TEST_F(PromptsTest, YesToPromptsAsksNothing) {
  RunSettings.YesToPrompts = true;
  platform::ScriptedConsole console("n");
  platform::SetConsole(&console);
  EXPECT_TRUE(AskYesNo(String("Continue?")));
  ClosingPrompt();
  EXPECT_EQ(console.out, "");
}

TEST_F(PromptsTest, ClosingPromptWaitsForOneKeyUnlessManufacturing) {
  platform::ScriptedConsole console("x");
  platform::SetConsole(&console);
  ClosingPrompt();
  EXPECT_EQ(console.out, "Press Enter key to continuex\r\n");
  RunSettings.ManufacturingMode = true;
  platform::ScriptedConsole quiet("x");
  platform::SetConsole(&quiet);
  ClosingPrompt();
  EXPECT_EQ(quiet.out, "");
}

TEST_F(PromptsTest, ReadNumberStopsAtTheFirstNonDigit) {
  platform::ScriptedConsole console(" 12\r");
  platform::SetConsole(&console);
  EXPECT_EQ(ReadNumber(), 12);
  platform::ScriptedConsole empty("");
  platform::SetConsole(&empty);
  EXPECT_EQ(ReadNumber(), 0);  // end of input reads as Enter: no digits
}

}  // namespace
