// The field update of the connected unit against the virtual unit: -f updates it directly,
// restarts it and finds it again; an old DA1 display gets its boot loader first; a second run
// finds nothing to do.
#include "update/FieldUpdate.h"

#include <gtest/gtest.h>

#include "QuillSub/testing/FatalTesting.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/Selection.h"
#include "shell/RunSettings.h"
#include "protocol/LineSpeed.h"
#include "protocol/PacketEngine.h"
#include "units/Rpc.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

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
    return update_testing::CatalogueEntryOf(SelectSoftwareImage(record).data);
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

// The bus of a display: the unit on the port and two remote units, all at 6.05 with update
// files; the update brings each to 6.11r04 once it restarts.
class BusUpdateTest : public FieldUpdateTest {
 protected:
  void SetUp() override {
    FieldUpdateTest::SetUp();
    for (uint8_t id : {3, 9}) {
      sim::UnitConfig& remote = AddRemote(id);
      remote.softwareVersion = 605;
      remote.softwareRelease = 0;
      remote.buildIncrement = 1;
      remote.givenSoftwareVersion = 611;
      remote.givenSoftwareRelease = 4;
      remote.bufferSize = 8192;
      remote.serialNumber = 100000 + id;
      remote.informationText = "remote " + std::to_string(id);
    }
    unit.informationText = "on the port";
    RunSettings.ProgrammingBaudRate = 115200;
    RunSettings.InitialBaudRate = 19200;
  }

  // The units as they are after a restart has had its time.
  sim::Unit& Settled(uint8_t id) {
    clock.Advance(1000);
    return id == 5 ? bus.Direct() : *bus.Remote(id);
  }
  bool Holds(uint8_t id, uint16_t file, uint8_t drive = 1) {
    sim::Unit& u = id == 5 ? bus.Direct() : *bus.Remote(id);
    return u.Files().Files().Find(drive, file) != nullptr;
  }
  // CreateFile requests sent to the unit at the address.
  int FilesCreatedAt(uint8_t id) {
    int n = 0;
    for (const Bytes& r : Sent(kCreateFile)) n += r[0] == id;
    return n;
  }
};

TEST_F(BusUpdateTest, EveryUnitGetsItsUpdateFilesAndIsRestartedAndASecondRunSendsNothing) {
  Identify();
  ASSERT_EQ(Run(false), std::nullopt) << Out();
  // The connected unit (Modbus address 5) is listed among the remote units by its address.
  const std::string out = Out();
  const size_t heading = out.find("Tolvenor Unit(s) found:\r\nAddress  Information\r\n");
  const size_t first = out.find("      3  remote 3\r\n");
  const size_t connected = out.find("      5  on the port\r\n");
  const size_t last = out.find("      9  remote 9\r\n");
  ASSERT_NE(heading, std::string::npos) << out;
  EXPECT_LT(heading, first);
  EXPECT_LT(first, connected);
  EXPECT_LT(connected, last);
  EXPECT_NE(last, std::string::npos);
  EXPECT_TRUE(Shows("Downloading software updates...\r\n")) << Out();
  for (const char* line : {"Tolvenor Unit: 3 updated\r\n", "Tolvenor Unit: 5 updated\r\n",
                           "Tolvenor Unit: 9 updated\r\n"}) {
    EXPECT_TRUE(Shows(line)) << line;
  }
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n")) << Out();
  EXPECT_TRUE(Sent(kTransferToRamProgram).empty());  // nothing was programmed directly
  // ResetSystem restarted the bus: every unit applied its files and runs 6.11.
  for (uint8_t id : {3, 5, 9}) {
    sim::Unit& u = Settled(id);
    EXPECT_EQ(u.SoftwareVersion(), 611) << "unit " << int(id);
    EXPECT_EQ(u.Mode(), sim::UnitMode::kSoftware) << "unit " << int(id);
    EXPECT_FALSE(Holds(id, 259)) << "unit " << int(id);  // taken at the start
  }

  // The next run meets the units back at their own rate.
  requests.clear();
  ClearOut();
  ASSERT_TRUE(ChangePacketBaudRate(19200, false, BaseReplyTimeout));
  Identify();
  ASSERT_EQ(Run(false), std::nullopt) << Out();
  EXPECT_TRUE(Sent(kCreateFile).empty()) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n"));
}

TEST_F(BusUpdateTest, NoToTheRestartLeavesTheFilesWaitingAndTheLineAtItsRate) {
  RunSettings.YesToPrompts = false;
  console = platform::ScriptedConsole("yn");
  Identify();
  ASSERT_EQ(Run(false), std::nullopt) << Out();
  EXPECT_TRUE(Shows("Software update will be applied the next time Tolvenor is restarted\r\n"));
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n"));
  EXPECT_EQ(RunSettings.InitialBaudRate, 19200);
  EXPECT_EQ(bus.Direct().Listening().baud, 19200u);
  for (uint8_t id : {3, 5, 9}) {
    sim::Unit& u = Settled(id);
    EXPECT_EQ(u.SoftwareVersion(), 605) << "unit " << int(id);
    EXPECT_TRUE(Holds(id, 259)) << "unit " << int(id);
    EXPECT_TRUE(Holds(id, 0, 193)) << "unit " << int(id);  // the programmer, sent last
  }
}

TEST_F(BusUpdateTest, NoToTheFirstQuestionEndsTheRunWithTheLineBackAtItsRate) {
  RunSettings.YesToPrompts = false;
  console = platform::ScriptedConsole("n");
  Identify();
  EXPECT_EQ(Run(false), 1);
  EXPECT_EQ(RunSettings.InitialBaudRate, 19200);
  EXPECT_EQ(bus.Direct().Listening().baud, 19200u);
  EXPECT_TRUE(Sent(kCreateFile).empty());
}

TEST_F(BusUpdateTest, UnitsThatCannotTakeUpdateFilesAreToldToConnectDirectly) {
  remotes[0].softwareVersion = 599;  // ID 3
  remotes[1].bootLoaderRelease = 13;  // ID 9
  sim::UnitConfig& noFiles = AddRemote(11);  // recent enough, but it takes no update files
  noFiles.unitFlags = 0;
  noFiles.softwareVersion = 605;
  Identify();
  ASSERT_EQ(Run(false), 3) << Out();
  EXPECT_TRUE(Shows("Tolvenor Unit 3 must be running version 6.00 or later of the Tolvenor "
                    "software for remote update.\r\n\r\nIMPORTANT: Please connect the serial "
                    "port to the COM1 RS232 port on the unit and run Firmcaster again to update "
                    "unit 3\r\n\r\n"))
      << Out();
  EXPECT_TRUE(Shows("Tolvenor Unit 9 must have boot loader release 14 or later for remote "
                    "update.\r\n"));
  EXPECT_TRUE(Shows("Tolvenor Unit 11 does not support remote update.\r\n"));
  EXPECT_TRUE(Shows("Unable to update Tolvenor Unit: 3\r\n"));
  EXPECT_TRUE(Shows("Unable to update Tolvenor Unit: 9\r\n"));
  EXPECT_TRUE(Shows("Unable to update Tolvenor Unit: 11\r\n"));
  EXPECT_EQ(FilesCreatedAt(11), 0);
  EXPECT_TRUE(Shows("Tolvenor Unit: 5 updated\r\n"));
  EXPECT_TRUE(Shows("Complete: some units could not be updated\r\n"));
  EXPECT_EQ(FilesCreatedAt(3), 0);
  EXPECT_EQ(FilesCreatedAt(9), 0);
  EXPECT_GT(FilesCreatedAt(5), 0);
  EXPECT_EQ(Settled(5).SoftwareVersion(), 611);
}

TEST_F(BusUpdateTest, AUnitThatStopsAnsweringFailsAloneAndTheNextIsUpdated) {
  // ID 3 goes silent in the middle of its files.
  remotes[0].faults.push_back({sim::FaultKind::kSilence, kCreateFile, 1, 1.0, 60000});
  Identify();
  ASSERT_EQ(Run(false), 3) << Out();
  EXPECT_TRUE(Shows("Unable to update Tolvenor Unit: 3\r\n")) << Out();
  EXPECT_TRUE(Shows("Tolvenor Unit: 5 updated\r\n"));
  EXPECT_TRUE(Shows("Tolvenor Unit: 9 updated\r\n"));
  EXPECT_TRUE(Shows("Complete: some units could not be updated\r\n"));
  EXPECT_EQ(Settled(9).SoftwareVersion(), 611);
  EXPECT_EQ(Settled(5).SoftwareVersion(), 611);
}

// A connected unit that reports no Modbus address is listed and updated at its unit ID, never
// at address 0.
// (The units are left to restart themselves: the addressing is what this test is about.)
TEST_F(BusUpdateTest, AConnectedUnitWithoutAModbusAddressIsUpdatedAtItsId) {
  RunSettings.YesToPrompts = false;
  console = platform::ScriptedConsole("yn");
  unit.modbusAddress = 0;  // it answers at its unit ID (5) and reports Modbus address 0
  Identify();
  ASSERT_EQ(record.ModbusAddress, 0);
  ASSERT_EQ(Run(false), std::nullopt) << Out();
  EXPECT_TRUE(Shows("      5  on the port\r\n")) << Out();
  EXPECT_TRUE(Shows("Tolvenor Unit: 5 updated\r\n")) << Out();
  for (const Bytes& r : requests) EXPECT_NE(r[0], 0) << "a request to address 0";
  EXPECT_TRUE(Holds(5, 259));
}

// A unit the bus lists but that does not answer is left out of the listing and the update,
// reported, and counted as not updated.
TEST_F(BusUpdateTest, AListedUnitThatDoesNotAnswerIsSkippedAndReported) {
  AddRemote(7).faults.push_back({sim::FaultKind::kDrop, 0x10, -1, 1.0, -1});
  Identify();
  ASSERT_EQ(Run(false), 3) << Out();
  EXPECT_TRUE(Shows("-- skipped address 7\r\n")) << Out();
  EXPECT_TRUE(Shows("Tolvenor Unit: 7 is not answering\r\n"));
  EXPECT_FALSE(Shows("Unable to update Tolvenor Unit: 7"));
  EXPECT_EQ(FilesCreatedAt(7), 0);
  EXPECT_TRUE(Shows("Complete: some units could not be updated\r\n"));
  EXPECT_FALSE(Shows("Success: all operations are complete"));
}

TEST_F(FieldUpdateTest, UnitsWithoutABusListAreUpdatedAlone) {
  // Before 6.00 there is no list: the connected unit is updated alone, directly.
  unit.softwareVersion = 520;
  unit.bootRate = 9600;
  AddRemote(3);
  Identify();
  ASSERT_EQ(Run(false), std::nullopt) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n")) << Out();
  EXPECT_FALSE(Shows("Tolvenor Unit(s) found:"));
  EXPECT_EQ(record.SoftwareVersion, 611);
}

}  // namespace

}  // namespace firmcaster
