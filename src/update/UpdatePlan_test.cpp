// The update decisions, from a unit record and the run settings, without a port: which
// rule asks for the boot loader, when a downgrade is refused, why the software is renewed,
// how boot loader and manufacturing fields pull each other in, and what test software and
// old MCUs mean.
#include "update/UpdatePlan.h"

#include <gtest/gtest.h>

#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

class UpdatePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console.out.clear();
    platform::SetConsole(&console);
    RunSettings = RunSettingsRecord{};
    RunSettings.DebugOn = true;
    InstallOutputGates();
    ConsoleLine = ConsoleLineState{};
    // A TA1 at the carried release whose checksum matches.
    unit.Mode = modeTolvenorSoftware;
    unit.McuType = kMcuLpc4078;
    unit.UnitClass = kClassTransmitter;
    unit.SoftwareVersion = 611;
    unit.SoftwareRelease = 4;
    unit.BootLoaderRelease = 23;
    unit.SerialNumber = 100234;
  }
  void TearDown() override {
    RunSettings = RunSettingsRecord{};
    OutputGates = SinkGates{};
    ConsoleLine = ConsoleLineState{};
    platform::SetConsole(nullptr);
  }

  UpdatePlan Decide(bool checksumDiffers = false) {
    checksumAsked = false;
    inputs.checksumDiffers = [this, checksumDiffers] {
      checksumAsked = true;
      return checksumDiffers;
    };
    return DecideUpdate(unit, inputs);
  }
  std::string Out() const { return quillsub_testing::ConsoleShown(console); }
  bool Shows(const std::string& text) const { return Out().find(text) != std::string::npos; }

  platform::ScriptedConsole console;
  Unit unit;
  PlanInputs inputs;
  bool checksumAsked = false;
};

struct BootLoaderCase {
  const char* name;
  bool manufacturing, writeAlways, dashL, force;
  uint8_t bootRelease;
  const char* line;  // nullptr: the boot loader stays
};

TEST_F(UpdatePlanTest, EachBootLoaderRuleRenewsItWithItsOwnLine) {
  const BootLoaderCase cases[] = {
      {"manufacturing -w", true, true, false, false, 23,
       "-- updating boot loader because -w command line option specified"},
      {"manufacturing, older", true, false, false, false, 22,
       "-- updating boot loader because it is older than the new version"},
      {"manufacturing, current", true, false, false, false, 23, nullptr},
      {"-l -w", false, true, true, false, 23,
       "-- updating boot loader because -u and -w command line options specified"},
      {"-l, older", false, false, true, false, 17,
       "-- updating boot loader because -u command line option specified and it is older than "
       "the new version"},
      {"-l, current", false, false, true, false, 23, nullptr},
      {"-l, release 200 counts as negative", false, false, true, false, 200,
       "-- updating boot loader because -u command line option specified"},
      {"forced", false, false, false, true, 23,
       "-- updating boot loader (UpdateBootLoader parameter is true)"},
      {"-w alone never renews it in the field", false, true, false, false, 5, nullptr},
      {"an older one alone is kept in the field", false, false, false, false, 5, nullptr},
  };
  for (const BootLoaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RunSettings.ManufacturingMode = c.manufacturing;
    RunSettings.WriteAlways = c.writeAlways;
    RunSettings.UpdateBootLoader = c.dashL;
    unit.BootLoaderRelease = c.bootRelease;
    inputs = PlanInputs{};
    inputs.forceBootLoader = c.force;
    const UpdatePlan plan = Decide();
    EXPECT_EQ(plan.updateBootLoader, c.line != nullptr);
    if (c.line != nullptr) {
      EXPECT_TRUE(Shows(c.line)) << Out();
      EXPECT_TRUE(Shows("-- tolvenor boot loader will be updated\r\n"));
    } else {
      EXPECT_FALSE(Shows("updating boot loader")) << Out();
    }
  }
}

TEST_F(UpdatePlanTest, AnEarlierReasonForTheBootLoaderSilencesTheTable) {
  RunSettings.UpdateBootLoader = true;
  unit.BootLoaderRelease = 10;
  inputs.updateBootLoader = true;  // test software asked for it
  EXPECT_TRUE(Decide().updateBootLoader);
  EXPECT_FALSE(Shows("-u command line option")) << Out();
}

struct DowngradeCase {
  int16_t version;
  uint8_t release, buildIncrement;
  bool refused;
};

TEST_F(UpdatePlanTest, TheDowngradeGuardRefusesBuildsAboveOneFromVersionSixOn) {
  const DowngradeCase cases[] = {
      {611, 5, 1, false}, {611, 5, 2, true},  {700, 0, 1, false}, {700, 0, 2, true},
      {599, 9, 5, false}, {700, 0, 0x80, false},  // 128 counts as negative
  };
  for (const DowngradeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << "r" << int(c.release) << " build "
                                    << int(c.buildIncrement));
    SetUp();
    unit.SoftwareVersion = c.version;
    unit.SoftwareRelease = c.release;
    unit.BuildIncrement = c.buildIncrement;
    inputs = PlanInputs{};
    const UpdatePlan plan = Decide();
    EXPECT_EQ(plan.refused, c.refused);
    if (c.refused) {
      EXPECT_FALSE(plan.AnythingToProgram());
      EXPECT_TRUE(Shows("The software cannot be downgraded to 6.11r04\r\n")) << Out();
      EXPECT_FALSE(Shows("New software version=")) << Out();
      EXPECT_FALSE(Shows("-- tolvenor software")) << Out();
    } else {
      EXPECT_TRUE(plan.updateSoftware);
      EXPECT_TRUE(Shows("-- tolvenor software will be updated to 6.11r04\r\n")) << Out();
    }
  }
}

struct SoftwareCase {
  const char* name;
  int16_t version;
  uint8_t release, bootFlags, bootRelease;
  bool checksumDiffers, writeAlways;
  const char* line;  // nullptr: the software stays
  bool checksumAsked;
};

TEST_F(UpdatePlanTest, TheSoftwareIsRenewedForTheFirstReasonThatHolds) {
  const SoftwareCase cases[] = {
      {"another version", 605, 4, 0, 23, false, false,
       "-- updating tolvenor software because it is different than the current version", false},
      {"another release", 611, 5, 0, 23, false, false,
       "-- updating tolvenor software because it is different than the current version", false},
      {"checksum differs", 611, 4, 0x01, 23, true, false,
       "-- updating tolvenor software because the checksum is different", true},
      {"no software", 611, 4, 0x01 | 0x04, 23, false, false,
       "-- updating tolvenor software because there is no software in the unit", true},
      {"flash check failed", 611, 4, 0x04, 23, false, false,
       "-- updating tolvenor software because the MCU FLASH check failed", true},
      {"old boot loader", 611, 4, 0, 3, false, false,
       "-- updating tolvenor software because the checksum is not available (old boot loader)",
       true},
      {"current", 611, 4, 0x02, 4, false, false, nullptr, true},
      {"current with -w", 611, 4, 0, 23, false, true,
       "-- updating tolvenor software because -w command line option specified", true},
  };
  for (const SoftwareCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    unit.SoftwareVersion = c.version;
    unit.SoftwareRelease = c.release;
    unit.BootFlags = c.bootFlags;
    unit.BootLoaderRelease = c.bootRelease;
    RunSettings.WriteAlways = c.writeAlways;
    inputs = PlanInputs{};
    const UpdatePlan plan = Decide(c.checksumDiffers);
    EXPECT_EQ(checksumAsked, c.checksumAsked);
    EXPECT_EQ(plan.updateSoftware, c.line != nullptr);
    EXPECT_EQ(quillsub_testing::CountOccurrences(Out(), "-- updating tolvenor software"),
              c.line != nullptr ? 1 : 0)
        << Out();
    if (c.line != nullptr) {
      EXPECT_TRUE(Shows(std::string(c.line) + "\r\n")) << Out();
      EXPECT_TRUE(Shows("-- tolvenor software will be updated to 6.11r04\r\n"));
    } else {
      EXPECT_TRUE(Shows("-- tolvenor software is already the correct version\r\n")) << Out();
    }
  }
}

TEST_F(UpdatePlanTest, TheVersionLinesNameBothVersions) {
  unit.SoftwareVersion = 605;
  unit.SoftwareRelease = 2;
  unit.SoftwareVariant = 'b';
  Decide();
  EXPECT_TRUE(Shows("New software version= 6.11r04\r\nCurrent software version= 6.05r02b\r\n"))
      << Out();
}

TEST_F(UpdatePlanTest, BootLoaderAndManufacturingFieldsPullEachOtherIn) {
  // Manufacturing: a new boot loader brings new fields.
  RunSettings.ManufacturingMode = true;
  unit.BootLoaderRelease = 20;
  UpdatePlan plan = Decide();
  EXPECT_TRUE(plan.updateManufacturingFields);
  EXPECT_TRUE(Shows("-- updating manufacturing fields because the boot loader needs to be updated"));
  EXPECT_TRUE(Shows("-- manufacturing fields will be updated\r\n-- tolvenor boot loader will be "
                    "updated\r\n-- tolvenor software is already the correct version\r\n"))
      << Out();

  // New fields bring a new boot loader.
  SetUp();
  RunSettings.ManufacturingMode = true;
  inputs = PlanInputs{};
  inputs.updateManufacturingFields = true;
  plan = Decide();
  EXPECT_TRUE(plan.updateBootLoader);
  EXPECT_TRUE(Shows("-- updating boot loader because the manufacturing fields need to be updated"));
  EXPECT_FALSE(Shows("because the boot loader needs to be updated")) << Out();

  // In the field a boot loader renewal leaves the fields alone.
  SetUp();
  inputs = PlanInputs{};
  inputs.forceBootLoader = true;
  plan = Decide();
  EXPECT_TRUE(plan.updateBootLoader);
  EXPECT_FALSE(plan.updateManufacturingFields);
  EXPECT_FALSE(Shows("manufacturing fields")) << Out();
}

struct TestSoftwareCase {
  const char* name;
  uint8_t bootFlags, unitFlags;
  bool updateFiles, manufacturing;
  TestSoftware expected;
};

TEST_F(UpdatePlanTest, TestAndPreProductionSoftwareAreClassified) {
  const TestSoftwareCase cases[] = {
      {"none", 0x02, 0x01, false, false, TestSoftware::kNone},
      {"pre-production boot loader, field", 0x80, 0, false, false, TestSoftware::kPreProduction},
      {"pre-production boot loader, manufacturing", 0x80, 0, false, true,
       TestSoftware::kFetchProgrammer},
      {"card tester by update files, field", 0, 0x80, true, false, TestSoftware::kPreProduction},
      {"card tester by update files, manufacturing", 0, 0x80, true, true,
       TestSoftware::kFetchProgrammer},
      {"card tester, direct", 0, 0x80, false, false, TestSoftware::kRenewBootLoader},
      {"JTAG unlocked boot loader", 0x40, 0, false, false, TestSoftware::kRenewBootLoader},
      {"JTAG active", 0, 0x40, true, false, TestSoftware::kRenewBootLoader},
  };
  for (const TestSoftwareCase& c : cases) {
    SCOPED_TRACE(c.name);
    unit.BootFlags = c.bootFlags;
    unit.UnitFlags = c.unitFlags;
    EXPECT_EQ(ClassifyTestSoftware(unit, c.updateFiles, c.manufacturing), c.expected);
  }
}

TEST_F(UpdatePlanTest, OldH8AndTypeOneCpusAreRefusedWithTheirOwnMessages) {
  unit.McuType = kMcuH8S2145;
  ASSERT_NE(OldH8Refusal(unit), nullptr);
  EXPECT_EQ(std::string(OldH8Refusal(unit)),
            "This version of Firmcaster is unable to update the software in old H8 units. "
            "Please use the older Firmcaster");
  EXPECT_EQ(TypeOneCpuRefusal(unit), nullptr);
  unit.McuType = kMcuH8S2148;
  EXPECT_EQ(OldH8Refusal(unit), nullptr);
  ASSERT_NE(TypeOneCpuRefusal(unit), nullptr);
  EXPECT_EQ(std::string(TypeOneCpuRefusal(unit)),
            "This Tolvenor unit cannot be upgraded as it contains a TYPE 1 CPU, please contact "
            "your supplier for further information");
  unit.McuType = kMcuLpc4078;
  EXPECT_EQ(OldH8Refusal(unit), nullptr);
  EXPECT_EQ(TypeOneCpuRefusal(unit), nullptr);
}

struct FieldsCase {
  const char* name;
  bool writeAlways;
  uint8_t mode;
  int16_t version;
  uint32_t unitSerial, newSerial;
  uint8_t bootFlags, unitFlags;
  bool checkDiffers;
  bool write;
  const char* line;
  bool asked, checked;
};

TEST_F(UpdatePlanTest, ManufacturingFieldsAreWrittenForTheFirstRowThatHolds) {
  const FieldsCase cases[] = {
      {"-w", true, modeTolvenorSoftware, 611, 5, 5, 0, 0, false, true,
       "-- updating manufacturing fields because -w command line option specified", false, false},
      {"boot loader mode", false, modeTolvenorBootLoader, 611, 5, 5, 0, 0, false, true,
       "-- updating manufacturing fields because the software is either not present or older "
       "than V2.20",
       false, false},
      {"software 2.19", false, modeTolvenorSoftware, 219, 5, 5, 0, 0, false, true,
       "older than V2.20", false, false},
      {"test software, same serial", false, modeTolvenorSoftware, 611, 5, 5, 0x40, 0, false, true,
       "-- updating manufacturing fields because test software is present", false, false},
      {"software 4.39, same serial", false, modeTolvenorSoftware, 439, 5, 5, 0, 0, false, true,
       "-- updating manufacturing fields because the software is older than V4.40", false,
       false},
      {"same record", false, modeTolvenorSoftware, 611, 5, 5, 0, 0, false, false, nullptr, false,
       true},
      {"record differs", false, modeTolvenorSoftware, 611, 5, 5, 0, 0, true, true, nullptr, false,
       true},
      {"unit serial empty", false, modeTolvenorSoftware, 611, 0, 7, 0, 0, false, true,
       "-- serial number in the unit is empty\r\n-- updating manufacturing fields because the "
       "new serial number is different",
       false, true},
      {"new serial empty", false, modeTolvenorSoftware, 611, 7, 0, 0, 0, false, true,
       "-- new serial number is empty", false, true},
      {"another serial: asked", false, modeTolvenorSoftware, 611, 7, 8, 0, 0x80, false, true,
       "-- updating manufacturing fields because the new serial number is different", true,
       false},
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RunSettings.ManufacturingMode = true;
    RunSettings.WriteAlways = c.writeAlways;
    unit.Mode = c.mode;
    unit.SoftwareVersion = c.version;
    unit.SerialNumber = c.unitSerial;
    unit.BootFlags = c.bootFlags;
    unit.UnitFlags = c.unitFlags;
    bool asked = false;
    bool checked = false;
    FieldsQuestions ask;
    ask.confirmReplace = [&](uint32_t serial) {
      asked = true;
      EXPECT_EQ(serial, c.unitSerial);
    };
    ask.checkFields = [&] {
      checked = true;
      return c.checkDiffers;
    };
    EXPECT_EQ(DecideManufacturingFields(unit, c.newSerial, ask), c.write);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(checked, c.checked);
    if (c.line != nullptr) {
      EXPECT_TRUE(Shows(c.line)) << Out();
    }
    if (c.unitSerial != c.newSerial) {
      // A serial-number change already explains the write: the later rows stay silent.
      EXPECT_FALSE(Shows("test software is present")) << Out();
    }
  }
}

}  // namespace

}  // namespace firmcaster
