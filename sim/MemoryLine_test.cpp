// Duplex MCU writes through the in-memory line: blocks in flight while acknowledgements come
// back, and the unit's CTS output with and without flow control on the program's side; the
// remote units behind the unit on the port, and what the line counts and foresees.
#include "MemoryLine.h"

#include <gtest/gtest.h>

#include "ScriptedClient.h"
#include "TestBytes.h"

namespace sim {
namespace {

using namespace test_bytes;

constexpr uint32_t kSoftware = 0x4000;
constexpr size_t kAckFrame = 14;  // 12-byte acknowledgement and its CRC
const LineSettings k115200{115200};

UnitConfig Programmer(std::vector<FaultRule> faults = {}) {
  UnitConfig c;
  c.mode = UnitMode::kProgrammer;
  c.cardNumber = 648;
  c.mcuType = 5;
  c.bootRate = 115200;
  c.rates = {115200};
  c.faults = std::move(faults);
  c.ctsOffMs = 5;
  return c;
}

Bytes Rpc(uint8_t code, const Bytes& data) { return Cat({{1, 0x45, 0x10, code}, data}); }

Bytes Block(uint16_t sequence) {
  return WithCrc(Rpc(0x41, Cat({W16(sequence), W32(kSoftware + 128u * sequence), {128},
                                Bytes(128, static_cast<uint8_t>(sequence + 1))})));
}

// Erases the area of n blocks and waits for the answer.
void Erase(MemoryLine& line, size_t blocks) {
  line.Write(WithCrc(Rpc(0x35, Cat({W32(kSoftware), W32(kSoftware + 128u * blocks - 1)}))));
  Bytes reply;
  for (int ms = 0; ms < 2000 && reply.size() < 6; ++ms) {
    line.Advance(1000);
    const Bytes got = line.Read();
    reply.insert(reply.end(), got.begin(), got.end());
  }
  ASSERT_EQ(reply, WithCrc(Rpc(0x35, {})));
}

// The sequence numbers the acknowledgements in `bytes` name.
std::vector<int> Acknowledged(const Bytes& bytes) {
  std::vector<int> sequences;
  for (size_t at = 0; at + kAckFrame <= bytes.size(); at += kAckFrame) {
    sequences.push_back((bytes[at + 4] << 8 | bytes[at + 5]) & 0x7FFF);
  }
  return sequences;
}

TEST(MemoryLine, WindowBlocksOverlapTheirAcknowledgements) {
  MemoryLine line(Programmer(), k115200);
  Erase(line, 8);
  for (uint16_t s = 0; s < 8; ++s) line.Write(Block(s));
  // One block takes 141 bytes of line time; the first acknowledgement is back while the
  // second block is on the line and six are still to go.
  const uint64_t byteUs = (ByteTimeNs(k115200) + 999) / 1000;  // the line rounds up
  line.Advance(byteUs * (141 + kAckFrame));
  EXPECT_EQ(Acknowledged(line.Read()), (std::vector<int>{0}));
  EXPECT_GT(line.Unsent(), 6u * 141);
  line.Advance(100000);
  EXPECT_EQ(Acknowledged(line.Read()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  for (uint16_t s = 0; s < 8; ++s) {
    EXPECT_EQ(line.TheUnit().McuFlash().At(kSoftware + 128u * s), s + 1);
  }
}

TEST(MemoryLine, BootLoaderTakesTheProgrammerDownloadWindow) {
  UnitConfig config = Programmer();
  config.mode = UnitMode::kBootLoader;
  MemoryLine line(config, k115200);
  constexpr uint32_t kRam = 0x10000000;
  Bytes expected;
  for (uint32_t i = 0; i < 8; ++i) {
    line.Write(WithCrc(Rpc(0x20, Cat({W32(kRam + 128 * i), {128}, Bytes(128, uint8_t(i))}))));
    expected = Cat({expected, WithCrc(Rpc(0x20, Cat({W32(kRam + 128 * i), {128}})))});
  }
  line.Advance(200000);
  EXPECT_EQ(line.Read(), expected);
  EXPECT_EQ(line.TheUnit().Ram().bytes[7 * 128 + 127], 7);
  line.Write(WithCrc(Rpc(0x22, W32(kRam))));
  line.Advance(10000);
  EXPECT_EQ(line.Read(), WithCrc(Rpc(0x22, {})));
  EXPECT_EQ(line.TheUnit().Mode(), UnitMode::kProgrammer);
}

TEST(MemoryLine, CtsDroppedMidWindow) {
  for (bool flow : {true, false}) {
    SCOPED_TRACE(flow ? "with CTS flow control" : "without");
    MemoryLine line(Programmer({{FaultKind::kCtsDrop, kAnyCommand, 1, 1.0, 2}}), k115200);
    line.SetCtsFlow(flow);
    Erase(line, 8);
    for (uint16_t s = 0; s < 8; ++s) line.Write(Block(s));
    Bytes acks;
    bool sawCtsOff = false;
    for (int step = 0; step < 600; ++step) {
      line.Advance(500);
      sawCtsOff = sawCtsOff || !line.Cts();
      const Bytes got = line.Read();
      acks.insert(acks.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(sawCtsOff);
    EXPECT_EQ(line.Unsent(), 0u);
    if (flow) {
      // The program held its bytes while CTS was off: nothing lost.
      EXPECT_EQ(Acknowledged(acks), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
      EXPECT_EQ(line.TheUnit().McuFlash().At(kSoftware + 128u * 7), 8);
    } else {
      // Block 2 overran the unit: the blocks after the gap are answered with block 1's
      // acknowledgement and not written.
      const std::vector<int> sequences = Acknowledged(acks);
      ASSERT_FALSE(sequences.empty());
      EXPECT_EQ(sequences.back(), 1);
      EXPECT_EQ(line.TheUnit().McuFlash().At(kSoftware + 128u * 2), 0xFF);
      EXPECT_EQ(line.TheUnit().McuFlash().At(kSoftware + 128u * 7), 0xFF);
    }
  }
}

TEST(MemoryLine, SlowFlashHoldsCtsWhileItWrites) {
  MemoryLine line(Programmer({{FaultKind::kSlowFlash, kAnyCommand, -1, 1.0, 80}}), k115200);
  Erase(line, 4);
  for (uint16_t s = 0; s < 4; ++s) line.Write(Block(s));
  const uint64_t start = line.NowUs();
  Bytes acks;
  while (Acknowledged(acks).size() < 4 && line.NowUs() - start < 1000000) {
    line.Advance(1000);
    const Bytes got = line.Read();
    acks.insert(acks.end(), got.begin(), got.end());
  }
  EXPECT_EQ(Acknowledged(acks), (std::vector<int>{0, 1, 2, 3}));
  // Each 128-byte block keeps the flash busy for 10 ms (80 ms per KiB), one after another.
  EXPECT_GE(line.NowUs() - start, 40000u);
}


// A bus: the unit on the port at ID 5 and a remote unit at ID 3, both in their software.
Bus TwoUnits(UnitMode portMode) {
  Bus bus;
  bus.unit.cardNumber = 648;
  bus.unit.modbusAddress = 5;
  bus.unit.rate = 115200;
  bus.unit.bootRate = 115200;
  bus.unit.mode = portMode;
  UnitConfig remote;
  remote.cardNumber = 648;
  remote.modbusAddress = 3;
  remote.rate = 115200;
  bus.remotes.push_back(remote);
  std::string error;
  EXPECT_TRUE(FinishBus(bus, error)) << error;
  return bus;
}

// The remote unit answers through the unit on the port while that one runs its software,
// and not while it is in its boot loader; the line counts both ways and tells when it next
// changes, so a waiting caller can skip the idle time exactly.
TEST(MemoryLine, RemoteUnitsAnswerThroughTheUnitOnThePort) {
  const Bytes ping = WithCrc({3, 0x41});
  const uint64_t byteUs = (ByteTimeNs(k115200) + 999) / 1000;
  {
    MemoryLine line(TwoUnits(UnitMode::kSoftware), k115200);
    EXPECT_EQ(line.RemoteCount(), 1u);
    EXPECT_EQ(line.NextEventUs(), UINT64_MAX);
    line.SetTurnaroundUs(1000);
    line.Write(ping);
    EXPECT_EQ(line.NextEventUs(), line.NowUs());  // the first byte starts now
    line.Advance(ping.size() * byteUs);
    // The request is through; the reply's first byte arrives after the turnaround.
    EXPECT_EQ(line.NextEventUs(), ping.size() * byteUs + 1000 + byteUs);
    line.Advance(line.NextEventUs() - line.NowUs() - 1);
    EXPECT_TRUE(line.Read().empty());
    line.Advance(10000);
    EXPECT_EQ(line.Read(), WithCrc({3, 0x42}));
    EXPECT_EQ(line.NextEventUs(), UINT64_MAX);
    EXPECT_EQ(line.Carried().programBytes, ping.size());
    EXPECT_EQ(line.Carried().programUs, ping.size() * byteUs);
    EXPECT_EQ(line.Carried().unitBytes, 4u);
    EXPECT_EQ(line.Carried().replies, 1u);
  }
  {
    MemoryLine line(TwoUnits(UnitMode::kBootLoader), k115200);
    line.Write(ping);
    line.Advance(100000);
    EXPECT_TRUE(line.Read().empty());
    EXPECT_EQ(line.Carried().replies, 0u);
  }
}

}  // namespace
}  // namespace sim
