#include "update/ManufacturingFields.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/BusFile.h"
#include "sim/Flash.h"
#include "QuillSub/testing/FatalTesting.h"
#include "update/testing/UpdateTesting.h"

namespace firmcaster {

namespace {

using update_testing::Bytes;
using update_testing::Pattern;
using update_testing::UpdateTest;

class FieldsTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    RunningProgrammer();
    // Without this flag both backup calls return true and send nothing, so the tests that count
    // requests would find none.
    record.PreserveBackupFields = true;
  }
};

// The backup area is read in 128-byte blocks from its first address: two blocks on an
// LPC1768, four on an LPC4357 (in its flash bank at 0x1A000000).
TEST_F(FieldsTest, BackupReadCoversTheAreaOfTheMcu) {
  struct Case {
    uint8_t mcu;
    uint32_t first;
    size_t blocks;
  };
  // The block counts follow from the area sizes: 0x300 to 0x3FF is 256 bytes, or 2 blocks of 128,
  // and 0x1A000400 to 0x1A0005FF is 512 bytes, or 4 blocks.
  for (const Case& c : {Case{kMcuLpc1768, 0x300, 2}, Case{kMcuLpc4357, 0x1A000400, 4}}) {
    SCOPED_TRACE(c.mcu);
    unit.mcuType = c.mcu;
    record.McuType = c.mcu;
    // The log keeps growing across cases, so the count below would include the previous MCU's
    // reads if it were not emptied.
    requests.clear();
    const Bytes fields = Pattern(c.blocks * 128, c.mcu);
    ASSERT_TRUE(PresetFlash(c.first, fields.data(), fields.size()));
    ASSERT_TRUE(ReadBackupFields(record));
    const std::vector<Bytes> reads = Sent(0x51);
    ASSERT_EQ(reads.size(), c.blocks);
    for (size_t i = 0; i < c.blocks; ++i) {
      // The address follows the four header bytes. For the LPC4357 the last block is 0x1A000400 +
      // 3 * 128 = 0x1A000580, the address in the console line checked after the loop.
      EXPECT_EQ(units_testing::Get32(reads[i], 4), c.first + i * 128);
    }
    EXPECT_EQ(Bytes(BackupBuffer(), BackupBuffer() + fields.size()), fields);
  }
  EXPECT_TRUE(Shows("Reading $1A000580 (128)\r\n"));
}

TEST_F(FieldsTest, TestSoftwareKeepsNoBackupFields) {
  record.PreserveBackupFields = false;
  // Having nothing to keep counts as success, so a caller can make both calls without looking at
  // the flag first.
  EXPECT_TRUE(ReadBackupFields(record));
  EXPECT_TRUE(WriteBackupFields(record));
  EXPECT_TRUE(requests.empty());
}

// A block the programmer refuses is reported and the blocks after it are still written.
TEST_F(FieldsTest, RefusedBackupBlockIsReportedAndTheRestFollow) {
  unit.mcuType = kMcuLpc1768;
  record.McuType = kMcuLpc1768;
  const Bytes fields = Pattern(256, 5);
  ASSERT_TRUE(PresetFlash(0x300, fields.data(), fields.size()));
  ASSERT_TRUE(ReadBackupFields(record));
  bool refused = false;
  // Returning nullopt leaves the request to the simulated unit's own answer; only the first 0x50
  // request gets the refusal built here.
  script = [&](const Bytes& request) -> std::optional<Bytes> {
    // The reply copies request bytes 4 to 8, so a request shorter than 9 bytes must be passed
    // over.
    if (refused || request.size() < 9 || request[3] != 0x50) return std::nullopt;
    refused = true;
    Bytes reply = units_testing::Head(1, 0x50);
    // Echoes the block address and the byte after it, then adds the nonzero status that the
    // console shows as Error:01.
    reply.insert(reply.end(), request.begin() + 4, request.begin() + 9);
    reply.push_back(0x01);
    return units_testing::Framed(reply);
  };
  ASSERT_TRUE(WriteBackupFields(record));
  EXPECT_TRUE(Shows("Error:01\r\n"));
  // Two requests for two blocks show that a refusal is taken as an answer and is not retried,
  // unlike silence.
  EXPECT_EQ(Sent(0x50).size(), 2u);
  EXPECT_EQ(bus.Direct().McuFlash().Read(0x380, 128), Bytes(fields.begin() + 128, fields.end()));
}

TEST_F(FieldsTest, UnansweredBackupBlockFailsAfterEightAttempts) {
  unit.mcuType = kMcuLpc1768;
  record.McuType = kMcuLpc1768;
  Silence();
  EXPECT_FALSE(ReadBackupFields(record));
  // The area has two blocks, so 8 requests rather than 16 show that the read gives up at the first
  // unanswered block.
  EXPECT_EQ(Sent(0x51).size(), 8u);
  EXPECT_TRUE(Shows("FAILED\r\n"));
}

struct ResultCase {
  int code;
  const char* line;
  // The return value expected from the call. For Preserve it says only that an answer came, so it
  // is true even beside a "could not update" line.
  bool updated;
};

// Every result code of Preserve and Update shows its line; only Update's 0 succeeds, while
// Preserve succeeds whenever the programmer answered.
TEST_F(FieldsTest, ResultCodesOfPreserveAndUpdate) {
  // Code 12 has no text of its own and falls through to the general line, which prints the number.
  const ResultCase preserve[] = {
      {0, "-- manufacturing fields are valid\r\n", true},
      {1, "-- could not update manufacturing fields (main)\r\n", true},
      {2, "-- could not update manufacturing fields (secondary)\r\n", true},
      {3, "-- manufacturing fields updated in MCU flash (using secondary)\r\n", true},
      {4, "-- manufacturing fields updated in MCU flash\r\n", true},
      {5, "-- no valid manufacturing fields found in MCU flash\r\n", true},
      {12, "-- manufacturing fields could not be updated in MCU flash (code=12)\r\n", true},
  };
  for (const ResultCase& c : preserve) {
    SCOPED_TRACE(c.code);
    unit.preserveResult = c.code;
    // Earlier output must go first, or a line printed for a previous code could satisfy the check
    // for this one.
    ClearOut();
    EXPECT_EQ(PreserveManufacturingFields(record, unit.serialNumber), c.updated);
    EXPECT_TRUE(Shows(c.line)) << Out();
  }
  // Codes 1 and 2 print the same lines as for Preserve but make this call return false; 7 takes
  // the general line here.
  const ResultCase update[] = {
      {0, "-- manufacturing fields have been updated\r\n", true},
      {1, "-- could not update manufacturing fields (main)\r\n", false},
      {2, "-- could not update manufacturing fields (secondary)\r\n", false},
      {8, "-- invalid serial number\r\n", false},
      {9, "-- invalid key\r\n", false},
      {7, "-- manufacturing fields could not be updated in MCU flash (code=7)\r\n", false},
  };
  const Bytes fields = sim::MakeManufacturingRecord(unit.serialNumber, 1234, Pattern(32, 1));
  for (const ResultCase& c : update) {
    SCOPED_TRACE(c.code);
    unit.updateResult = c.code;
    ClearOut();
    EXPECT_EQ(UpdateManufacturingFields(record, fields.data()), c.updated);
    EXPECT_TRUE(Shows(c.line)) << Out();
  }
}

// The unit's own answers: an update writes the record as both copies, a check then finds it
// the same, a different record differs, and a preserve finds both copies good.
TEST_F(FieldsTest, UpdatedRecordIsKeptTwiceAndChecksTheSame) {
  const Bytes fields = sim::MakeManufacturingRecord(unit.serialNumber, 1234, Pattern(32, 3));
  // Guards the raw pointer passes below: the calls get no length, so the record must have exactly
  // the size they expect.
  ASSERT_EQ(fields.size(), static_cast<size_t>(kManufacturingRecordLength));
  ASSERT_TRUE(UpdateManufacturingFields(record, fields.data()));
  EXPECT_EQ(bus.Direct().McuFlash().MainRecord(), fields);
  EXPECT_EQ(bus.Direct().McuFlash().SecondaryRecord(), fields);
  EXPECT_TRUE(PreserveManufacturingFields(record, unit.serialNumber));
  EXPECT_TRUE(Shows("COMPLETE: Result=00\r\n"));

  // The check is the software's request, at the unit's own address.
  unit.mode = sim::UnitMode::kSoftware;
  unit.manufacturingMain = fields;
  // Both modes have to change: the simulated unit answers according to its own, while the call
  // refuses to run unless the record says the software is running.
  record.Mode = modeTolvenorSoftware;
  // Starts as the opposite of the expected answer, so the test passes only if the call really
  // writes the flag.
  bool differs = true;
  ASSERT_TRUE(CheckManufacturingFields(record, fields.data(), differs));
  EXPECT_FALSE(differs);
  EXPECT_TRUE(Shows("-- manufacturing fields in unit are correct (no update needed)\r\n"));
  // Serial number and 1234 stay the same and only the pattern changes, so the difference must be
  // found in those bytes. The check still returns true, because its return value reports the
  // exchange and `differs` the comparison.
  const Bytes other = sim::MakeManufacturingRecord(unit.serialNumber, 1234, Pattern(32, 4));
  ASSERT_TRUE(CheckManufacturingFields(record, other.data(), differs));
  EXPECT_TRUE(differs);
  EXPECT_TRUE(Shows("-- manufacturing fields in unit are different (code=1)\r\n"));
}

TEST_F(FieldsTest, OperationsNeedTheProgramTheyTalkTo) {
  // The contents do not matter, since each call ends the run before it sends anything.
  const Bytes fields(40, 0);
  bool differs = false;
  struct Case {
    uint8_t mode;
    std::function<void()> call;
    const char* message;
  };
  // Each call is paired with a mode it does not accept. The lambdas capture by reference, so they
  // see the mode that the loop sets just before the call.
  const Case cases[] = {
      {modeFlashProgrammer, [&] { CheckManufacturingFields(record, fields.data(), differs); },
       "Tolvenor software is not running in the unit, cannot perform this operation"},
      {modeTolvenorSoftware, [&] { UpdateManufacturingFields(record, fields.data()); },
       "Flash programmer is not running in the unit, cannot perform this operation"},
      {modeTolvenorBootLoader, [&] { PreserveManufacturingFields(record, 1); },
       "Flash programmer is not running in the unit, cannot perform this operation"},
  };
  for (const Case& c : cases) {
    record.Mode = c.mode;
    ClearOut();
    EXPECT_TRUE(fatal_testing::FatalExitCode(c.call).has_value());
    EXPECT_TRUE(RawOut().find(c.message) != std::string::npos) << RawOut();
  }
  // Checked once after all the cases: the mode is tested before any request goes out, so the log
  // stays empty throughout.
  EXPECT_TRUE(requests.empty());
}

}  // namespace

}  // namespace firmcaster
