// Updating one unit against the virtual unit on the in-memory line: the direct method (the
// unit's flash and files afterwards), the update-file method (the files placed, the
// programmer last and only when something was sent), the virtual-port rule, the prompts, and
// the refusals that must leave the unit untouched.
#include "update/UpdateUnit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/FileSets.h"
#include "catalogue/Selection.h"
#include "files/FileTransfer.h"
#include "protocol/LinkState.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "update/RemoteUpdate.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using update_testing::Bytes;
using update_testing::UpdateTest;

constexpr uint8_t kCreateFile = 0x29;
constexpr uint8_t kGotoBootLoader = 0x11;
constexpr uint8_t kTransferToRamProgram = 0x22;

class UpdateUnitTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    RunningOldSoftware();
  }

  // An update that must come to its end.
  bool Update(bool useUpdateFiles) {
    UpdateOptions options;
    options.useUpdateFiles = useUpdateFiles;
    UpdateResult result;
    const std::optional<int> exit = FatalExitCode([&] { result = UpdateUnit(record, options); });
    EXPECT_EQ(exit, std::nullopt) << Out();
    EXPECT_NE(result.outcome, UpdateOutcome::kFailed) << result.failure.message;
    return result.outcome == UpdateOutcome::kUpToDate;
  }

  // A direct update that must end the run; its exit code.
  std::optional<int> UpdateEndingTheRun(bool askFirst = false) {
    UpdateOptions options;
    options.askFirst = askFirst;
    return FatalExitCode([&] { UpToDateOrEndRun(UpdateUnit(record, options)); });
  }

  // A new run of the program: settings and link as at its start, the port opened afresh at
  // the unit's speed.
  void NextRun() {
    ClosePort();
    ResetLinkState();
    RunLink.BootAddress = 1;
    RunSettings = RunSettingsRecord{};
    RunSettings.DebugOn = true;
    RunSettings.PortNumber = 1;
    RunSettings.UnitId = 5;
    RunSettings.YesToPrompts = true;
    ASSERT_TRUE(OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0));
    RunSerialLink.ReplyTimeout = BaseReplyTimeout;
  }

  const sim::SimFile* File(uint8_t drive, uint16_t number) {
    return bus.Direct().Files().Files().Find(drive, number);
  }
  // The files created, in order, as drive:number.
  std::vector<std::string> Created() const {
    std::vector<std::string> created;
    for (const Bytes& r : Sent(kCreateFile)) {
      created.push_back(std::to_string(r[4]) + ":" + std::to_string((r[5] << 8) | r[6]));
    }
    return created;
  }
  bool HoldsFile(uint8_t drive, const CatalogueFile& file) {
    const sim::SimFile* held = File(drive, file.fileNumber);
    return held != nullptr && held->data == Bytes(file.data, file.data + file.size);
  }
};

TEST_F(UpdateUnitTest, DirectUpdateWritesTheSoftwareAndTheCardFiles) {
  Identify();
  ASSERT_TRUE(Update(false));

  EXPECT_EQ(record.Mode, modeFlashProgrammer);
  EXPECT_TRUE(bus.Direct().HasSoftware());
  EXPECT_TRUE(Shows("-- tolvenor software will be updated to 6.11r04\r\n")) << Out();
  // The language files of a transmitter are in its file system.
  const CardFiles files = FilesForCard(648, kMcuLpc4078);
  ASSERT_FALSE(files.language.empty());
  for (const CatalogueFile& f : files.language) EXPECT_TRUE(HoldsFile(1, f)) << f.fileNumber;
  // No update file: the program wrote everything itself.
  EXPECT_EQ(File(1, 259), nullptr);
  EXPECT_EQ(File(193, 0), nullptr);
  // The manufacturing record survived (the programmer was asked to keep it).
  EXPECT_TRUE(Shows("RPC: Preserve manufacturing fields")) << Out();
}

// A unit that reports no serial number (found in its boot loader) and that no backup copy
// names: the programmer is not asked to check its record against serial number 0.
TEST_F(UpdateUnitTest, DirectUpdateWithoutASerialNumberLeavesPreserveOut) {
  Identify();
  record.SerialNumber = 0;
  ASSERT_TRUE(Update(false));
  EXPECT_TRUE(bus.Direct().HasSoftware());
  EXPECT_TRUE(Sent(0x53).empty());
  EXPECT_TRUE(Shows("-- manufacturing fields not preserved: the unit's serial number is not known"))
      << Out();
}

TEST_F(UpdateUnitTest, UpdateFilesArePlacedAndTheProgrammerGoesLast) {
  Identify();
  ASSERT_TRUE(Update(true));

  EXPECT_EQ(record.Mode, modeTolvenorSoftware);
  EXPECT_TRUE(Sent(kGotoBootLoader).empty());
  const sim::SimFile* software = File(1, 259);
  ASSERT_NE(software, nullptr);
  const Image image = SelectSoftwareImage(record);
  EXPECT_EQ(software->data.size(), image.length + 4);
  EXPECT_TRUE(std::equal(image.data, image.data + image.length, software->data.begin()));
  const sim::SimFile* programmer = File(193, 0);
  ASSERT_NE(programmer, nullptr);
  EXPECT_EQ(programmer->data.size(), SelectFlashProgrammer(record, true).programmer.length + 2);
  EXPECT_EQ(File(1, 258), nullptr);  // the boot loader is current
  const std::vector<std::string> created = Created();
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created.front(), "1:259");
  EXPECT_EQ(created.back(), "193:0");
  EXPECT_TRUE(Shows("Sending software update to unit...\r\n")) << Out();
  EXPECT_TRUE(Shows("Sending flash programmer to unit...\r\n")) << Out();
}

TEST_F(UpdateUnitTest, AnUpToDateUnitByUpdateFilesGetsNoFileAndNoProgrammer) {
  // The first call brings the unit's files up to date.
  Identify();
  ASSERT_TRUE(Update(true));
  // Then the unit reports the carried software with the checksum the catalogue expects.
  const CatalogueEntry* entry = update_testing::CatalogueEntryOf(SelectSoftwareImage(record).data);
  ASSERT_NE(entry, nullptr);
  record.SoftwareVersion = 611;
  record.SoftwareRelease = 4;
  record.Checksum = entry->expectedChecksum;
  record.CheckWord = entry->expectedCheckWord;
  requests.clear();
  ClearOut();

  ASSERT_TRUE(Update(true));
  EXPECT_TRUE(Shows("-- tolvenor software is already the correct version\r\n")) << Out();
  EXPECT_TRUE(Created().empty()) << testing::PrintToString(Created());
  EXPECT_FALSE(Shows("Sending flash programmer"));
}

TEST_F(UpdateUnitTest, AVirtualPortForcesUpdateFilesOrEndsTheRun) {
  unit.vcom = 1;
  unit.softwareVersion = 606;
  Identify();
  ASSERT_TRUE(Update(false));
  EXPECT_TRUE(Shows("-- vcom port detected, using update files\r\n")) << Out();
  EXPECT_TRUE(Sent(kGotoBootLoader).empty());
  EXPECT_NE(File(1, 259), nullptr);

  // A unit behind a virtual port that cannot take update files is left alone.
  unit.unitFlags = 0;
  bus.Rebuild();
  requests.clear();
  ClearOut();
  Identify();
  EXPECT_EQ(UpdateEndingTheRun(), 1);
  EXPECT_TRUE(Shows("Fatal Error: The unit does not support Update files, which are required on "
                    "a vcom port"))
      << Out();
  EXPECT_TRUE(Created().empty());
  EXPECT_TRUE(Sent(kGotoBootLoader).empty());
}

TEST_F(UpdateUnitTest, RefusalsLeaveTheUnitUntouched) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<int> exitCode;  // nothing: UpdateUnit returns kRefused
    const char* shows;
  };
  const Case cases[] = {
      {"no to the confirmation",
       [this] {
         RunSettings.YesToPrompts = false;
         console = platform::ScriptedConsole("n");
       },
       1, "Do you wish to upgrade this Tolvenor unit? (y/n)n\r\n"},
      {"sample data without the permission",
       [] { unsetenv("TOLVENORSAMPLEDATA"); }, 1,
       "This program carries sample firmware only; set TOLVENORSAMPLEDATA=1 to write it into a "
       "unit"},
      {"downgrade guard",
       [this] {
         unit.softwareVersion = 700;
         unit.buildIncrement = 2;
       },
       std::nullopt, "The software cannot be downgraded to 6.11r04\r\n"},
      {"old H8 unit",
       [this] {
         unit.cardNumber = 611;
         unit.mcuType = kMcuH8S2145;
         unit.softwareVersion = 307;
       },
       1, "This version of Firmcaster is unable to update the software in old H8 units."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange();
    Identify();
    requests.clear();
    UpdateOptions options;
    options.askFirst = true;
    UpdateResult result;
    const std::optional<int> exit = FatalExitCode([&] { result = UpdateUnit(record, options); });
    EXPECT_EQ(exit, c.exitCode);
    if (!c.exitCode) {
      EXPECT_EQ(result.outcome, UpdateOutcome::kRefused);
      EXPECT_FALSE(UpToDateOrEndRun(result));
    }
    EXPECT_TRUE(Shows(c.shows)) << Out();
    // The direct method takes the unit into its boot loader before the downgrade guard; no
    // programmer ever runs.
    EXPECT_EQ(Sent(kGotoBootLoader).empty(), c.exitCode.has_value());
    EXPECT_TRUE(Sent(kTransferToRamProgram).empty());
    EXPECT_TRUE(Created().empty());
  }
}

// Buffers too small for the records: the update is refused before anything of the unit's
// flash is erased or written, and before the unit is sent into its boot loader when its boot
// loader's buffer is known already (the unit was found there). A unit that was running its
// software runs it again; a second run ends the same way, with the unit still in service.
TEST_F(UpdateUnitTest, BuffersTooSmallForTheRecordsAreRefusedBeforeAnythingIsErased) {
  constexpr char kProgrammerRecords[] =
      "Fatal Error: Unable to program unit: internal error (buffer size is too small)\r\n";
  constexpr char kBootLoaderBuffer[] =
      "Fatal Error: Unable to update unit: buffer size is too small\r\n";
  struct Case {
    const char* name;
    bool inBootLoader;  // found in its boot loader, which has told its buffer size
    uint16_t bootLoaderBuffer;
    uint16_t programmerBuffer;
    const char* shows;
  };
  const Case cases[] = {
      {"programmer buffer 1024", false, 8192, 1024, kProgrammerRecords},
      {"programmer buffer 1", false, 8192, 1, kProgrammerRecords},
      {"boot loader buffer 1024, unit in its software", false, 1024, 8192, kBootLoaderBuffer},
      {"boot loader buffer 129, found in its boot loader", true, 129, 8192, kBootLoaderBuffer},
      {"boot loader buffer 7167, found in its boot loader", true, 7167, 8192, kBootLoaderBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit.mode = c.inBootLoader ? sim::UnitMode::kBootLoader : sim::UnitMode::kSoftware;
    unit.bufferSize = c.bootLoaderBuffer;
    unit.programmerBufferSize = c.programmerBuffer;
    unit.restartMs = 300;
    bus.Rebuild();
    ASSERT_TRUE(bus.Direct().HasSoftware());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      NextRun();
      if (c.inBootLoader) {
        record.Mode = modeTolvenorBootLoader;
        record.UnitClass = kClassTransmitter;
        record.BufferSize = kDefaultBufferSize;  // the search does not ask a boot loader
      } else {
        Identify();
        if (HasFatalFailure()) return;
      }
      requests.clear();
      ClearOut();
      EXPECT_EQ(UpdateEndingTheRun(), 1);
      EXPECT_TRUE(Shows(c.shows)) << Out();
      EXPECT_TRUE(Sent(0x35).empty());  // no EraseRange
      for (const uint8_t write : {0x40, 0x41, 0x42, 0x3A}) EXPECT_TRUE(Sent(write).empty());
      EXPECT_TRUE(bus.Direct().HasSoftware());
      if (c.programmerBuffer != 1 && c.programmerBuffer != 1024) {
        // Nothing of the programmer went into the unit's RAM.
        for (const uint8_t write : {0x20, 0x24, 0x38, 0x22}) EXPECT_TRUE(Sent(write).empty());
      }
      EXPECT_EQ(Sent(kGotoBootLoader).empty(), c.inBootLoader);
      platform::Sleep(unit.restartMs + 100);
      EXPECT_EQ(bus.Direct().Mode(),
                c.inBootLoader ? sim::UnitMode::kBootLoader : sim::UnitMode::kSoftware);
    }
  }
}

TEST_F(UpdateUnitTest, TheUnitTypePromptAsksUntilItGetsADisplayTransmitterOrDisplayA01) {
  Identify();
  record.UnitClass = 0;
  console = platform::ScriptedConsole("9\r0\r2\r");
  RunSettings.YesToPrompts = false;
  RunSettings.UpdateBootLoader = false;
  // Answer the confirmation with "n" right after: only the prompt is under test.
  console = platform::ScriptedConsole("9\r0\r2\rn");
  EXPECT_EQ(UpdateEndingTheRun(true), 1);
  EXPECT_EQ(record.UnitClass, kClassTransmitter);
  EXPECT_EQ(quillsub_testing::CountOccurrences(
                Out(), "Please enter tolvenor unit type (1=Display, 2=Transmitter, 3=DisplayA01): "),
            3)
      << Out();
}

// An H8S2145 transmitter that its software did not name as one (its boot loader tells): the
// strings programmer is downloaded for its strings file, but the catalogue has no boot loader
// image for the H8S2145, so the run ends before the EEPROM is written.
TEST_F(UpdateUnitTest, AnH8S2145TransmitterFoundInTheBootLoaderGetsTheStringsProgrammer) {
  unit.cardNumber = 620;
  unit.circuitCode = 2;
  unit.mcuType = kMcuH8S2145;
  unit.bootLoaderVersion = 2;
  unit.bootRate = 9600;
  unit.bufferSize = 256;
  unit.programmerBufferSize = 256;
  Identify();
  record.McuType = 0;  // not reported by the software
  const std::vector<uint8_t> eepromBefore = bus.Direct().Eeprom().Bytes();
  EXPECT_EQ(UpdateEndingTheRun(), 1);
  EXPECT_EQ(record.McuType, kMcuH8S2145);
  EXPECT_TRUE(Shows("-- selected language strings programmer for H8S2145 C2")) << Out();
  EXPECT_TRUE(Shows("Downloading string file updater...")) << Out();
  EXPECT_TRUE(Shows("Fatal Error: Unknown tolvenor unit\r\n")) << Out();
  EXPECT_EQ(bus.Direct().Eeprom().Bytes(), eepromBefore);
}

}  // namespace

namespace {

constexpr uint8_t kPing = 0x41;

// The pings that keep a unit from driving the port before its update go to that unit: for a
// remote unit its own ID, not the unit on the port's.
TEST_F(UpdateUnitTest, TheUpdateOfARemoteUnitPingsThatUnit) {
  sim::UnitConfig& remote = AddRemote(9);
  remote.softwareVersion = 605;
  remote.buildIncrement = 1;
  remote.givenSoftwareVersion = 611;
  remote.givenSoftwareRelease = 4;
  remote.bufferSize = 8192;
  record = Unit{};
  record.Mode = modeTolvenorSoftware;
  record.Address = 9;
  ASSERT_TRUE(ReadUnitInfo(record));
  ASSERT_TRUE(ReadAdvancedInfo(record));
  ASSERT_EQ(RunSettings.UnitId, 5);
  requests.clear();
  ASSERT_TRUE(Update(true)) << Out();
  std::vector<uint8_t> pinged;
  for (const Bytes& r : requests) {
    if (r.size() >= 2 && r[1] == kPing) pinged.push_back(r[0]);
  }
  ASSERT_FALSE(pinged.empty());
  for (uint8_t address : pinged) EXPECT_EQ(address, 9);
}

// Another unit answering at the unit's address (two replies to one ping), or a reply from
// another address: the update stops before anything is sent, with a message naming the
// address: the run's end for a direct update, that unit's failure on the bus.
TEST_F(UpdateUnitTest, AnotherUnitAnsweringForTheUnitStopsItsUpdateBeforeAnythingIsSent) {
  const struct {
    const char* what;
    bool twin;
    const char* message;
  } cases[] = {
      {"two replies", true, "Two units answer at address 5\r\n"},
      {"another address", false, "A reply to address 5 came from address 12\r\n"},
  };
  for (const auto& c : cases) {
    for (const bool onBus : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (onBus ? " on the bus" : " direct"));
      script = nullptr;
      Identify();
      ClearStrayReplies();
      requests.clear();
      ClearOut();
      script = [&](const Bytes& request) -> std::optional<Bytes> {
        if (request.size() < 2 || request[1] != kPing) return std::nullopt;
        std::optional<Bytes> reply = UnitReply(request);
        if (!reply) return Bytes{};
        if (!c.twin) (*reply)[0] = 12;
        Bytes bytes = frame_testing::Framed(*reply);
        if (c.twin) {
          const Bytes again = frame_testing::Framed(*reply);
          bytes.insert(bytes.end(), again.begin(), again.end());
        }
        return bytes;
      };
      if (onBus) {
        // The bus update reports the unit and goes on.
        RemoteUpdateOutcome outcome = RemoteUpdateOutcome::kUpdated;
        ASSERT_EQ(FatalExitCode([&] { outcome = UpdateRemoteUnit(record, RemoteUnitRole{}); }),
                  std::nullopt);
        EXPECT_EQ(outcome, RemoteUpdateOutcome::kFailed);
        EXPECT_FALSE(Shows("Fatal Error")) << Out();
      } else {
        EXPECT_EQ(UpdateEndingTheRun(), 1);
        EXPECT_TRUE(Shows(std::string("Fatal Error: ") + c.message)) << Out();
      }
      EXPECT_TRUE(Shows(c.message)) << Out();
      EXPECT_TRUE(Sent(kCreateFile).empty());
      EXPECT_TRUE(Sent(kGotoBootLoader).empty());
      EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kSoftware);
      EXPECT_EQ(File(1, 259), nullptr);
    }
  }
}

}  // namespace

}  // namespace firmcaster
