// The boot loader download and the flash programmer over the pseudo-terminal, as the
// program meets them on the line: line settings after the programmer starts, duplicated
// acknowledgements, slow flash, and the software reported after the update.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "BusFile.h"
#include "Flash.h"
#include "ScriptedClient.h"
#include "Simulator.h"
#include "TestBytes.h"

namespace sim {
namespace {

using namespace test_bytes;

constexpr uint32_t kRam = 0x10000000;  // LPC4078 RAM
// The boot loader's own first 16 KiB end here (16 * 1024 = 0x4000), so erases and writes from this
// address up leave it alone.
constexpr uint32_t kSoftware = 0x4000;

// Builds a packet without its CRC: address, two fixed bytes, command code, then data. Address 1
// reaches the boot loader and the programmer; the running software is addressed as 5 below.
Bytes Rpc(uint8_t code, const Bytes& data = {}, uint8_t address = 1) {
  return Cat({{address, 0x45, 0x10, code}, data});
}
// A reply frame: the packet and its CRC.
Bytes Frame(const Bytes& packet) { return WithCrc(packet); }

// Shortens the restart and boot delays to 20 ms, so that the fixed 60 ms sleeps in the test
// outlast them.
Bus Example() {
  Bus bus;
  std::string error;
  EXPECT_TRUE(LoadBus(std::string(SIM_EXAMPLES_DIR) + "/ta1-update.bus", bus, error)) << error;
  bus.unit.restartMs = 20;
  bus.unit.bootDelayMs = 20;
  return bus;
}

TEST(ProgrammerLine, DirectUpdateOverThePseudoTerminal) {
  Bus bus = Example();
  // The faults must be set before the bus is moved into the simulator. The first duplicates the
  // acknowledgement of block 2, once; the second slows flash work for any command.
  bus.unit.faults = {{FaultKind::kDupAck, 0x40, 1, 1.0, 2}, {FaultKind::kSlowFlash, kAnyCommand, -1, 1.0, 20}};
  Simulator simulator(std::move(bus));
  std::string error;
  ASSERT_TRUE(simulator.Start(&error)) << error;
  ScriptedClient client;
  ASSERT_TRUE(client.Open(simulator.DevicePath(), LineSettings{19200}));

  // Into the boot loader, which inherits 19200 baud, and the programmer download.
  ASSERT_EQ(client.Exchange(Rpc(0x11, {}, 5), 4), Frame(Rpc(0x11, {}, 5)));
  // The reply to 0x11 comes before the boot loader is up, so the download has to wait out the boot
  // delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const Bytes code = Bytes(128, 0x5A);
  // The lengths given to Exchange leave out the final CRC: 4 header bytes, 4 of address and 1 of
  // count make 9.
  ASSERT_EQ(client.Exchange(Rpc(0x20, Cat({W32(kRam), {128}, code})), 9),
            Frame(Rpc(0x20, Cat({W32(kRam), {128}}))));
  // Reads back the tail of the block, offsets 120 to 127, which shows that all 128 bytes arrived.
  ASSERT_EQ(client.Exchange(Rpc(0x21, Cat({W32(kRam + 120), {8}})), 17),
            Frame(Rpc(0x21, Cat({W32(kRam + 120), {8}, Bytes(8, 0x5A)}))));
  // The start address must lie in downloaded RAM, or the command gets no answer. This reply still
  // arrives at the old 19200 baud, so the client changes its line only afterwards.
  ASSERT_EQ(client.Exchange(Rpc(0x22, W32(kRam)), 4), Frame(Rpc(0x22)));

  // The programmer answers at 115200 baud without parity, and nowhere else.
  EXPECT_TRUE(client.Exchange(Rpc(0x31), 6, 300).empty());
  ASSERT_TRUE(client.SetLine(LineSettings{115200}));
  EXPECT_EQ(client.Exchange(Rpc(0x31), 6), Frame(Rpc(0x31, {2, 3})));
  EXPECT_EQ(client.Exchange(Rpc(0x1F), 6), Frame(Rpc(0x1F, W16(8192))));

  // Erase and write 256 bytes of software; the second block's acknowledgement comes twice.
  const uint32_t last = kSoftware + 255;
  // The end address is inclusive: 0x4000 + 255 = 0x40FF covers exactly two 128-byte blocks. The
  // longer timeout leaves room for the slowed erase.
  ASSERT_EQ(client.Exchange(Rpc(0x35, Cat({W32(kSoftware), W32(last)})), 4, 3000),
            Frame(Rpc(0x35)));
  const Bytes block = Bytes(128, 0x33);
  const Bytes ack1 = Frame(Rpc(0x40, Cat({W32(kSoftware), {128, 0}})));
  EXPECT_EQ(client.Exchange(Rpc(0x40, Cat({W32(kSoftware), {128}, block})), 10), ack1);
  const Bytes ack2 = Frame(Rpc(0x40, Cat({W32(kSoftware + 128), {128, 0}})));
  // Two acknowledgements are expected: 10 bytes, a 2-byte CRC and another 10 make 22, the last CRC
  // again not counted.
  EXPECT_EQ(client.Exchange(Rpc(0x40, Cat({W32(kSoftware + 128), {128}, block})), 22),
            Cat({ack2, ack2}));
  // The last record is the second block's request, and its note must name both faults.
  const std::vector<RequestRecord> records = simulator.Requests();
  EXPECT_NE(records.back().note.find("acknowledged twice"), std::string::npos) << records.back().note;
  EXPECT_NE(records.back().note.find("flash busy"), std::string::npos) << records.back().note;

  // Restart the programmer and reset: the unit runs the software it was given and reports
  // the checksum of its flash.
  ASSERT_EQ(client.Exchange(Rpc(0x33), 4), Frame(Rpc(0x33)));
  // The reset is acknowledged on the programmer's line, so the client goes back to 19200 baud only
  // after this reply and the restart.
  ASSERT_EQ(client.Exchange(Rpc(0x32), 4), Frame(Rpc(0x32)));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(client.SetLine(LineSettings{19200}));
  EXPECT_EQ(client.Exchange(Rpc(0x10, {}, 5), 12),
            Frame(Rpc(0x10, Cat({W16(648), W16(6), W16(611), {1, 0xFF}}), 5)));
  const Bytes flash(256, 0x33);
  // The checksum covers just the 256 bytes written, not the erased flash behind them.
  const firmcaster::FlashCheckValues checks = firmcaster::FlashChecksum(flash.data(), flash.size());
  const Bytes info = client.Exchange(Rpc(0x14, {}, 5), 41);
  ASSERT_EQ(info.size(), 43u);
  // Bytes 25 to 30 of the reply hold the 4-byte checksum followed by the 2-byte check word.
  EXPECT_EQ(Bytes(info.begin() + 25, info.begin() + 31), Cat({W32(checks.checksum), W16(checks.checkWord)}));
  EXPECT_EQ(simulator.Status(0).mode, UnitMode::kSoftware);
  // Reading one byte more than was written shows that the flash after the image is still erased.
  EXPECT_EQ(simulator.McuFlash(0, kSoftware, 257), Cat({flash, {0xFF}}));
}

TEST(ProgrammerLine, CheckTakesTheExampleAndFaultsFromTheCommandLine) {
  const std::string run = std::string(TOLVENOR_SIM_BIN) + " --bus " + SIM_EXAMPLES_DIR +
                          "/ta1-update.bus --check > /dev/null 2>&1";
  EXPECT_EQ(std::system(run.c_str()), 0);
  // The shell takes redirections anywhere in a command, so options appended after them still reach
  // the simulator. The quotes keep each rule a single argument.
  const std::string good = run + " --fault 'powercut times 1 value 40' --fault 'slowflash value 5'";
  EXPECT_EQ(std::system(good.c_str()), 0);
  const std::string bad = run + " --fault 'brownout value 40'";
  EXPECT_NE(std::system(bad.c_str()), 0);
}

TEST(ProgrammerLine, BusFileKeys) {
  Bus bus;
  std::string error;
  ASSERT_TRUE(ParseBus(R"([unit]
card = 648
serial = 7
programmer_buffer_size = 4096
programmer_version = 3.12
given_software = 6.11r04b
manufacturing = record 7 1234 "fields"
manufacturing_secondary = zeros 40
preserve_result = 5
check_result = 1
update_result = 9
power_off_ms = 1500
cts_off_ms = 20
software_takes = no
)",
                       "t.bus", bus, error))
      << error;
  const UnitConfig& u = bus.unit;
  EXPECT_EQ(u.programmerBufferSize, 4096);
  EXPECT_EQ(u.programmerMajor, 3);
  // The minor number is read as a whole number after the dot, so 3.12 gives 12.
  EXPECT_EQ(u.programmerMinor, 12);
  // Major and minor are packed as major * 100 + minor: 6.11 becomes 611, while r04 and b go into
  // fields of their own.
  EXPECT_EQ(u.givenSoftwareVersion, 611);
  EXPECT_EQ(u.givenSoftwareRelease, 4);
  EXPECT_EQ(u.givenSoftwareVariant, 'b');
  EXPECT_EQ(u.manufacturingMain, MakeManufacturingRecord(7, 1234, Text("fields")));
  EXPECT_EQ(u.manufacturingSecondary, Bytes(40, 0));
  EXPECT_EQ(u.preserveResult, 5);
  EXPECT_EQ(u.checkResult, 1);
  EXPECT_EQ(u.updateResult, 9);
  EXPECT_EQ(u.powerOffMs, 1500u);
  EXPECT_EQ(u.ctsOffMs, 20u);
  EXPECT_FALSE(u.softwareTakes);
  // Without a secondary copy of its own the record is kept twice.
  ASSERT_TRUE(ParseBus("[unit]\ncard = 648\nmanufacturing = record 7 1 \"x\"\n", "t.bus", bus, error));
  // The same bus held 40 zero bytes as its secondary copy after the first parse, so equality here
  // also shows that the old value was replaced.
  EXPECT_EQ(bus.unit.manufacturingSecondary, bus.unit.manufacturingMain);

  struct Bad {
    const char* line;
    const char* message;
  };
  // Several values sit just past a limit: 39 bytes for a 40-byte record, 33 for a 32-byte field,
  // 256 for a one-byte result.
  for (const Bad& bad : {Bad{"manufacturing = zeros 39", "40 bytes"},
                         Bad{"manufacturing = record 7", "serial number and a product"},
                         Bad{"manufacturing = record 7 1 zeros 33", "32 bytes"},
                         Bad{"programmer_version = 3", "MAJOR.MINOR"},
                         Bad{"programmer_buffer_size = 0", "0 bytes"},
                         Bad{"given_software = 0.00", "no software"},
                         Bad{"software_takes = maybe", "yes or no"},
                         Bad{"preserve_result = 256", ""}}) {
    EXPECT_FALSE(ParseBus(std::string("[unit]\ncard = 648\n") + bad.line + "\n", "t.bus", bus, error))
        << bad.line;
    EXPECT_NE(error.find("t.bus:3: "), std::string::npos) << error;
    EXPECT_NE(error.find(bad.message), std::string::npos) << error;
  }
  // A card whose MCU has no flash here cannot keep a record.
  EXPECT_FALSE(ParseBus("[unit]\ncard = 685\nmanufacturing = record 7 1\n", "t.bus", bus, error));
  EXPECT_NE(error.find("no flash"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
