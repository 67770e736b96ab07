// The program's strings-file update against the virtual unit over a real pseudo-terminal:
// the port is opened as the program opens COM1 (TOLVENORDEVDIR), the unit runs its flash
// programmer at address 1, and what the update leaves in the unit's EEPROM is read back
// from the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/BusFile.h"
#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSub.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "sim/Simulator.h"
#include "catalogue/FileSets.h"
#include "files/FileTransfer.h"
#include "files/RemoteFileAccess.h"
#include "files/testing/RemoteFileAccessTesting.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "record/UnitRecord.h"
#include "protocol/Window.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "integration/VirtualUnitLine.h"

using namespace firmcaster;

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

constexpr uint32_t kBlock = 128;
constexpr uint8_t kWriteStringsBlock = 0x59;
constexpr uint8_t kVerifyStringsBlock = 0x5A;

// One WriteStringsBlock request the unit heard.
struct Write {
  uint32_t offset = 0;
  Bytes data;
};

class StringsFileTest : public integration::VirtualUnitLineTest {
 protected:
  void SetUp() override {
    // The program as it stands once the flash programmer runs, with -d: the line and window
    // state fresh, the 1000 ms reply limit that the programmer's line is set up with.
    VirtualUnitLineTest::SetUp();
    RunSerialLink.ReplyTimeout = LongReplyTimeout;

    // The TX3579 transmitter (H8S2145) whose flash programmer runs; its 128 KiB EEPROM holds
    // an older strings file.
    std::string error;
    ASSERT_TRUE(sim::LoadBus(std::string(SIM_EXAMPLES_DIR) + "/programmer.bus", bus_, error))
        << error;
    unit_.Mode = modeFlashProgrammer;
    unit_.Address = 3;
    unit_.CardNumber = 620;
    unit_.McuType = kMcuH8S2145;

    const CatalogueFile file = StringsFile();
    newFile_.assign(file.data, file.data + file.size);
  }

  // Starts the unit as COM1 and opens the port at the programmer's line settings, as the
  // program does. paced: bytes take their time on the line.
  void Connect(bool paced = false) {
    sim::SimulatorOptions options;
    options.pacing = paced;
    StartLine(bus_, static_cast<int32_t>(bus_.unit.bootRate), options);
  }

  bool Update(bool force, bool& large) {
    return UpdateStringsFile(unit_, force, newFile_.data(), static_cast<uint32_t>(newFile_.size()),
                             large);
  }

  std::vector<Write> Writes() const {
    std::vector<Write> writes;
    for (const sim::RequestRecord& r : simulator_->Requests()) {
      if (r.unit != 0 || r.bytes.size() < 9 || r.bytes[1] != 0x45 ||
          r.bytes[3] != kWriteStringsBlock) {
        continue;
      }
      const uint32_t offset = uint32_t{r.bytes[4]} << 24 | uint32_t{r.bytes[5]} << 16 |
                              uint32_t{r.bytes[6]} << 8 | r.bytes[7];
      writes.push_back({offset, Bytes(r.bytes.begin() + 9, r.bytes.end())});
    }
    return writes;
  }

  int Requests(uint8_t code) const {
    int n = 0;
    for (const sim::RequestRecord& r : simulator_->Requests()) {
      if (r.unit == 0 && r.bytes.size() >= 4 && r.bytes[1] == 0x45 && r.bytes[3] == code) ++n;
    }
    return n;
  }

  // The header block is erased first and written last; every other block once in between,
  // in file order (a block sent again after a lost acknowledgement does not count).
  void ExpectHeaderErasedFirstAndWrittenLast() {
    const std::vector<Write> writes = Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front().offset, 0u);
    EXPECT_EQ(writes.front().data, Bytes(kBlock, 0xFF));
    EXPECT_EQ(writes.back().offset, 0u);
    EXPECT_EQ(writes.back().data, Bytes(newFile_.begin(), newFile_.begin() + kBlock));
    std::vector<uint32_t> order;
    for (size_t i = 1; i + 1 < writes.size(); ++i) {
      if (order.empty() || writes[i].offset > order.back()) order.push_back(writes[i].offset);
    }
    std::vector<uint32_t> expected;
    for (uint32_t at = kBlock; at < newFile_.size(); at += kBlock) expected.push_back(at);
    EXPECT_EQ(order, expected);
  }

  // The EEPROM holds the new file and is erased after it.
  void ExpectEepromHoldsTheNewFile() {
    const Bytes eeprom = simulator_->Eeprom(0);
    ASSERT_EQ(eeprom.size(), sim::kLargeEepromSize);
    EXPECT_TRUE(std::equal(newFile_.begin(), newFile_.end(), eeprom.begin()));
    EXPECT_EQ(Bytes(eeprom.begin() + static_cast<std::ptrdiff_t>(newFile_.size()), eeprom.end()),
              Bytes(eeprom.size() - newFile_.size(), 0xFF));
  }

  bool Shows(const std::string& text) const { return Out().find(text) != std::string::npos; }

  sim::Bus bus_;
  Unit unit_;
  Bytes newFile_;
};

TEST_F(StringsFileTest, TheCatalogueFileFitsAndDiffersFromTheExamples) {
  ASSERT_GT(newFile_.size(), 2 * kBlock);
  ASSERT_LE(newFile_.size(), sim::kLargeEepromSize);
  EXPECT_NE(Bytes(newFile_.begin(), newFile_.begin() + 12),
            Bytes(bus_.unit.stringsFile.begin(), bus_.unit.stringsFile.begin() + 12));
}

// An older file is rewritten in each link mode, then found up to date; with VerifyOn every
// block is read back.
TEST_F(StringsFileTest, OlderFileIsRewrittenThenUpToDate) {
  struct Case {
    const char* name;
    bool duplex;
    uint8_t mcu;
    int window;  // the strings window in duplex mode
    bool verify;
    uint32_t paced = 0;  // the line speed when bytes take their time on the line
  };
  const Case cases[] = {
      {"one block at a time", false, kMcuH8S2145, 0, false},
      {"duplex, H8S2145", true, kMcuH8S2145, 2, false},
      {"duplex, LPC4078", true, kMcuLpc4078, 8, false},
      {"one block at a time, verified", false, kMcuH8S2145, 0, true},
      {"duplex, verified", true, kMcuLpc4078, 8, true},
      // Acknowledgements come back while later blocks are still on the wire.
      {"duplex on a paced line", true, kMcuLpc4078, 8, false, 115200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_.out.clear();
    RunLink.SetDuplexComms(c.duplex);
    RunSettings.VerifyOn = c.verify;
    unit_.McuType = c.mcu;
    bus_.unit.bootRate = c.paced != 0 ? c.paced : 9600;
    Connect(c.paced != 0);

    bool large = false;
    ASSERT_TRUE(Update(false, large));
    EXPECT_TRUE(large);
    EXPECT_TRUE(Shows("   EEPROM          : 128K\r\n"));
    EXPECT_TRUE(Shows("Updating Tolvenor strings file...\r\n"));
    EXPECT_TRUE(Shows("OK - file has been updated\r\n"));
    if (c.duplex) {
      EXPECT_EQ(WindowLimit(WindowRing::kStringsBlocks), c.window);
    }
    EXPECT_EQ(WindowOutstanding(WindowRing::kStringsBlocks), 0);
    ExpectHeaderErasedFirstAndWrittenLast();
    ExpectEepromHoldsTheNewFile();
    const int blocks = static_cast<int>((newFile_.size() + kBlock - 1) / kBlock);
    if (c.verify) {
      EXPECT_TRUE(Shows("Verifying new files...\r\n"));
      EXPECT_TRUE(Shows("OK - file has been verified\r\n"));
      EXPECT_GE(Requests(kVerifyStringsBlock), blocks);
    } else {
      EXPECT_EQ(Requests(kVerifyStringsBlock), 0);
    }

    // The same again: the header matches, nothing is written.
    const size_t writes = Writes().size();
    console_.out.clear();
    ASSERT_TRUE(Update(false, large));
    EXPECT_TRUE(Shows("-- Tolvenor string file is up to date\r\n"));
    EXPECT_FALSE(Shows("Updating Tolvenor strings file"));
    EXPECT_EQ(Writes().size(), writes);
    Disconnect();
  }
}

TEST_F(StringsFileTest, SmallOrFailedEepromIsNeverWritten) {
  struct Case {
    sim::EepromKind kind;
    const char* line;
  };
  const Case cases[] = {
      {sim::EepromKind::kSmall, "   EEPROM          : 8K\r\n"},
      {sim::EepromKind::kFailed,
       "   EEPROM          : 128K\r\nWarning: unit requires servicing (128K EEPROM failed)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    console_.out.clear();
    bus_.unit.eeprom = c.kind;
    Connect();
    const Bytes before = simulator_->Eeprom(0);
    bool large = true;
    ASSERT_TRUE(Update(true, large));  // not even when forced
    EXPECT_FALSE(large);
    EXPECT_TRUE(Shows(c.line)) << Out();
    EXPECT_EQ(Requests(0x58), 1);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(simulator_->Eeprom(0), before);
    Disconnect();
  }
}

// The EEPROM fails from offset 256 on: in duplex mode the update reports the unit's failure
// and returns false, leaving the header erased.
TEST_F(StringsFileTest, FlashFailureInDuplexModeFailsTheUpdate) {
  bus_.unit.faults = {sim::FaultRule{sim::FaultKind::kFlashFail, 0x59, -1, 1.0, 256}};
  RunLink.SetDuplexComms(true);
  Connect();
  bool large = false;
  EXPECT_FALSE(Update(false, large));
  EXPECT_TRUE(
      Shows("Unit reported hardware failure, cannot write to flash drive. "
            "Address=$00000100, Result=FF\r\n"))
      << Out();
  const Bytes eeprom = simulator_->Eeprom(0);
  EXPECT_EQ(Bytes(eeprom.begin(), eeprom.begin() + kBlock), Bytes(kBlock, 0xFF));
  EXPECT_EQ(Bytes(eeprom.begin() + kBlock, eeprom.begin() + 2 * kBlock),
            Bytes(newFile_.begin() + kBlock, newFile_.begin() + 2 * kBlock));
}

// One block at a time, the unit's failure status stops the program.
TEST_F(StringsFileTest, FlashFailureOneBlockAtATimeIsFatal) {
  bus_.unit.faults = {sim::FaultRule{sim::FaultKind::kFlashFail, 0x59, -1, 1.0, 256}};
  Connect();
  bool large = false;
  EXPECT_EQ(fatal_testing::FatalExitCode([&] { Update(false, large); }), 1);
  EXPECT_THAT(Out(), HasSubstr("Fatal Error: Error writing to file:FF\r\n"));
}

}  // namespace
