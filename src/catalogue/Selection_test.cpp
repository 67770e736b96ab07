#include "catalogue/Selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "catalogue/testing/CatalogueTestSupport.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

using catalogue_testing::CatalogueTest;

// Used as a unit's class. Only rows open to every class can fit it, so the cases with it prove
// that such rows exist for the LPC2478 and the LPC4078.
constexpr uint8_t kAny = 0;

// The default buffer size of 128 is the largest that still gets the small programmer. Flags and
// image pointers keep the defaults of Unit, and tests that depend on them set them afterwards.
Unit MakeUnit(uint8_t mcu, uint8_t generation, uint8_t unitClass, int32_t bufferSize = 128) {
  Unit unit;
  unit.McuType = mcu;
  unit.BootLoaderVersion = generation;
  unit.UnitClass = unitClass;
  unit.BufferSize = bufferSize;
  return unit;
}

// Spells the expected line out again instead of sharing it with the code under test, so a change
// of wording there shows up here.
std::string Selected(const std::string& name) {
  return "-- selected flash programmer for " + name + "\r\n";
}

class SelectionTest : public CatalogueTest {
 protected:
  // The key of the entry whose bytes the image points at.
  static std::string KeyOf(const uint8_t* data) {
    // Null and a foreign pointer get different marks, so a failed comparison tells whether nothing
    // was chosen or something from outside the catalogue.
    if (data == nullptr) return "(none)";
    // Entries are recognised by address, not by content. A selection that copied the bytes would
    // fail here even if the copy were perfect.
    for (const CatalogueEntry& entry : RunCatalogue().entries) {
      if (entry.data == data) return entry.key;
    }
    return "(not in the catalogue)";
  }

  // Every selection that ends well, checked against the catalogue the run has loaded.
  void CheckSelections() {
    struct ProgrammerCase {
      uint8_t mcu, generation, unitClass;
      int32_t bufferSize;
      const char* key;
      const char* strings;  // language strings programmer, or null
      std::string lines;
    };
    const ProgrammerCase programmers[] = {
        {kMcuH8S2145, 2, kClassDisplay, 128, "H8S2145 C2", nullptr, Selected("H8S2145 C2")},
        {kMcuH8S2145, 3, kClassDisplay, 4096, "H8S2145 C3", nullptr, Selected("H8S2145 C3")},
        {kMcuH8S2145, 2, kClassTransmitter, 128, "H8S2145 C2", "H8S2145 C2 strings",
         Selected("H8S2145 C2") + "-- selected language strings programmer for H8S2145 C2\r\n"},
        {kMcuH8S2145, 3, kClassTransmitter, 129, "H8S2145 C3", "H8S2145 C3 strings",
         Selected("H8S2145 C3") + "-- selected language strings programmer for H8S2145 C3\r\n"},
        {kMcuLpc1768, 3, kClassTransmitter, 128, "TA1 LPC1768 C3", nullptr,
         Selected("TA1 LPC1768 C3")},
        {kMcuLpc1768, 3, kClassTransmitter, 129, "TA1 LPC1768 LARGE C3", nullptr,
         Selected("TA1 LPC1768 LARGE C3") + "-- using large packet flash programmer\r\n"},
        {kMcuLpc1768, 4, kClassTransmitter, 128, "TA1 LPC1768 C4", nullptr,
         Selected("TA1 LPC1768 C4")},
        {kMcuLpc1768, 4, kClassTransmitter, 8192, "TA1 LPC1768 LARGE C4", nullptr,
         Selected("TA1 LPC1768 LARGE C4") + "-- using large packet flash programmer\r\n"},
        {kMcuLpc1768, 3, kClassRemoteIo, 128, "RA1 LPC1768 C3", nullptr,
         Selected("RA1 LPC1768 C3")},
        {kMcuLpc1768, 3, kClassRemoteIo, 129, "RA1 LPC1768 LARGE C3", nullptr,
         Selected("RA1 LPC1768 LARGE C3") + "-- using large packet flash programmer\r\n"},
        {kMcuLpc1768, 4, kClassRemoteIo, 128, "RA1 LPC1768 C4", nullptr,
         Selected("RA1 LPC1768 C4")},
        {kMcuLpc1768, 4, kClassRemoteIo, 129, "RA1 LPC1768 LARGE C4", nullptr,
         Selected("RA1 LPC1768 LARGE C4") + "-- using large packet flash programmer\r\n"},
        {kMcuLpc2478, 3, kClassDisplay, 128, "DA1 LPC2478 C3", nullptr, Selected("DA1 LPC2478 C3")},
        {kMcuLpc2478, 3, kClassTransmitter, 129, "DA1 LPC2478 LARGE C3", nullptr,
         Selected("DA1 LPC2478 LARGE C3")},
        {kMcuLpc2478, 4, kAny, 128, "DA1 LPC2478 C4", nullptr, Selected("DA1 LPC2478 C4")},
        {kMcuLpc2478, 4, kClassDisplay, 129, "DA1 LPC2478 LARGE C4", nullptr,
         Selected("DA1 LPC2478 LARGE C4")},
        {kMcuLpc4078, 3, kClassTransmitter, 128, "TA1 LPC4078 C3", nullptr,
         Selected("TA1 LPC4078 C3")},
        {kMcuLpc4078, 3, kClassTestJig, 129, "TA1 LPC4078 LARGE C3", nullptr,
         Selected("TA1 LPC4078 LARGE C3")},
        {kMcuLpc4078, 4, kClassTransmitter, 128, "TA1 LPC4078 C4", nullptr,
         Selected("TA1 LPC4078 C4")},
        {kMcuLpc4078, 4, kClassTransmitter, 129, "TA1 LPC4078 LARGE C4", nullptr,
         Selected("TA1 LPC4078 LARGE C4")},
        {kMcuLpc4357, 3, kClassDisplay, 128, "DA1 LPC4357 C3", nullptr, Selected("DA1 LPC4357 C3")},
        {kMcuLpc4357, 3, kClassDisplay, 129, "DA1 LPC4357 LARGE C3", nullptr,
         Selected("DA1 LPC4357 LARGE C3")},
        {kMcuLpc4357, 4, kClassDisplay, 128, "DA1 LPC4357 C4", nullptr, Selected("DA1 LPC4357 C4")},
        {kMcuLpc4357, 4, kClassDisplay, 129, "DA1 LPC4357 LARGE C4", nullptr,
         Selected("DA1 LPC4357 LARGE C4")},
        {kMcuLpc4337, 3, kClassDisplay, 128, "DA2 LPC4337 C3", nullptr, Selected("DA2 LPC4337 C3")},
        {kMcuLpc4337, 3, kClassDisplay, 129, "DA2 LPC4337 LARGE C3", nullptr,
         Selected("DA2 LPC4337 LARGE C3")},
        {kMcuLpc4337, 4, kClassDisplay, 128, "DA2 LPC4337 C4", nullptr, Selected("DA2 LPC4337 C4")},
        {kMcuLpc4337, 4, kClassDisplay, 129, "DA2 LPC4337 LARGE C4", nullptr,
         Selected("DA2 LPC4337 LARGE C4")},
        // The TA3 line names the small programmer even when the LARGE one is sent.
        {kMcuLpc4337, 3, kClassTransmitter, 128, "TA3 LPC4337 C3", nullptr,
         Selected("TA3 LPC4337 C3")},
        {kMcuLpc4337, 3, kClassTransmitter, 129, "TA3 LPC4337 LARGE C3", nullptr,
         Selected("TA3 LPC4337 C3")},
        {kMcuLpc4337, 4, kClassTransmitter, 128, "TA3 LPC4337 C4", nullptr,
         Selected("TA3 LPC4337 C4")},
        {kMcuLpc4337, 4, kClassTransmitter, 129, "TA3 LPC4337 LARGE C4", nullptr,
         Selected("TA3 LPC4337 C4")},
        {kMcuStm32H743Bga, 4, kClassDisplay, 128, "DBx00 STM32H743XIH C4", nullptr,
         Selected("DBx00 STM32H743XIH C4")},
        {kMcuStm32H743Bga, 4, kClassDisplay, 129, "DBx00 STM32H743XIH LARGE C4", nullptr,
         Selected("DBx00 STM32H743XIH LARGE C4")},
    };
    for (const ProgrammerCase& c : programmers) {
      Unit unit = MakeUnit(c.mcu, c.generation, c.unitClass, c.bufferSize);
      ClearOutput();
      const ProgrammerImages chosen = SelectFlashProgrammer(unit, false);
      const std::string what = c.key;
      EXPECT_EQ(KeyOf(chosen.programmer.data), c.key) << what;
      EXPECT_EQ(chosen.programmer.length, CatalogueEntryFor(c.key).length) << what;
      EXPECT_EQ(KeyOf(chosen.stringsProgrammer.data), c.strings ? c.strings : "(none)") << what;
      const CatalogueEntry* strings = c.strings ? RunCatalogue().Find(c.strings) : nullptr;
      EXPECT_EQ(chosen.stringsProgrammer.length, strings ? strings->length : 0u) << what;
      EXPECT_EQ(Output(), c.lines) << what;
    }

    struct BootLoaderCase {
      uint8_t mcu, unitClass;
      const char* key;
      uint16_t blockSize;
    };
    const BootLoaderCase bootLoaders[] = {
        {kMcuLpc2478, kClassDisplay, "LPC2478 boot loader", 256},
        {kMcuLpc2478, kClassTransmitter, "LPC2478 boot loader", 256},
        {kMcuLpc1768, kClassTransmitter, "LPC1768 transmitter boot loader", 256},
        {kMcuLpc1768, kClassRemoteIo, "LPC1768 remote I/O boot loader", 256},
        {kMcuLpc4078, kClassTransmitter, "LPC4078 boot loader", 256},
        {kMcuLpc4078, kAny, "LPC4078 boot loader", 256},
        {kMcuLpc4337, kClassDisplay, "LPC4337 display boot loader", 512},
        {kMcuLpc4337, kClassTransmitter, "LPC4337 transmitter boot loader", 512},
        {kMcuLpc4357, kClassDisplay, "LPC4357 display boot loader", 512},
    };
    for (const BootLoaderCase& c : bootLoaders) {
      Unit unit = MakeUnit(c.mcu, 3, c.unitClass);
      const std::optional<BootLoaderChoice> chosen = SelectBootLoaderImage(unit);
      ASSERT_TRUE(chosen.has_value()) << c.key;
      EXPECT_EQ(KeyOf(chosen->image.data), c.key);
      EXPECT_EQ(chosen->image.length, CatalogueEntryFor(c.key).length) << c.key;
      EXPECT_EQ(chosen->flashBlockSize, c.blockSize) << c.key;
      EXPECT_TRUE(chosen->preserveBackupFields) << c.key;
    }

    struct SoftwareCase {
      uint8_t unitClass, mcu;
      bool eeprom128k;
      const char* key;
    };
    const SoftwareCase software[] = {
        {kClassDisplay, kMcuLpc2478, false, "DA1/PA1 display software, LPC2478 build"},
        {kClassDisplay, kMcuLpc4357, false, "DA1/PA1 display software, LPC4357 build"},
        {kClassDisplay, kMcuLpc4337, false, "DA2/PA2 display software"},
        {kClassTransmitter, kMcuLpc1768, false, "TA1 transmitter software, LPC1768 build"},
        {kClassTransmitter, kMcuLpc4078, true, "TA1 transmitter software, LPC4078 build"},
        {kClassTransmitter, kMcuLpc4337, false, "TA3 transmitter software"},
        {kClassRemoteIo, kMcuLpc1768, false, "RA1 remote I/O unit software"},
        {kClassTransmitter, kMcuH8S2145, true, "TX3579 transmitter software, 128 KB EEPROM"},
        {kClassTransmitter, kMcuH8S2145, false, "TX3579 transmitter software"},
        {kClassDisplay, kMcuLpc1768, false, "(none)"},
        {kClassTestJig, kMcuLpc4357, false, "(none)"},
        {kClassDisplay, kMcuStm32H743Bga, false, "(none)"},
        {kClassRemoteIo, kMcuH8S2145, false, "(none)"},
    };
    for (const SoftwareCase& c : software) {
      Unit unit = MakeUnit(c.mcu, 3, c.unitClass);
      const Image chosen = SelectSoftwareImage(unit, c.eeprom128k);
      EXPECT_EQ(KeyOf(chosen.data), c.key);
      const CatalogueEntry* entry = RunCatalogue().Find(c.key);
      EXPECT_EQ(chosen.length, entry ? entry->length : 0u) << c.key;
    }
  }
};

TEST_F(SelectionTest, EverySelectionRowFromTheLinkedData) { CheckSelections(); }

TEST_F(SelectionTest, AFolderFromTheGeneratorGivesTheSameSelections) {
  // Set before this test first asks for the catalogue, so that loading it can see the variable.
  setenv("TOLVENORCATALOGUE", CATALOGUE_FOLDER, 1);
  // Without this check the test could quietly repeat the linked data and still pass.
  ASSERT_NE(RunCatalogue().origin.find(CATALOGUE_FOLDER), std::string::npos);
  CheckSelections();
}

TEST_F(SelectionTest, TesterRuleTakesTheProgrammerFromTheBootTool) {
  static const uint8_t fromBootTool[] = {1, 2, 3};
  struct Case {
    uint8_t bootFlags, unitFlags;
    bool updateFiles;
    bool tester;
  } cases[] = {
      {0x80, 0x00, false, true},  // pre-production boot loader
      {0x80, 0x00, true, true},
      {0x00, 0x80, true, true},    // card tester software, delivered by update files
      {0x00, 0x80, false, false},  // ... delivered directly: the table applies
      {0x40, 0x40, true, false},
  };
  for (const Case& c : cases) {
    Unit unit = MakeUnit(kMcuLpc1768, 3, kClassTransmitter);
    unit.BootFlags = c.bootFlags;
    unit.UnitFlags = c.unitFlags;
    ClearOutput();
    const ProgrammerImages chosen =
        SelectFlashProgrammer(unit, c.updateFiles, Image{fromBootTool, sizeof fromBootTool});
    if (c.tester) {
      EXPECT_EQ(chosen.programmer.data, fromBootTool);
      EXPECT_EQ(chosen.programmer.length, sizeof fromBootTool);
      EXPECT_EQ(Output(), "-- needs flash programmer for TESTER\r\n");
    } else {
      EXPECT_EQ(KeyOf(chosen.programmer.data), "TA1 LPC1768 C3");
      EXPECT_EQ(Output(), Selected("TA1 LPC1768 C3"));
    }
  }
  // The H8S2145 has no tester rule.
  Unit h8 = MakeUnit(kMcuH8S2145, 3, kClassDisplay);
  h8.BootFlags = 0x80;
  EXPECT_EQ(KeyOf(SelectFlashProgrammer(h8, true, Image{fromBootTool, sizeof fromBootTool})
                      .programmer.data),
            "H8S2145 C3");
}

// Covers three ways to fail: a boot loader generation the MCU does not admit, an MCU or class
// without a programmer, and a tester unit that brings none of its own.
TEST_F(SelectionTest, UnitsWithoutAProgrammerEndTheRun) {
  const std::string kBootLoader =
      "Fatal Error: Firmcaster cannot update this unit: unsupported boot loader version";
  const std::string kNoProgrammer = "Fatal Error: Cannot find a flash programmer for unit";
  // Holds a whole Unit, so that a case can set flags which MakeUnit does not take.
  struct Case {
    Unit unit;
    bool updateFiles;
    std::string message;
  };
  // ProgrammerImage is never set on this unit. The tester rule therefore keeps an empty pointer,
  // and the final check in SelectFlashProgrammer ends the run.
  Unit tester = MakeUnit(kMcuLpc4337, 4, kClassDisplay);
  tester.BootFlags = 0x80;
  // Fails the same way, but by the other half of the rule, which is why its case passes true for
  // updateFiles.
  Unit cardTester = MakeUnit(kMcuStm32H743Bga, 4, kClassDisplay);
  cardTester.UnitFlags = 0x80;
  // The messages are regular expressions, hence the escaped brackets. Version 200 checks that the
  // range test comes before the shift. The LPC1768 display pair differs only in buffer size, 129
  // and 128, yet must report L1111 and L1124. The two tester cases demand the debug line first and
  // the fatal message after it.
  const Case cases[] = {
      {MakeUnit(kMcuH8S2145, 4, kClassTransmitter), false, kBootLoader},
      {MakeUnit(kMcuH8S2145, 1, kClassTransmitter), false, kBootLoader},
      {MakeUnit(kMcuLpc1768, 2, kClassTransmitter), false, kBootLoader},
      {MakeUnit(kMcuLpc4337, 5, kClassDisplay), false, kBootLoader},
      {MakeUnit(kMcuStm32H743Bga, 3, kClassDisplay), false, kBootLoader},
      {MakeUnit(kMcuLpc2478, 200, kClassDisplay), false, kBootLoader},
      {MakeUnit(kMcuH8S2148, 3, kClassDisplay), false, kNoProgrammer},
      {MakeUnit(kMcuStm32H743Qfp, 4, kClassTransmitter), false, kNoProgrammer},
      {MakeUnit(0, 3, kClassDisplay), false, kNoProgrammer},
      {MakeUnit(kMcuLpc1768, 3, kClassDisplay, 129), false, "Fatal Error: Unsupported unit L1111"},
      {MakeUnit(kMcuLpc1768, 3, kClassDisplay, 128), false, "Fatal Error: Unsupported unit L1124"},
      {MakeUnit(kMcuLpc1768, 4, kClassTestJig, 4096), false, "Fatal Error: Unsupported unit L1170"},
      {MakeUnit(kMcuLpc1768, 4, 0, 128), false, "Fatal Error: Unsupported unit L1183"},
      {MakeUnit(kMcuLpc4357, 3, kClassTransmitter), false,
       "Fatal Error: Unknown unit type \\(MCU LPC4357\\)"},
      {MakeUnit(kMcuLpc4357, 4, kClassTestJig, 4096), false,
       "Fatal Error: Unknown unit type \\(MCU LPC4357\\)"},
      {MakeUnit(kMcuLpc4337, 3, kClassRemoteIo), false,
       "Fatal Error: Unknown unit type \\(MCU LPC4337\\)"},
      {tester, false, "-- needs flash programmer for TESTER.*" + kNoProgrammer},
      {cardTester, true, "-- needs flash programmer for TESTER.*" + kNoProgrammer},
  };
  for (const Case& c : cases) {
    // A copy, because the cases are const and the selection writes to the unit.
    Unit unit = c.unit;
    ClearOutput();
    EXPECT_EQ(FatalExitCode([&] { SelectFlashProgrammer(unit, c.updateFiles); }), 1) << c.message;
    EXPECT_THAT(Output(), ContainsRegex(c.message));
  }
}

TEST_F(SelectionTest, BootLoaderSelectionKeepsBackupFieldsOnlyForProductionUnits) {
  struct Case {
    uint8_t bootFlags, unitFlags;
    bool preserve;
  } cases[] = {{0x00, 0x00, true},
               {0x80, 0x00, false},
               {0x00, 0x80, false},
               {0x40, 0x40, true},
               {0x7F, 0x7F, true}};
  for (const Case& c : cases) {
    Unit unit = MakeUnit(kMcuLpc4337, 4, kClassTransmitter);
    unit.BootFlags = c.bootFlags;
    unit.UnitFlags = c.unitFlags;
    const std::optional<BootLoaderChoice> chosen = SelectBootLoaderImage(unit);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->preserveBackupFields, c.preserve)
        << int(c.bootFlags) << " " << int(c.unitFlags);
  }
  // MCUs without a boot loader image get none, and no run ends for it.
  for (uint8_t mcu : {kMcuStm32H743Bga, kMcuStm32H743Qfp, kMcuH8S2145, kMcuH8S2148, uint8_t{0}}) {
    const Unit unit = MakeUnit(mcu, 4, kClassDisplay);
    std::optional<BootLoaderChoice> chosen;
    EXPECT_EQ(FatalExitCode([&] { chosen = SelectBootLoaderImage(unit); }), std::nullopt);
    EXPECT_FALSE(chosen.has_value()) << int(mcu);
  }
}

// Differs from the MCUs above, which return false: these have boot loader rows, but none for the
// unit's class. The reported number depends on the MCU alone, so a display and class 0 on the
// LPC1768 both give L1666.
TEST_F(SelectionTest, BootLoaderClassesWithoutARowEndTheRun) {
  struct Case {
    uint8_t mcu, unitClass;
    const char* message;
  } cases[] = {
      {kMcuLpc1768, kClassDisplay, "Unsupported unit L1666"},
      {kMcuLpc1768, 0, "Unsupported unit L1666"},
      {kMcuLpc4337, kClassRemoteIo, "Unsupported unit L1678"},
      {kMcuLpc4357, kClassTransmitter, "Unsupported unit L1689"},
  };
  for (const Case& c : cases) {
    Unit unit = MakeUnit(c.mcu, 3, c.unitClass);
    ClearOutput();
    EXPECT_EQ(FatalExitCode([&] { SelectBootLoaderImage(unit); }), 1) << c.message;
    EXPECT_THAT(Output(), ContainsRegex(std::string("Fatal Error: ") + c.message));
  }
}

TEST_F(SelectionTest, SoftwareChecksumComparison) {
  // Expected values come from the loaded entry instead of literals, so the test does not depend on
  // the particular image.
  const CatalogueEntry& ta3 = CatalogueEntryFor("TA3 transmitter software");
  // The second row changes only the top bit of the checksum and the third only the lowest bit of
  // the check word. Each must be enough for "different", and a comparison that dropped either end
  // of the value would be caught.
  struct Case {
    uint32_t checksum;
    uint16_t checkWord;
    bool different;
  } cases[] = {
      {ta3.expectedChecksum, ta3.expectedCheckWord, false},
      {ta3.expectedChecksum ^ 0x80000000u, ta3.expectedCheckWord, true},
      {ta3.expectedChecksum, static_cast<uint16_t>(ta3.expectedCheckWord ^ 1), true},
  };
  for (const Case& c : cases) {
    Unit unit = MakeUnit(kMcuLpc4337, 4, kClassTransmitter);
    unit.Checksum = c.checksum;
    unit.CheckWord = c.checkWord;
    ClearOutput();
    EXPECT_EQ(CompareSoftwareChecksum(unit), c.different);
    // The longest text, with "different than", has 139 characters, so it fits with its terminating
    // zero.
    char expected[200];
    std::snprintf(
        expected, sizeof expected,
        "New software checksum=%08X CRC=%04X\r\nCurrent software checksum=%08X CRC=%04X\r\n"
        "Current software is %s the new software\r\n",
        ta3.expectedChecksum, ta3.expectedCheckWord, c.checksum, c.checkWord,
        c.different ? "different than" : "the same as");
    EXPECT_EQ(Output(), expected);
  }
  // The two H8S2145 transmitter builds have their own values.
  Unit h8 = MakeUnit(kMcuH8S2145, 3, kClassTransmitter);
  const CatalogueEntry& big = CatalogueEntryFor("TX3579 transmitter software, 128 KB EEPROM");
  h8.Checksum = big.expectedChecksum;
  h8.CheckWord = big.expectedCheckWord;
  EXPECT_FALSE(CompareSoftwareChecksum(h8, true));
  EXPECT_TRUE(CompareSoftwareChecksum(h8, false));
}

// SelectSoftwareImage accepts a unit without software, but a comparison has nothing to compare
// with and must stop. The number follows the class and not the MCU; the test jig and class 0 share
// L153.
TEST_F(SelectionTest, ChecksumOfAUnitWithoutSoftwareEndsTheRun) {
  struct Case {
    uint8_t unitClass, mcu;
    const char* message;
  } cases[] = {
      {kClassDisplay, kMcuLpc1768, "Unsupported unit L120"},
      {kClassTransmitter, kMcuStm32H743Qfp, "Unsupported unit L138"},
      {kClassRemoteIo, kMcuLpc4078, "Unsupported unit L147"},
      {kClassTestJig, kMcuLpc4357, "Unsupported unit L153"},
      {0, kMcuLpc1768, "Unsupported unit L153"},
  };
  for (const Case& c : cases) {
    const Unit unit = MakeUnit(c.mcu, 3, c.unitClass);
    ClearOutput();
    EXPECT_EQ(FatalExitCode([&] { CompareSoftwareChecksum(unit); }), 1) << c.message;
    // The line end belongs to the pattern, so that a longer number such as L1204 cannot pass for
    // L120.
    EXPECT_THAT(Output(), ContainsRegex(std::string("Fatal Error: ") + c.message + "\r\n"));
  }
}

}  // namespace

}  // namespace firmcaster
