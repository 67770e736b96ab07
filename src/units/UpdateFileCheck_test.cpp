#include "units/UpdateFileCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "QuillSub/testing/QuillSubTesting.h"

namespace firmcaster {

namespace {

class UpdateFileCheckTest : public quillsub_testing::OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    // The gate keeps a pointer to this member, so debugOn must stay alive while debug text is
    // written.
    OutputGates.debug_on = &debugOn;
  }
  // An LPC1768 transmitter that takes update files.
  static Unit Eligible() {
    Unit u;
    u.Mode = modeTolvenorSoftware;
    // Version and release sit on the lowest accepted values, so lowering either by one, to 599 or
    // 13, must bring a refusal.
    u.SoftwareVersion = 600;
    u.BootLoaderRelease = 14;
    u.McuType = kMcuLpc1768;
    u.UnitFlags = kUnitFlagUpdateFiles;
    return u;
  }
  std::string Out() const {
    std::string out = console.out;
    // A line ending may still be pending in ConsoleLine after the call; it is added here so the
    // expected text can end in "\r\n".
    if (ConsoleLine.PendingCR || ConsoleLine.PendingLF) out += "\r\n";
    return out;
  }
  bool debugOn = true;
};

TEST_F(UpdateFileCheckTest, EveryCondition) {
  const std::string software = "-- Tolvenor software does not support update files\r\n";
  const std::string bootLoader =
      "-- Boot loader does not support update files (needs boot loader release 14 or "
      "later)\r\n";
  const std::string mcu = "-- MCU does not support software update files\r\n";
  const std::string flag = "-- Unit reports that it will not accept update files\r\n";
  struct Case {
    const char* name;
    void (*change)(Unit&);
    std::string line;  // empty: accepted
  } cases[] = {
      {"eligible", [](Unit&) {}, ""},
      {"newest MCU of the list", [](Unit& u) { u.McuType = kMcuLpc4357; }, ""},
      {"boot loader mode",
       [](Unit& u) {
         // Release 23 is above the required 14, which leaves the mode as the only reason to
         // refuse.
         u.Mode = modeTolvenorBootLoader;
         u.BootLoaderRelease = 23;
       },
       software},
      {"software 5.99", [](Unit& u) { u.SoftwareVersion = 599; }, software},
      {"boot loader release 13", [](Unit& u) { u.BootLoaderRelease = 13; }, bootLoader},
      {"H8S2145", [](Unit& u) { u.McuType = kMcuH8S2145; }, mcu},
      {"H8S2148", [](Unit& u) { u.McuType = kMcuH8S2148; }, mcu},
      {"STM32H743 BGA", [](Unit& u) { u.McuType = kMcuStm32H743Bga; }, mcu},
      {"STM32H743 QFP", [](Unit& u) { u.McuType = kMcuStm32H743Qfp; }, mcu},
      {"flag clear", [](Unit& u) { u.UnitFlags = kUnitFlagCardTester | kUnitFlagJtagActive; },
       flag},
      // Only the first condition that fails is reported.
      {"all wrong",
       [](Unit& u) {
         u.SoftwareVersion = 500;
         u.BootLoaderRelease = 2;
         u.McuType = kMcuH8S2145;
         u.UnitFlags = 0;
       },
       software},
  };
  for (const Case& c : cases) {
    Unit u = Eligible();
    c.change(u);
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
    EXPECT_EQ(CheckUpdateFiles(u), c.line.empty()) << c.name;
    EXPECT_EQ(Out(), "Checking if unit will accept update files\r\n" +
                         (c.line.empty() ? "COMPLETE: unit will accept update files\r\n" : c.line))
        << c.name;
  }
}

}  // namespace

}  // namespace firmcaster
