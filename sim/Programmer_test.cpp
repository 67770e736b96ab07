// The boot loader's download and the flash programmer of sim::Unit, packets in and replies
// out, as the program's direct update drives them.
#include "Programmer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>

#include "BusFile.h"
#include "TestBytes.h"
#include "Unit.h"

namespace sim {
namespace {

using namespace test_bytes;

constexpr uint32_t kRam = 0x10000000;  // LPC1768 RAM
// Start of the software in flash for these tests. The erase and write addresses below are built
// from it, so an image of 1000 bytes occupies 0x4000 to 0x43E7.
constexpr uint32_t kSoftware = 0x4000;
constexpr uint8_t kBootFlagsSoftwareFailed = 0x07;  // no software, checksum on, check failed

// The command code lands at index 3 and the data at index 4, which the reply offsets in the tests
// count on. Address 1 reaches the boot loader and the programmer; once the software runs, the
// tests pass 5, the configured modbusAddress.
Bytes Rpc(uint8_t code, const Bytes& data = {}, uint8_t address = 1) {
  return Cat({{address, 0x45, 0x10, code}, data});
}
// A reply opens with the same four bytes as its request, so the expected reply is built like a
// request to address 1. Replies from the software at address 5 are spelled with Rpc instead.
Bytes Echo(uint8_t code, const Bytes& data = {}) { return Rpc(code, data); }
Bytes W8(uint32_t v) { return {static_cast<uint8_t>(v)}; }

// Steps by 7 modulo 256, so seed 3 gives 3, 10, 17, 24. Since 7 is odd, 256 consecutive bytes all
// differ, and neighbouring 128-byte blocks differ by 0x80 at each position, so swapped neighbours
// show up in a comparison. The pattern repeats after 256 bytes.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// An LPC1768 transmitter in its boot loader, with software 6.08r01 that is to become 6.11r04.
UnitConfig Transmitter() {
  UnitConfig c;
  c.mode = UnitMode::kBootLoader;
  c.cardNumber = 648;
  c.circuitCode = 0;
  c.mcuType = 5;
  c.softwareVersion = 608;
  c.softwareRelease = 1;
  c.givenSoftwareVersion = 611;
  c.givenSoftwareRelease = 4;
  c.serialNumber = 100234;
  c.modbusAddress = 5;
  c.bootLoaderVersion = 3;
  c.bootLoaderRelease = 23;
  c.checksum = 0x11112222;
  c.checkWord = 0x3333;
  c.bufferSize = 1024;
  c.programmerBufferSize = 8192;
  c.rates = {9600, 19200, 38400, 57600, 115200, 128000, 230400, 460800, 921600};
  c.restartMs = 50;
  c.powerOffMs = 300;
  return c;
}

// The program's side: sends packets to one unit, checking that the unit frames each one
// at the length it has, and keeps the time.
class Bench {
 public:
  explicit Bench(const UnitConfig& config) : unit_(std::make_unique<Unit>(config, true, 0)) {}

  Unit& unit() { return *unit_; }
  uint64_t now() const { return now_; }

  std::optional<Bytes> Send(const Bytes& packet) {
    const LengthHint hint = unit_->RequestLength(packet.data(), packet.size());
    EXPECT_EQ(hint.kind, LengthHint::kKnown) << "command " << int(packet[3]);
    EXPECT_EQ(hint.length, packet.size()) << "command " << int(packet[3]);
    return unit_->Handle(packet, now_);
  }
  void Wait(uint64_t ms) {
    now_ += ms;
    unit_->Advance(now_);
  }
  // Send, and the time until the reply leaves (the flash work it waits for).
  std::optional<Bytes> SendAndAwaitReply(const Bytes& packet) {
    std::optional<Bytes> reply = Send(packet);
    Wait(unit_->TakeReplyDelayMs());
    return reply;
  }

  // The programmer download: two 128-byte blocks into RAM, then the start.
  void DownloadProgrammer() {
    // The addresses are those of the LPC1768; tests of another MCU download to the RAM base of its
    // own layout. A failed ASSERT leaves this helper but not the calling test, which then goes on
    // with the unit still in its boot loader.
    for (uint32_t at = 0; at < 256; at += 128) {
      ASSERT_EQ(Send(Rpc(0x20, Cat({W32(kRam + at), W8(128), Pattern(128, 1)}))),
                Echo(0x20, Cat({W32(kRam + at), W8(128)})));
    }
    // The start comes after the blocks because the boot loader gives no answer to 0x22 when
    // nothing was written at that address.
    ASSERT_EQ(Send(Rpc(0x22, W32(kRam))), Echo(0x22));
    ASSERT_EQ(unit_->Mode(), UnitMode::kProgrammer);
  }
  // Writes an image through the duplex window, 128-byte pieces numbered from 0; the
  // status of each acknowledgement.
  std::vector<uint8_t> WriteWindow(uint32_t address, const Bytes& image) {
    // Each block waits for the reply to the one before, so no two are in flight. The result has
    // one entry per block, in order, and callers can index it by block number.
    std::vector<uint8_t> statuses;
    for (size_t at = 0, sequence = 0; at < image.size(); at += 128, ++sequence) {
      const size_t n = std::min<size_t>(128, image.size() - at);
      const Bytes piece(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + n));
      // The top bit marks the first block of a transfer and the low bits carry the sequence. An
      // image of 300 bytes goes out as words 0x8000, 1 and 2 with 128, 128 and 44 bytes.
      const uint16_t word = static_cast<uint16_t>(sequence | (at == 0 ? 0x8000 : 0));
      const std::optional<Bytes> ack = Send(Rpc(
          0x41, Cat({W16(word), W32(address + static_cast<uint32_t>(at)), W8(n), piece})));
      if (!ack) {
        // Stands for a missing acknowledgement. The loop carries on with the next block rather
        // than repeating this one, so after a power cut the remaining entries are 0xEE too.
        statuses.push_back(0xEE);
        continue;
      }
      // Four bytes of head, two of sequence word, four of address, one of count and one of status
      // make 12; the status is last.
      EXPECT_EQ(ack->size(), 12u);
      statuses.push_back(ack->back());
    }
    return statuses;
  }
  // A complete software update: erase, write, restart the programmer, reset the unit.
  void UpdateSoftware(const Bytes& image) {
    // The range to erase is inclusive, hence the minus 1: 1000 bytes from 0x4000 end at 0x43E7.
    // The image must not be empty, or the end would fall before the start.
    ASSERT_EQ(
        Send(Rpc(0x35, Cat({W32(kSoftware), W32(kSoftware + static_cast<uint32_t>(image.size()) - 1)}))),
        Echo(0x35));
    for (uint8_t status : WriteWindow(kSoftware, image)) ASSERT_EQ(status, 0);
    ASSERT_EQ(Send(Rpc(0x33)), Echo(0x33));
    // The unit is offline after this reply. The caller has to Wait for restartMs before the new
    // software can be seen running.
    ASSERT_EQ(Send(Rpc(0x32)), Echo(0x32));
  }

 private:
  std::unique_ptr<Unit> unit_;
  uint64_t now_ = 0;
};

TEST(BootLoader, RamWritesExamineAndChunks) {
  Bench bench(Transmitter());
  const Bytes block = Pattern(128, 3);
  EXPECT_EQ(bench.Send(Rpc(0x20, Cat({W32(kRam), W8(128), block}))),
            Echo(0x20, Cat({W32(kRam), W8(128)})));
  // An odd start address and a short count show that the read is by byte: with seed 3 the reply
  // carries 10, 17 and 24.
  EXPECT_EQ(bench.Send(Rpc(0x21, Cat({W32(kRam + 1), W8(3)}))),
            Echo(0x21, Cat({W32(kRam + 1), W8(3), {block[1], block[2], block[3]}})));
  // 0x24 takes up to the boot loader's buffer size, with a 16-bit count.
  const Bytes large = Pattern(1024, 9);
  EXPECT_EQ(bench.Send(Rpc(0x24, Cat({W32(kRam + 0x1000), W16(1024), large}))),
            Echo(0x24, Cat({W32(kRam + 0x1000), W16(1024)})));
  EXPECT_EQ(bench.Send(Rpc(0x21, Cat({W32(kRam + 0x1000 + 1023), W8(1)}))),
            Echo(0x21, Cat({W32(kRam + 0x13FF), W8(1), {large[1023]}})));
  // One byte over each limit, 1024 for 0x24 and 128 for 0x20, gets silence rather than an error
  // status. Send still requires the unit to frame these packets at their full length.
  EXPECT_EQ(bench.Send(Rpc(0x24, Cat({W32(kRam), W16(1025), Pattern(1025, 0)}))), std::nullopt);
  EXPECT_EQ(bench.Send(Rpc(0x20, Cat({W32(kRam), W8(129), Pattern(129, 0)}))), std::nullopt);
  // Outside RAM nothing is written and the count says so.
  EXPECT_EQ(bench.Send(Rpc(0x20, Cat({W32(0x20000000), W8(4), Pattern(4, 0)}))),
            Echo(0x20, Cat({W32(0x20000000), W8(0)})));

  // Buffered chunks collected by offset, then committed in one write.
  const Bytes data = Pattern(300, 5);
  // 300 bytes go as chunks of 128, 128 and 44 at offsets 0, 128 and 256. The reply to a chunk
  // holds its offset and a status, not its count.
  for (size_t at = 0; at < 300; at += 128) {
    const size_t n = std::min<size_t>(128, 300 - at);
    EXPECT_EQ(bench.Send(Rpc(0x38, Cat({W16(static_cast<uint32_t>(at)), W8(n),
                                        Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                              data.begin() + static_cast<std::ptrdiff_t>(at + n))}))),
              Echo(0x38, Cat({W16(static_cast<uint32_t>(at)), W8(0)})));
  }
  const Bytes commit = Rpc(0x39, Cat({W32(kRam + 0x2000), W16(300)}));
  EXPECT_EQ(bench.Send(commit), Echo(0x39, Cat({W32(kRam + 0x2000), W16(300)})));
  // The buffer outlives the commit, so a commit whose reply got lost can be sent again with the
  // same answer.
  EXPECT_EQ(bench.Send(commit), Echo(0x39, Cat({W32(kRam + 0x2000), W16(300)})));  // again
  // The RAM bytes are indexed from the RAM base, so index 0x2000 is address kRam + 0x2000.
  const Bytes ram(bench.unit().Ram().bytes.begin() + 0x2000,
                  bench.unit().Ram().bytes.begin() + 0x2000 + 300);
  EXPECT_EQ(ram, data);
  // A chunk beyond the buffer is refused.
  EXPECT_EQ(bench.Send(Rpc(0x38, Cat({W16(1000), W8(100), Pattern(100, 0)}))),
            Echo(0x38, Cat({W16(1000), W8(1)})));
}

TEST(BootLoader, TransferToRamProgramStartsTheProgrammer) {
  struct Case {
    uint8_t mcu;
    LineSettings programmerLine;
  };
  // The programmer runs at 115200 without parity; an H8S2145 keeps the boot loader's line.
  for (const Case& c : {Case{5, LineSettings{115200}}, Case{2, LineSettings{9600}}}) {
    UnitConfig config = Transmitter();
    config.mcuType = c.mcu;
    // A boot rate other than 115200 lets the two cases be told apart: the LPC1768 has to change
    // its speed on the start, the H8S2145 has to stay.
    config.bootRate = 9600;
    Bench bench(config);
    // Nothing downloaded at the start address: no answer, still the boot loader.
    const uint32_t ram = FindMcuLayout(c.mcu)->ramBase;
    EXPECT_EQ(bench.Send(Rpc(0x22, W32(ram))), std::nullopt);
    EXPECT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);
    // Sixteen bytes of a plain pattern are enough for the start to succeed, because the simulated
    // unit does not run what was downloaded.
    ASSERT_TRUE(bench.Send(Rpc(0x20, Cat({W32(ram), W8(16), Pattern(16, 0)}))));
    EXPECT_EQ(bench.Send(Rpc(0x22, W32(ram))), Echo(0x22));
    EXPECT_EQ(bench.unit().Mode(), UnitMode::kProgrammer);
    EXPECT_EQ(bench.unit().Listening(), c.programmerLine) << int(c.mcu);
    EXPECT_TRUE(bench.unit().AnswersAt(1));
    // A restart loses RAM: the boot loader cannot start it again without a new download.
    ASSERT_TRUE(bench.Send(Rpc(0x32)));
    bench.Wait(config.restartMs);
    // The configured unit already has good software and its flash was not touched, so the restart
    // leads to the software and not back to the boot loader.
    ASSERT_EQ(bench.unit().Mode(), UnitMode::kSoftware);
    EXPECT_FALSE(bench.unit().Ram().Written(ram));
  }
}

TEST(Programmer, VersionConfigurationBufferAndRates) {
  UnitConfig config = Transmitter();
  config.programmerMajor = 2;
  config.programmerMinor = 5;
  // With this release the result of index 6 tells which rate table is in use. Getting 230400 below
  // proves that it is the programmer's own.
  config.bootLoaderRelease = 12;  // the boot loader's own table would make index 6 128000
  Bench bench(config);
  bench.DownloadProgrammer();
  EXPECT_EQ(bench.Send(Rpc(0x31)), Echo(0x31, {2, 5}));
  EXPECT_EQ(bench.Send(Rpc(0x3B, {1})), Echo(0x3B));
  EXPECT_EQ(bench.Send(Rpc(0x1F)), Echo(0x1F, W16(8192)));
  EXPECT_EQ(bench.Send(Rpc(0x91)), std::nullopt);  // the code of release 10 and older
  EXPECT_EQ(bench.Send(Rpc(0x23, {6})), Echo(0x23));
  EXPECT_EQ(bench.unit().Listening(), LineSettings{230400});
  // An index outside the table gets no answer. The next step shows that 0x33 brings the line back
  // from 230400 to the programmer's starting speed without leaving programmer mode.
  EXPECT_EQ(bench.Send(Rpc(0x23, {9})), std::nullopt);  // the table has 8 entries
  EXPECT_EQ(bench.Send(Rpc(0x33)), Echo(0x33));
  EXPECT_EQ(bench.unit().Listening(), LineSettings{115200});
  EXPECT_EQ(bench.unit().Mode(), UnitMode::kProgrammer);

  // The same buffer size is asked for with a different code depending on the boot loader's
  // release: 0x1F was answered at release 12, 0x91 is answered at release 10.
  config.bootLoaderRelease = 10;
  Bench older(config);
  older.DownloadProgrammer();
  EXPECT_EQ(older.Send(Rpc(0x91)), Echo(0x91, W16(8192)));
}

TEST(Programmer, CompletedUpdateRunsAndReportsWhatItsFlashHolds) {
  Bench bench(Transmitter());
  bench.DownloadProgrammer();
  const Bytes image = Pattern(1000, 0x40);
  bench.UpdateSoftware(image);
  EXPECT_FALSE(bench.unit().Online());
  bench.Wait(50);
  ASSERT_EQ(bench.unit().Mode(), UnitMode::kSoftware);
  EXPECT_TRUE(bench.unit().HasSoftware());
  EXPECT_EQ(bench.unit().McuFlash().Read(kSoftware, 1000), image);

  // ReadAdvancedInfo: the software it was given and the checks of its own flash.
  const firmcaster::FlashCheckValues expected = firmcaster::FlashChecksum(image.data(), image.size());
  const std::optional<Bytes> info = bench.Send(Rpc(0x14, {}, 5));
  ASSERT_TRUE(info);
  EXPECT_EQ(Bytes(info->begin() + 15, info->begin() + 18), Cat({W16(611), {4}}));
  EXPECT_EQ(Bytes(info->begin() + 25, info->begin() + 31),
            Cat({W32(expected.checksum), W16(expected.checkWord)}));
  EXPECT_EQ((*info)[39], 0x02);  // boot loader flags: checksum enabled, nothing failed

  // The boot loader reports the same checksum.
  ASSERT_TRUE(bench.Send(Rpc(0x11, {}, 5)));
  bench.Wait(200);
  ASSERT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);
  EXPECT_EQ(bench.Send(Rpc(0x13, {1})), Echo(0x13, Cat({{0, 5, 3, 23}, W32(expected.checksum), {0x02}})));
}

// A unit whose written software does not take starts again with the software it had: it
// reports its old version although the write completed.
TEST(Programmer, SoftwareThatDoesNotTakeLeavesTheOldVersionReported) {
  UnitConfig config = Transmitter();
  config.softwareTakes = false;
  Bench bench(config);
  bench.DownloadProgrammer();
  bench.UpdateSoftware(Pattern(1000, 0x40));
  bench.Wait(50);
  ASSERT_EQ(bench.unit().Mode(), UnitMode::kSoftware);
  EXPECT_FALSE(bench.unit().SoftwareTook());
  const std::optional<Bytes> info = bench.Send(Rpc(0x14, {}, 5));
  ASSERT_TRUE(info);
  EXPECT_EQ(Bytes(info->begin() + 15, info->begin() + 18), Cat({W16(608), {1}}));

  // Mended, the same unit takes the next write.
  bench.unit().Repair();
  EXPECT_TRUE(bench.unit().SoftwareTook());

  // Without a software of its own in the bus file, a unit is given the catalogue's release.
  EXPECT_EQ(UnitConfig{}.givenSoftwareVersion, 611);
  EXPECT_EQ(UnitConfig{}.givenSoftwareRelease, 4);
}

TEST(Programmer, WritesInEachModeOnlyOverErasedFlash) {
  using Writer = std::function<std::optional<Bytes>(Bench&, uint32_t, const Bytes&)>;
  // The size picks the path through the writer: 100 bytes fit 0x40, 2000 need 0x42, and 300 take
  // three chunks and a commit. All writers return the reply that ends the write, whose last byte
  // is the status.
  struct Mode {
    const char* name;
    Writer write;
    size_t size;
  };
  // The command follows from the size of each call, since the count of 0x40 is one byte and holds
  // at most 128 here. The 16-byte write near the end of the test therefore goes out as 0x40 even
  // in the mode named 0x42.
  const Writer stopAndWait = [](Bench& b, uint32_t a, const Bytes& d) {
    return d.size() <= 128 ? b.Send(Rpc(0x40, Cat({W32(a), W8(d.size()), d})))
                           : b.Send(Rpc(0x42, Cat({W32(a), W16(static_cast<uint32_t>(d.size())), d})));
  };
  const Writer buffered = [](Bench& b, uint32_t a, const Bytes& d) -> std::optional<Bytes> {
    for (size_t at = 0; at < d.size(); at += 128) {
      const size_t n = std::min<size_t>(128, d.size() - at);
      const std::optional<Bytes> ack = b.Send(
          Rpc(0x38, Cat({W16(static_cast<uint32_t>(at)), W8(n),
                         Bytes(d.begin() + static_cast<std::ptrdiff_t>(at),
                               d.begin() + static_cast<std::ptrdiff_t>(at + n))})));
      // A silent or refused chunk ends the write before the commit, so the caller sees that
      // chunk's outcome and nothing reaches flash from an incomplete buffer.
      if (!ack || ack->back() != 0) return ack;
    }
    return b.Send(Rpc(0x3A, Cat({W32(a), W16(static_cast<uint32_t>(d.size()))})));
  };
  for (const Mode& mode : {Mode{"0x40", stopAndWait, 100}, Mode{"0x42", stopAndWait, 2000},
                           Mode{"chunks", buffered, 300}}) {
    SCOPED_TRACE(mode.name);
    Bench bench(Transmitter());
    bench.DownloadProgrammer();
    const uint32_t first = kSoftware;
    const uint32_t last = kSoftware + static_cast<uint32_t>(mode.size) - 1;
    ASSERT_TRUE(bench.Send(Rpc(0x35, Cat({W32(first), W32(last)}))));
    const Bytes data = Pattern(mode.size, 0x10);
    std::optional<Bytes> reply = mode.write(bench, first, data);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->back(), kWriteOk);
    // Bytes 4 to 7 of the reply, right after the head, repeat the address of the write. For the
    // chunk mode this shows that the reply belongs to the commit, as a chunk's reply carries an
    // offset there.
    EXPECT_EQ(Bytes(reply->begin() + 4, reply->begin() + 8), W32(first));
    // Sent again after a lost reply: acknowledged, not written twice.
    reply = mode.write(bench, first, data);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->back(), kWriteOk);
    EXPECT_EQ(bench.unit().McuFlash().Read(first, mode.size), data);
    // Other data over it (no range erase before): the hardware-failure status, and the
    // programmer refuses to go on.
    reply = mode.write(bench, first, Pattern(mode.size, 0x99));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->back(), kWriteHardwareFailure);
    // This address was not part of the failed write. The refusal comes from the earlier failure,
    // so the test asks for a status other than kWriteOk and does not pin down which.
    reply = mode.write(bench, last + 1, Pattern(16, 0));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->back(), kWriteOk);
    // The damaged write keeps the unit in its boot loader.
    ASSERT_TRUE(bench.Send(Rpc(0x33)));
    ASSERT_TRUE(bench.Send(Rpc(0x32)));
    bench.Wait(50);
    EXPECT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);
    EXPECT_EQ(bench.unit().BootFlags(), kBootFlagsSoftwareFailed);
  }
}

TEST(Programmer, WindowAcknowledgesCumulativelyAndSkipsGaps) {
  Bench bench(Transmitter());
  bench.DownloadProgrammer();
  ASSERT_TRUE(bench.Send(Rpc(0x35, Cat({W32(kSoftware), W32(kSoftware + 0x7FF)}))));
  // The word and the offset are passed separately so that a block can be sent out of order or
  // repeated. The data is the same for each block, and the tests tell blocks apart by address.
  auto block = [&](uint16_t word, uint32_t offset) {
    return bench.Send(Rpc(0x41, Cat({W16(word), W32(kSoftware + offset), W8(128), Pattern(128, 1)})));
  };
  // An acknowledgement names the last block taken in order, which need not be the block just sent.
  auto ack = [](uint16_t word, uint32_t offset) {
    return Echo(0x41, Cat({W16(word), W32(kSoftware + offset), W8(128), W8(0)}));
  };
  EXPECT_EQ(block(1, 128), std::nullopt);  // nothing taken yet: nothing to acknowledge
  EXPECT_EQ(block(0x8000, 0), ack(0x8000, 0));
  EXPECT_EQ(block(2, 256), ack(0x8000, 0));  // block 1 was lost: 2 is not taken
  EXPECT_EQ(bench.unit().McuFlash().At(kSoftware + 256), 0xFF);
  EXPECT_EQ(block(1, 128), ack(1, 128));
  EXPECT_EQ(block(2, 256), ack(2, 256));
  // Block 1 repeated after block 2 does not move the acknowledgement back: the last block taken
  // went from 0x8000 to 1 to 2 and stays at 2.
  EXPECT_EQ(block(1, 128), ack(2, 256));  // sent again: the acknowledgement covers it
  EXPECT_EQ(bench.unit().McuFlash().Read(kSoftware + 128, 128), Pattern(128, 1));
}

TEST(Programmer, H8S2145UsesItsOwnMcuWriteCodes) {
  UnitConfig config = Transmitter();
  config.mcuType = 2;
  Bench bench(config);
  const uint32_t ram = FindMcuLayout(2)->ramBase;
  ASSERT_TRUE(bench.Send(Rpc(0x20, Cat({W32(ram), W8(16), Pattern(16, 0)}))));
  ASSERT_TRUE(bench.Send(Rpc(0x22, W32(ram))));
  const Bytes data = Pattern(64, 2);
  EXPECT_EQ(bench.Send(Rpc(0x30, Cat({W32(0x8000), W8(64), data}))),
            Echo(0x30, Cat({W32(0x8000), W8(64), W8(0)})));
  // On this MCU 0x31 is the window write, laid out like 0x41 on the LPC1768, whereas there it asks
  // for the programmer's version. The unit must therefore know its MCU before it can frame the
  // packet.
  EXPECT_EQ(bench.Send(Rpc(0x31, Cat({W16(0x8000), W32(0x9000), W8(64), data}))),
            Echo(0x31, Cat({W16(0x8000), W32(0x9000), W8(64), W8(0)})));
  EXPECT_EQ(bench.unit().McuFlash().Read(0x9000, 64), data);
  const Bytes version = Rpc(0x31);  // GetProgrammerVersion is not an H8S2145 command
  // Handed straight to the unit, past the length check in Send, because four bytes are just the
  // head of this MCU's 0x31 write and not a complete command.
  EXPECT_EQ(bench.unit().Handle(version, 0), std::nullopt);
}

TEST(Programmer, BackupFieldsSurviveOnlyWhenWrittenBackInTime) {
  Bench bench(Transmitter());
  bench.DownloadProgrammer();
  const Bytes fields = Pattern(128, 0x61);
  // The unit's backup fields as an earlier run left them.
  for (uint32_t a : {0x300u, 0x380u}) {
    ASSERT_EQ(bench.Send(Rpc(0x50, Cat({W32(a), W8(128), fields}))),
              Echo(0x50, Cat({W32(a), W8(128), W8(0)})));
  }
  EXPECT_EQ(bench.Send(Rpc(0x50, Cat({W32(0x400), W8(128), fields}))),
            Echo(0x50, Cat({W32(0x400), W8(128), W8(kWriteOutsideFlash)})));
  ASSERT_TRUE(bench.Send(Rpc(0x33)));

  // Read before the boot loader write, then lost by its first record...
  EXPECT_EQ(bench.Send(Rpc(0x51, Cat({W32(0x380), W8(128)}))),
            Echo(0x51, Cat({W32(0x380), W8(128), fields})));
  const Bytes below = Pattern(0x300, 0x20);
  // The write ends at 0x2FF, yet the fields at 0x380 read as 0xFF afterwards: a write starting at
  // address 0 erases more than it fills. A program that wants to keep the fields must read them
  // before this step.
  ASSERT_EQ(bench.Send(Rpc(0x42, Cat({W32(0), W16(0x300), below})))->back(), kWriteOk);
  EXPECT_EQ(bench.Send(Rpc(0x51, Cat({W32(0x380), W8(128)}))),
            Echo(0x51, Cat({W32(0x380), W8(128), Bytes(128, 0xFF)})));
  // ...and written back before the records above the backup area.
  for (uint32_t a : {0x300u, 0x380u}) {
    EXPECT_EQ(bench.Send(Rpc(0x50, Cat({W32(a), W8(128), fields}))),
              Echo(0x50, Cat({W32(a), W8(128), W8(0)})));
  }
  // This write starts right above the backup area and must not erase again, or the fields just
  // restored would be lost.
  ASSERT_EQ(bench.Send(Rpc(0x42, Cat({W32(0x400), W16(0x400), Pattern(0x400, 3)})))->back(),
            kWriteOk);
  EXPECT_EQ(bench.unit().McuFlash().Read(0x300, 128), fields);
  // Written twice, a block no longer finds erased flash.
  EXPECT_EQ(bench.Send(Rpc(0x50, Cat({W32(0x300), W8(128), fields}))),
            Echo(0x50, Cat({W32(0x300), W8(128), W8(kWriteHardwareFailure)})));
}

TEST(Programmer, PreserveManufacturingFields) {
  const Bytes good = MakeManufacturingRecord(100234, 1234, Text("silo 2"));
  Bytes bad = good;
  bad[20] ^= 0x40;
  const Bytes otherUnit = MakeManufacturingRecord(999, 1234, {});
  struct Case {
    Bytes main;
    Bytes secondary;
    int forced;
    uint8_t result;
    Bytes mainAfter;
    Bytes secondaryAfter;
  };
  const Bytes erased(40, 0xFF);
  for (const Case& c : {
           Case{good, good, -1, kFieldsValid, good, good},
           Case{good, bad, -1, kFieldsUpdated, good, good},
           Case{bad, good, -1, kFieldsFromSecondary, good, good},
           Case{{}, {}, -1, kFieldsNoneValid, erased, erased},
           Case{otherUnit, otherUnit, -1, kFieldsNoneValid, otherUnit, otherUnit},
           Case{good, good, 2, 2, good, good},
       }) {
    UnitConfig config = Transmitter();
    config.manufacturingMain = c.main;
    config.manufacturingSecondary = c.secondary;
    config.preserveResult = c.forced;
    Bench bench(config);
    bench.DownloadProgrammer();
    EXPECT_EQ(bench.SendAndAwaitReply(Rpc(0x53, W32(100234))), Echo(0x53, W8(c.result)));
    EXPECT_EQ(bench.unit().McuFlash().MainRecord(), c.mainAfter);
    EXPECT_EQ(bench.unit().McuFlash().SecondaryRecord(), c.secondaryAfter);
  }
}

TEST(Programmer, UpdateAndCheckManufacturingFields) {
  UnitConfig config = Transmitter();
  const Bytes old = MakeManufacturingRecord(100234, 1, {});
  config.manufacturingMain = old;
  config.manufacturingSecondary = old;
  Bench bench(config);
  bench.DownloadProgrammer();
  const Bytes record = MakeManufacturingRecord(100234, 1234, Text("key"));
  Bytes badKey = record;
  badKey[39] ^= 1;
  EXPECT_EQ(bench.SendAndAwaitReply(Rpc(0x52, badKey)), Echo(0x52, W8(kFieldsBadKey)));
  EXPECT_EQ(bench.SendAndAwaitReply(Rpc(0x52, MakeManufacturingRecord(0, 1234, {}))),
            Echo(0x52, W8(kFieldsBadSerial)));
  EXPECT_EQ(bench.unit().McuFlash().MainRecord(), old);
  EXPECT_EQ(bench.SendAndAwaitReply(Rpc(0x52, record)), Echo(0x52, W8(kFieldsValid)));
  EXPECT_EQ(bench.unit().McuFlash().MainRecord(), record);
  EXPECT_EQ(bench.unit().McuFlash().SecondaryRecord(), record);
  // A record with another serial number serialises the unit anew.
  const Bytes renumbered = MakeManufacturingRecord(100777, 1234, Text("key"));
  EXPECT_EQ(bench.SendAndAwaitReply(Rpc(0x52, renumbered)), Echo(0x52, W8(kFieldsValid)));
  EXPECT_EQ(bench.unit().SerialNumber(), 100777u);
  EXPECT_EQ(bench.SendAndAwaitReply(Rpc(0x52, record)), Echo(0x52, W8(kFieldsValid)));
  EXPECT_EQ(bench.unit().SerialNumber(), 100234u);

  // The software compares a record with its main copy.
  ASSERT_TRUE(bench.Send(Rpc(0x32)));
  bench.Wait(50);
  ASSERT_EQ(bench.unit().Mode(), UnitMode::kSoftware);
  EXPECT_EQ(bench.Send(Rpc(0x19, record, 5)), Rpc(0x19, W8(0), 5));
  EXPECT_EQ(bench.Send(Rpc(0x19, old, 5)), Rpc(0x19, W8(kFieldsDifferent), 5));

  config.checkResult = 7;
  config.updateResult = 1;
  config.mode = UnitMode::kProgrammer;
  Bench forced(config);
  EXPECT_EQ(forced.SendAndAwaitReply(Rpc(0x52, record)), Echo(0x52, W8(1)));
  EXPECT_EQ(forced.unit().McuFlash().MainRecord(), old);
}

TEST(Programmer, FileSystemAtAddressOneAndEraseFms) {
  UnitConfig config = Transmitter();
  // Two files with different first numbers, so that the erase of 1 can be seen to spare 2.
  config.files = {{1, 480, {Text("strings"), {}}}, {2, 16, {Text("other"), {}}}};
  Bench bench(config);
  bench.DownloadProgrammer();
  EXPECT_EQ(bench.Send(Rpc(0x26, Cat({{1}, W16(480)}))), Echo(0x26, Cat({{1}, W16(480), {0}})));
  ASSERT_TRUE(bench.Send(Rpc(0x2C, Cat({{1}, W16(480)}))));
  // The erase needs the exact text FMS; any slip such as FMX is answered with status 1.
  EXPECT_EQ(bench.Send(Rpc(0x36, Cat({{1}, Text("FMX")}))), Echo(0x36, {1, 1}));
  EXPECT_EQ(bench.Send(Rpc(0x36, Cat({{1}, Text("FMS")}))), Echo(0x36, {1, 0}));
  EXPECT_EQ(bench.unit().Files().Files().Find(1, 480), nullptr);
  EXPECT_NE(bench.unit().Files().Files().Find(2, 16), nullptr);
  // The same request that ended in status 0 before the erase now ends in 2, since the file is
  // gone.
  EXPECT_EQ(bench.Send(Rpc(0x26, Cat({{1}, W16(480)}))), Echo(0x26, Cat({{1}, W16(480), {2}})));
}

// --- Faults ---------------------------------------------------------------------------

FaultRule Rule(FaultKind kind, int64_t value, int times = 1) {
  FaultRule rule;
  rule.kind = kind;
  rule.value = value;
  rule.times = times;
  return rule;
}

TEST(ProgrammerFaults, PowerCutLeavesTheBootLoaderAndASecondRunCompletes) {
  UnitConfig config = Transmitter();
  config.faults = {Rule(FaultKind::kPowerCut, 3)};
  Bench bench(config);
  bench.DownloadProgrammer();
  const Bytes image = Pattern(1000, 0x40);
  ASSERT_TRUE(bench.Send(Rpc(0x35, Cat({W32(kSoftware), W32(kSoftware + 999)}))));
  const std::vector<uint8_t> statuses = bench.WriteWindow(kSoftware, image);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(statuses[2], 0xEE);  // block 3 is in flash, but no acknowledgement came
  EXPECT_FALSE(bench.unit().Online());
  // Waiting 299 ms and then 1 ms pins the return of power to exactly powerOffMs, 300.
  bench.Wait(config.powerOffMs - 1);
  EXPECT_FALSE(bench.unit().Online());
  bench.Wait(1);
  ASSERT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);
  EXPECT_EQ(bench.Send(Rpc(0x13, {1}))->back(), kBootFlagsSoftwareFailed);
  // The card number 648 is still known, but the version and release read 0 rather than 608 and 1
  // because there is no valid software.
  EXPECT_EQ(bench.Send(Rpc(0x10)), Echo(0x10, Cat({W16(648), W16(0), W16(0), W16(0)})));
  // A reset does not help: the flash check still fails.
  ASSERT_TRUE(bench.Send(Rpc(0x32)));
  bench.Wait(50);
  ASSERT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);

  // The same unit is updated again without being rebuilt. The power cut was set for one time, so
  // the third block goes through on this run.
  bench.DownloadProgrammer();
  bench.UpdateSoftware(image);
  bench.Wait(50);
  EXPECT_EQ(bench.unit().Mode(), UnitMode::kSoftware);
  EXPECT_EQ(bench.unit().BootFlags(), 0x02);
}

TEST(ProgrammerFaults, HardwareFailureOnABlock) {
  UnitConfig config = Transmitter();
  config.faults = {Rule(FaultKind::kHardwareFail, 2, -1)};
  Bench bench(config);
  bench.DownloadProgrammer();
  ASSERT_TRUE(bench.Send(Rpc(0x35, Cat({W32(kSoftware), W32(kSoftware + 383)}))));
  // The second block fails and the third is refused with the same status 1. Address 0x4080, where
  // the second block belongs, stays erased.
  EXPECT_EQ(bench.WriteWindow(kSoftware, Pattern(384, 0)), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(bench.unit().McuFlash().At(kSoftware + 128), 0xFF);
  ASSERT_TRUE(bench.Send(Rpc(0x33)));
  ASSERT_TRUE(bench.Send(Rpc(0x32)));
  bench.Wait(50);
  EXPECT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);
  EXPECT_EQ(bench.unit().BootFlags(), kBootFlagsSoftwareFailed);
}

TEST(ProgrammerFaults, MissedAndDuplicatedAcknowledgements) {
  UnitConfig config = Transmitter();
  config.faults = {Rule(FaultKind::kMissAck, 2), Rule(FaultKind::kDupAck, 3)};
  Bench bench(config);
  bench.DownloadProgrammer();
  ASSERT_TRUE(bench.Send(Rpc(0x35, Cat({W32(kSoftware), W32(kSoftware + 383)}))));
  auto write = [&](uint32_t offset) {
    return bench.Send(Rpc(0x40, Cat({W32(kSoftware + offset), W8(128), Pattern(128, 5)})));
  };
  ASSERT_TRUE(write(0));
  // An ordinary write leaves no extra reply waiting, so the one found after the third block comes
  // from the fault.
  EXPECT_FALSE(bench.unit().TakeExtraReply());
  EXPECT_EQ(write(128), std::nullopt);  // written, not acknowledged
  EXPECT_EQ(bench.unit().McuFlash().Read(kSoftware + 128, 128), Pattern(128, 5));
  const std::optional<Bytes> again = write(128);  // the program sends it again
  ASSERT_TRUE(again);
  EXPECT_EQ(again->back(), kWriteOk);
  // This is the fourth write sent but the third block: the repeat of block 2 did not count, which
  // is why kDupAck with value 3 strikes here.
  const std::optional<Bytes> third = write(256);
  ASSERT_TRUE(third);
  // The duplicate equals the first reply and is handed out once; asking again yields nothing.
  EXPECT_EQ(bench.unit().TakeExtraReply(), third);
  EXPECT_FALSE(bench.unit().TakeExtraReply());
}

TEST(ProgrammerFaults, SlowFlashDelaysTheReply) {
  UnitConfig config = Transmitter();
  config.faults = {Rule(FaultKind::kSlowFlash, 40, -1)};
  Bench bench(config);
  bench.DownloadProgrammer();
  // A range of one address still erases the whole sector around it, so the delay is for 32 KiB: 40
  // ms for each gives 1280 ms.
  ASSERT_TRUE(bench.Send(Rpc(0x35, Cat({W32(0x10000), W32(0x10000)}))));
  EXPECT_EQ(bench.unit().TakeReplyDelayMs(), 40u * 32);  // one 32 KiB sector erased
  ASSERT_TRUE(bench.Send(Rpc(0x42, Cat({W32(0x10000), W16(2048), Pattern(2048, 0)}))));
  // 2048 bytes are 2 KiB, so the delay is 2 times 40 ms. Taking the delay resets it, as the next
  // call shows.
  EXPECT_EQ(bench.unit().TakeReplyDelayMs(), 80u);
  EXPECT_EQ(bench.unit().TakeReplyDelayMs(), 0u);
}

TEST(ProgrammerFaults, CtsDroppedMidWindow) {
  UnitConfig config = Transmitter();
  config.ctsOffMs = 30;
  config.faults = {Rule(FaultKind::kCtsDrop, 2)};
  Bench bench(config);
  bench.DownloadProgrammer();
  ASSERT_TRUE(bench.Send(Rpc(0x35, Cat({W32(kSoftware), W32(kSoftware + 511)}))));
  auto block = [&](uint16_t sequence) {
    return bench.Send(Rpc(0x41, Cat({W16(sequence), W32(kSoftware + 128u * sequence), W8(128),
                                     Pattern(128, 0)})));
  };
  ASSERT_TRUE(block(0));
  EXPECT_TRUE(bench.unit().Cts(bench.now()));
  ASSERT_TRUE(block(1));
  // The block that triggers the drop is itself taken and acknowledged; CTS goes off along with the
  // reply and returns after ctsOffMs.
  EXPECT_FALSE(bench.unit().Cts(bench.now()));
  // A block sent while CTS is off overruns the unit and is lost.
  EXPECT_EQ(block(2), std::nullopt);
  EXPECT_EQ(bench.unit().McuFlash().At(kSoftware + 256), 0xFF);
  bench.Wait(30);
  EXPECT_TRUE(bench.unit().Cts(bench.now()));
  // The lost block left no gap behind, so the same sequence number is accepted once CTS is back.
  EXPECT_EQ(block(2)->back(), 0);
}

TEST(ProgrammerFaults, ParseAndFormat) {
  for (const char* text : {"powercut times 1 value 40", "hwfail on 0x41 value 3", "missack value 2",
                           "dupack value 5", "slowflash value 25", "ctsdrop times 1 value 8"}) {
    std::string error;
    const std::optional<FaultRule> rule = ParseFaultRule(text, error);
    ASSERT_TRUE(rule) << text << ": " << error;
    // The round trip compares the parsed rules and not the texts, so the formatter is free to
    // spell a rule differently from its input.
    EXPECT_EQ(ParseFaultRule(FormatFaultRule(*rule), error), rule) << text;
  }
}

// --- The boot sector ------------------------------------------------------------------
// An erased boot sector holds no boot loader until the programmer run that rewrote it has
// finished: a unit that starts before that runs nothing (an LPC part with its first sector
// blank answers the chip's serial programming handshake instead).

TEST(BootSector, AStartBeforeTheBootLoaderIsRewrittenFindsNothingToRun) {
  // The catalogue's way: the records of the first 16 KiB but for the backup area.
  const Bytes low = Pattern(0x300, 1);
  const Bytes high = Pattern(0x1C00, 2);
  auto backup = [](Bench& b) {
    for (uint32_t at = 0x300; at < 0x400; at += 128) {
      ASSERT_EQ(b.Send(Rpc(0x50, Cat({W32(at), W8(128), Pattern(128, 9)}))),
                Echo(0x50, Cat({W32(at), W8(128), W8(0)})));
    }
  };
  auto write = [](Bench& b, uint32_t address, const Bytes& data) {
    ASSERT_EQ(b.Send(Rpc(0x42, Cat({W32(address), W16(static_cast<uint32_t>(data.size())), data}))),
              Echo(0x42, Cat({W32(address), W16(static_cast<uint32_t>(data.size())), W8(0)})));
  };
  struct Case {
    const char* name;
    uint8_t mcu;
    std::function<void(Bench&)> steps;
    UnitMode after;
  };
  const Case cases[] = {
      {"the first boot loader record, then the power goes", 5,
       [&](Bench& b) { write(b, 0x0, low); }, UnitMode::kBricked},
      {"the first record and the backup fields written back, then the power goes", 5,
       [&](Bench& b) {
         write(b, 0x0, low);
         backup(b);
       },
       UnitMode::kBricked},
      {"the whole boot loader, then the power goes before the programmer finishes", 5,
       [&](Bench& b) {
         write(b, 0x0, low);
         backup(b);
         write(b, 0x400, high);
       },
       UnitMode::kBricked},
      {"backup fields alone in the erased boot sector, the run finished", 5,
       [&](Bench& b) {
         backup(b);
         ASSERT_EQ(b.Send(Rpc(0x33)), Echo(0x33));
       },
       UnitMode::kBricked},
      {"the boot sector erased and nothing written: the LPC part's own mode", 5,
       [&](Bench& b) { ASSERT_EQ(b.Send(Rpc(0x35, Cat({W32(0), W32(0xFFF)}))), Echo(0x35)); },
       UnitMode::kBlank},
      {"the same on an H8S2145, which has no such mode", 2,
       [&](Bench& b) { ASSERT_EQ(b.Send(Rpc(0x35, Cat({W32(0), W32(0x3FF)}))), Echo(0x35)); },
       UnitMode::kBricked},
      // The software above it was left alone: the unit starts it.
      {"the whole boot loader and the programmer finished", 5,
       [&](Bench& b) {
         write(b, 0x0, low);
         backup(b);
         write(b, 0x400, high);
         ASSERT_EQ(b.Send(Rpc(0x33)), Echo(0x33));
       },
       UnitMode::kSoftware},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnitConfig config = Transmitter();
    config.mcuType = c.mcu;
    // The H8S2145 starts with its programmer running (its RAM lies elsewhere).
    if (c.mcu == 2) config.mode = UnitMode::kProgrammer;
    Bench bench(config);
    if (c.mcu != 2) bench.DownloadProgrammer();
    c.steps(bench);
    // The programmer runs in RAM: it answers until the unit restarts.
    if (c.mcu != 2) {
      EXPECT_EQ(bench.Send(Rpc(0x31)), Echo(0x31, {1, 0}));
    }
    bench.unit().PowerCycle(bench.now());
    bench.Wait(config.restartMs);
    ASSERT_TRUE(bench.unit().Online());
    EXPECT_EQ(bench.unit().Mode(), c.after);
    // Nothing answers, at any address: neither boot loader nor software runs.
    const bool runs = c.after == UnitMode::kSoftware;
    for (uint8_t address : {uint8_t{1}, uint8_t{5}, uint8_t{0xF0}}) {
      EXPECT_EQ(bench.unit().AnswersAt(address), runs && address != 1);
    }
    EXPECT_EQ(bench.unit().Handle({5, 0x41}, bench.now()).has_value(), runs);
    EXPECT_FALSE(bench.unit().Handle(Rpc(0x12), bench.now()));
    const std::optional<Bytes> isp = bench.unit().HandleIsp(Text("?"), bench.now());
    EXPECT_EQ(isp, c.after == UnitMode::kBlank ? std::optional<Bytes>(Text("Synchronized\r\n"))
                                               : std::nullopt);
    // A second power cycle changes nothing: the unit stays as it is.
    bench.unit().PowerCycle(bench.now());
    bench.Wait(config.restartMs);
    EXPECT_EQ(bench.unit().Mode(), c.after);
  }
}

TEST(BootSector, APowerCutFaultInTheBootLoaderWriteLeavesAUnitThatAnswersNothing) {
  UnitConfig config = Transmitter();
  config.faults = {Rule(FaultKind::kPowerCut, 1)};
  Bench bench(config);
  bench.DownloadProgrammer();
  EXPECT_FALSE(bench.Send(Rpc(0x42, Cat({W32(0x0), W16(16), Pattern(16, 7)}))));
  bench.Wait(config.powerOffMs);
  ASSERT_TRUE(bench.unit().Online());
  EXPECT_EQ(bench.unit().Mode(), UnitMode::kBricked);
  EXPECT_FALSE(bench.unit().Handle(Rpc(0x13, {1}), bench.now()));
}

TEST(BootSector, APowerCutWhileSlowFlashProgramsTheFirstBlockLeavesItErased) {
  // 768 bytes at 100 ms per KiB: 75 ms of programming after the sector's erase.
  const Bytes low = Pattern(0x300, 1);
  struct Case {
    uint64_t cutAfterMs;
    UnitMode after;
    Bytes first;  // the first bytes of the flash afterwards
  };
  for (const Case& c : {Case{10, UnitMode::kBlank, Bytes(16, 0xFF)},
                        Case{75, UnitMode::kBricked, Bytes(low.begin(), low.begin() + 16)}}) {
    SCOPED_TRACE(c.cutAfterMs);
    UnitConfig config = Transmitter();
    config.faults = {Rule(FaultKind::kSlowFlash, 100, -1)};
    Bench bench(config);
    bench.DownloadProgrammer();
    ASSERT_EQ(bench.Send(Rpc(0x42, Cat({W32(0), W16(0x300), low}))),
              Echo(0x42, Cat({W32(0), W16(0x300), W8(0)})));
    EXPECT_EQ(bench.unit().TakeReplyDelayMs(), 75u);
    bench.unit().PowerCycle(bench.now() + c.cutAfterMs);
    bench.Wait(c.cutAfterMs + config.restartMs);
    EXPECT_EQ(bench.unit().Mode(), c.after);
    EXPECT_EQ(bench.unit().McuFlash().Read(0, 16), c.first);
  }
}

TEST(BootSector, TheChipsSerialProgrammingBringsTheBootLoaderBack) {
  UnitConfig config = Transmitter();
  Bench bench(config);
  bench.DownloadProgrammer();
  ASSERT_EQ(bench.Send(Rpc(0x35, Cat({W32(0), W32(0xFFF)}))), Echo(0x35));
  bench.unit().PowerCycle(bench.now());
  bench.Wait(config.restartMs);
  ASSERT_EQ(bench.unit().Mode(), UnitMode::kBlank);
  ASSERT_TRUE(bench.unit().HandleIsp(Text("?"), bench.now()));
  ASSERT_TRUE(bench.unit().HandleIsp(Text("Synchronized\r\n"), bench.now()));
  ASSERT_TRUE(bench.unit().HandleIsp(Text(std::string(kIspBootLoaderCommand) + "\r\n"),
                                     bench.now()));
  bench.Wait(config.bootDelayMs);
  EXPECT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);
  // Whole from then on: a restart finds it too.
  bench.unit().PowerCycle(bench.now());
  bench.Wait(config.restartMs);
  EXPECT_EQ(bench.unit().Mode(), UnitMode::kBootLoader);
}

// --- The manufacturing record's copies ---------------------------------------------------

TEST(RecordCopies, WrittenOneAfterTheOtherSoAPowerCutBetweenThemShows) {
  const Bytes old = MakeManufacturingRecord(100234, 1, {});
  const Bytes record = MakeManufacturingRecord(100234, 1234, Text("key"));
  const Bytes erased(40, 0xFF);
  const uint64_t erase = Unit::kRecordEraseMs;
  const uint64_t copy = Unit::kRecordCopyMs;
  struct Case {
    uint64_t cutAfterMs;  // after the request, when the power goes
    Bytes main;
    Bytes secondary;
  };
  for (const Case& c : {Case{erase / 2, erased, erased},
                        Case{erase + copy, record, erased},
                        Case{erase + 2 * copy, record, record}}) {
    SCOPED_TRACE(c.cutAfterMs);
    UnitConfig config = Transmitter();
    config.manufacturingMain = old;
    config.manufacturingSecondary = old;
    Bench bench(config);
    bench.DownloadProgrammer();
    ASSERT_EQ(bench.Send(Rpc(0x52, record)), Echo(0x52, W8(kFieldsValid)));
    // The reply waits for both copies.
    EXPECT_EQ(bench.unit().TakeReplyDelayMs(), erase + 2 * copy);
    bench.unit().PowerCycle(bench.now() + c.cutAfterMs);
    bench.Wait(c.cutAfterMs + config.restartMs + 1000);
    EXPECT_EQ(bench.unit().McuFlash().MainRecord(), c.main);
    EXPECT_EQ(bench.unit().McuFlash().SecondaryRecord(), c.secondary);
  }
}

TEST(RecordCopies, ARepairFromTheSecondaryCopyErasesItFirst) {
  // Both copies share one sector: repairing the main copy erases the secondary as well.
  UnitConfig config = Transmitter();
  const Bytes good = MakeManufacturingRecord(100234, 1234, Text("fields"));
  Bytes bad = good;
  bad[10] ^= 1;
  config.manufacturingMain = bad;
  config.manufacturingSecondary = good;
  Bench bench(config);
  bench.DownloadProgrammer();
  ASSERT_EQ(bench.Send(Rpc(0x53, W32(100234))), Echo(0x53, W8(kFieldsFromSecondary)));
  bench.unit().PowerCycle(bench.now() + Unit::kRecordEraseMs / 2);
  bench.Wait(1000);
  EXPECT_EQ(bench.unit().McuFlash().MainRecord(), Bytes(40, 0xFF));
  EXPECT_EQ(bench.unit().McuFlash().SecondaryRecord(), Bytes(40, 0xFF));
}

}  // namespace
}  // namespace sim
