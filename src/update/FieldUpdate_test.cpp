// The field update of the connected unit against the virtual unit: -f updates it directly,
// restarts it and finds it again; an old DA1 display gets its boot loader first; a second run
// finds nothing to do.
#include "update/FieldUpdate.h"

#include <gtest/gtest.h>

#include "QuillSub/FatalTesting.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/Selection.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "update/UpdateTesting.h"

namespace {

using fatal_testing::FatalExitCode;
using update_testing::Bytes;
using update_testing::UpdateTest;

constexpr uint8_t kCreateFile = 0x29;
constexpr uint8_t kTransferToRamProgram = 0x22;

class FieldUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    RunningOldSoftware();
  }

  // One run of the field update; the exit code when the run ended early.
  std::optional<int> Run(bool firstUnitOnly) {
    return FatalExitCode([&] { FieldUpdateUnit(record, false, firstUnitOnly); });
  }

  // The catalogue's software entry for the record's unit.
  const CatalogueEntry* SoftwareEntry() {
    Unit copy = record;
    SelectSoftwareImage(copy);
    return update_testing::CatalogueEntryOf(copy.SoftwareImage);
  }
};

TEST_F(FieldUpdateTest, FirstUnitOnlyUpdatesRestartsAndASecondRunFindsNothingToDo) {
  Identify();
  ASSERT_EQ(Run(true), std::nullopt) << Out();
  EXPECT_TRUE(Shows("restarting unit...\r\n")) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n")) << Out();

  // The unit runs the carried software, checked by the boot loader, and the program found it
  // again and knows it.
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kSoftware);
  EXPECT_EQ(record.Mode, modeTolvenorSoftware);
  EXPECT_EQ(record.SoftwareVersion, 611);
  EXPECT_EQ(record.SoftwareRelease, 4);
  const CatalogueEntry* entry = SoftwareEntry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(record.Checksum, entry->expectedChecksum);
  EXPECT_EQ(record.CheckWord, entry->expectedCheckWord);

  requests.clear();
  ClearOut();
  ASSERT_EQ(Run(true), std::nullopt) << Out();
  EXPECT_TRUE(Shows("-- tolvenor software is already the correct version\r\n")) << Out();
  EXPECT_TRUE(Sent(kCreateFile).empty()) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n"));
}

TEST_F(FieldUpdateTest, AnOldDisplayGetsItsBootLoaderFirstAndIsWaitedFor) {
  unit.cardNumber = 647;
  unit.circuitCode = 3;
  unit.mcuType = kMcuLpc2478;
  unit.softwareVersion = 520;
  unit.bootLoaderRelease = 16;
  unit.bootRate = 9600;  // software before 6.00 cannot set the rate: the boot loader has its own
  Identify();
  ASSERT_EQ(record.McuType, kMcuLpc2478);
  ASSERT_EQ(Run(true), std::nullopt) << Out();
  EXPECT_TRUE(Shows("This DA1 display unit needs to be updated immediately. It will be restarted\r\n"
                    "after the update is complete. You may need to rerun Firmcaster again after\r\n"
                    "the update.\r\n\r\nIMPORTANT: do not turn off the power during the update.\r\n"))
      << Out();
  EXPECT_TRUE(Shows("-- updating boot loader (UpdateBootLoader parameter is true)")) << Out();
  EXPECT_TRUE(Shows("Erasing files from old software version...")) << Out();
  EXPECT_TRUE(Shows("Waiting for unit")) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n"));
  EXPECT_EQ(record.SoftwareVersion, 611);
}

TEST_F(FieldUpdateTest, ARefusedDowngradeStillEndsInSuccessWithTheUnitBackInItsSoftware) {
  unit.softwareVersion = 700;
  unit.buildIncrement = 2;
  Identify();
  ASSERT_EQ(Run(true), std::nullopt) << Out();
  EXPECT_TRUE(Shows("The software cannot be downgraded to 6.11r04\r\n")) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n"));
  EXPECT_TRUE(Sent(kTransferToRamProgram).empty());
  // The boot loader it was taken into is left by a restart.
  bus.Direct();
  clock.Advance(2000);
  bus.Direct().Advance(2000);
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kSoftware);
}

TEST_F(FieldUpdateTest, ABusUpdateIsNotAvailableYetButUnitsWithoutAListAreUpdatedAlone) {
  // Software 6.00 or later answers the list: the bus update is for a later build.
  Identify();
  EXPECT_EQ(Run(false), 1);
  EXPECT_TRUE(Shows("The update of the units on the bus is not available in this build")) << Out();
  EXPECT_TRUE(Sent(kTransferToRamProgram).empty());

  // Before 6.00 there is no list: the connected unit is updated alone.
  TearDown();
  SetUp();
  unit.softwareVersion = 520;
  unit.bootRate = 9600;
  Identify();
  ASSERT_EQ(Run(false), std::nullopt) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n")) << Out();
  EXPECT_EQ(record.SoftwareVersion, 611);
}

}  // namespace
