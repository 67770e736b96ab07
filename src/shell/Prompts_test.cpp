/*
 * Feeds scripted keys to the prompts and checks both the answer and the text that reached the
 * console, then checks port number parsing on its own. The settings, the console line state and
 * the current console are globals, so the fixture resets them around each test.
 */
#include "shell/Prompts.h"

#include <gtest/gtest.h>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"

namespace firmcaster {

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
    // Searching backwards from position 0 can match only at the start, so whatever follows the
    // prompt is left open.
    EXPECT_EQ(console.out.rfind("Update software to version 6.11r04? (y/n)", 0), 0u);
  }
}

TEST_F(PromptsTest, YesToPromptsAsksNothing) {
  RunSettings.YesToPrompts = true;
  // The waiting key is "n", so a true answer shows that it was not used.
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
  // The "x" is the echo of the key: ClosingPrompt itself writes only the prompt and the line end.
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

TEST_F(PromptsTest, APortNumberOutsideThePortsReadsAsNoPort) {
  struct Case {
    const char* keys;
    int port;
  } cases[] = {{"7\r", 7}, {"32767\r", 32767}, {"32768\r", 0}, {"99999\r", 0},
               {"-3\r", 0}, {"18446744073709551621\r", 0}, {"\r", 0}};
  // 32767 is the largest int16_t. Merely cut to 16 bits, 32768 would become -32768 and 99999 would
  // become -31073.
  for (const Case& c : cases) {
    platform::ScriptedConsole console(c.keys);
    platform::SetConsole(&console);
    EXPECT_EQ(ReadPortNumber(), c.port) << c.keys;
  }
}

TEST(PortNumberTest, ParsedNumbersStayInsideThePortField) {
  struct Case {
    const char* text;
    int32_t port;
  } cases[] = {
      {"3", 3},         {" 12", 12},   {"0", 0},          {"", 0},
      {"4x", 4},        {"abc", 0},    {"32767", 32767},  {"32768", -1},
      {"99999", -1},    {"-1", -1},    {"-0", 0},         {"000000000000000000000009", 9},
      {"184467440737095516170", -1},
  };
  // Parsing stops at the first non-digit, so "4x" gives 4, and leading zeros do not count as size.
  // Here -1 marks a number out of range, while text without digits gives 0.
  for (const Case& c : cases) EXPECT_EQ(ParsePortNumber(c.text), c.port) << c.text;
  // The low 32 bits of this number are all zero, so narrowing it before the range check would turn
  // it into 0.
  EXPECT_EQ(CheckedPortNumber(int64_t{1} << 32), -1);
  EXPECT_EQ(CheckedPortNumber(255), 255);
}

}  // namespace

}  // namespace firmcaster
