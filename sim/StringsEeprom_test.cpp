// The flash programmer and the EEPROM with the strings file: at the unit, and over the
// pseudo-terminal as the program drives it.
#include "StringsEeprom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ScriptedClient.h"
#include "Simulator.h"
#include "TestBytes.h"
#include "Unit.h"

namespace sim {
namespace {

using namespace test_bytes;

Bytes Rpc(uint8_t code, const Bytes& data = {}, uint8_t address = 1) {
  return Cat({{address, 0x45, 0x10, code}, data});
}
Bytes Write(uint32_t offset, const Bytes& data) {
  return Rpc(0x59, Cat({W32(offset), {static_cast<uint8_t>(data.size())}, data}));
}
Bytes Ack(uint32_t offset, uint8_t length, uint8_t status) {
  return Rpc(0x59, Cat({W32(offset), {length, status}}));
}
Bytes Verify(uint32_t offset, uint8_t length) { return Rpc(0x5A, Cat({W32(offset), {length}})); }
Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

// A strings file header: size, second word, magic "ST", check word.
const Bytes kHeader = {0x00, 0x00, 0x03, 0x2C, 0x02, 0x62, 0x00, 0x02, 0x53, 0x54, 0xF3, 0x50};

UnitConfig Programmer(EepromKind eeprom = EepromKind::kLarge, Bytes strings = {}) {
  UnitConfig c;
  c.mode = UnitMode::kProgrammer;
  c.cardNumber = 620;
  c.mcuType = 2;
  c.modbusAddress = 3;
  c.bufferSize = 256;
  c.rates = {9600, 19200, 38400, 57600, 115200};
  c.bootRate = 9600;
  c.restartMs = 20;
  c.eeprom = eeprom;
  c.stringsFile = std::move(strings);
  return c;
}

// Asks the unit, after checking that it finds the request's length from its first bytes.
std::optional<Bytes> Ask(Unit& unit, const Bytes& request) {
  const LengthHint hint = unit.RequestLength(request.data(), request.size());
  EXPECT_EQ(hint.kind, LengthHint::kKnown);
  EXPECT_EQ(hint.length, request.size());
  return unit.Handle(request, 0);
}

TEST(StringsEeprom, AttributesReportTheStateAndTheHeaderAsStored) {
  struct Case {
    EepromKind kind;
    Bytes strings;
    uint8_t state;
    Bytes header;
  };
  const Case cases[] = {
      {EepromKind::kLarge, {}, 1, Bytes(12, 0xFF)},  // erased
      {EepromKind::kLarge, Cat({kHeader, Fill(800, 1)}), 1, kHeader},
      {EepromKind::kSmall, kHeader, 0, kHeader},
      {EepromKind::kFailed, {0x00, 0x00, 0x00, 0x10}, 2, Cat({{0, 0, 0, 0x10}, Bytes(8, 0xFF)})},
  };
  for (const Case& c : cases) {
    Unit unit(Programmer(c.kind, c.strings), true, 0);
    EXPECT_EQ(Ask(unit, Rpc(0x58)), Cat({Rpc(0x58, {c.state}), c.header})) << int(c.state);
    EXPECT_EQ(unit.Eeprom().Bytes().size(), EepromSize(c.kind));
  }
}

TEST(StringsEeprom, WriteStatusesAndWhatIsStored) {
  const FaultRule flashFail{FaultKind::kFlashFail, 0x59, 1, 1.0, 256};
  struct Case {
    const char* name;
    EepromKind kind;
    uint32_t offset;
    uint8_t length;
    uint8_t status;
    bool flashFail = false;  // a flash failure from offset 256 on
  };
  const Case cases[] = {
      {"a block", EepromKind::kLarge, 128, 128, 0x00},
      {"the last block", EepromKind::kLarge, kLargeEepromSize - 128, 128, 0x00},
      {"past the end", EepromKind::kLarge, kLargeEepromSize - 64, 128, 0x01},
      {"far past the end", EepromKind::kLarge, 0xFFFFFFF0u, 128, 0x01},
      {"small EEPROM", EepromKind::kSmall, kSmallEepromSize - 16, 16, 0x00},
      {"past the small EEPROM", EepromKind::kSmall, kSmallEepromSize - 8, 16, 0x01},
      {"failed EEPROM", EepromKind::kFailed, 0, 16, 0xFF},
      {"flashfail before its offset", EepromKind::kLarge, 128, 128, 0x00, true},
      {"flashfail from its offset", EepromKind::kLarge, 256, 100, 0xFF, true},
  };
  for (const Case& c : cases) {
    UnitConfig config = Programmer(c.kind);
    if (c.flashFail) config.faults = {flashFail};
    Unit unit(config, true, 0);
    const Bytes data = Fill(c.length, 7);
    EXPECT_EQ(Ask(unit, Write(c.offset, data)), Ack(c.offset, c.length, c.status)) << c.name;
    const Bytes& eeprom = unit.Eeprom().Bytes();
    if (c.status == 0) {
      EXPECT_EQ(Bytes(eeprom.begin() + c.offset, eeprom.begin() + c.offset + c.length), data)
          << c.name;
    } else {
      EXPECT_EQ(eeprom, Bytes(eeprom.size(), 0xFF)) << c.name << ": nothing is stored";
    }
  }
}

TEST(StringsEeprom, BlocksInAnyOrderReadBack) {
  Unit unit(Programmer(), true, 0);
  const Bytes a = Fill(128, 1), b = Fill(128, 2), c = Fill(5, 3);
  // Header block last, a block sent again, a block overwritten.
  EXPECT_EQ(Ask(unit, Write(256, c)), Ack(256, 5, 0));
  EXPECT_EQ(Ask(unit, Write(128, Fill(128, 9))), Ack(128, 128, 0));
  EXPECT_EQ(Ask(unit, Write(128, b)), Ack(128, 128, 0));
  EXPECT_EQ(Ask(unit, Write(0, a)), Ack(0, 128, 0));
  EXPECT_EQ(Ask(unit, Verify(0, 128)), Cat({Rpc(0x5A, Cat({W32(0), {128}})), a}));
  EXPECT_EQ(Ask(unit, Verify(128, 133)), Cat({Rpc(0x5A, Cat({W32(128), {133}})), b, c}));
  EXPECT_EQ(Ask(unit, Verify(261, 0)), Rpc(0x5A, Cat({W32(261), {0}})));
  // Bytes past the end of the EEPROM read as erased.
  ASSERT_EQ(Ask(unit, Write(kLargeEepromSize - 2, {0x11, 0x22})), Ack(kLargeEepromSize - 2, 2, 0));
  EXPECT_EQ(Ask(unit, Verify(kLargeEepromSize - 2, 4)),
            Rpc(0x5A, Cat({W32(kLargeEepromSize - 2), {4, 0x11, 0x22, 0xFF, 0xFF}})));
}

TEST(StringsEeprom, FlippedByteReadsBackInvertedOnVerify) {
  UnitConfig config = Programmer();
  config.faults = {{FaultKind::kFlip, 0x5A, 1, 1.0, 0x105}};
  Unit unit(config, true, 0);
  const Bytes block = Fill(128, 4);
  EXPECT_EQ(Ask(unit, Write(0x100, block)), Ack(0x100, 128, 0));
  Bytes flipped = block;
  flipped[5] ^= 0xFF;
  EXPECT_EQ(Ask(unit, Verify(0x80, 128)), Cat({Rpc(0x5A, Cat({W32(0x80), {128}})),
                                               Bytes(128, 0xFF)}));  // not covered
  EXPECT_EQ(Ask(unit, Verify(0x100, 128)), Cat({Rpc(0x5A, Cat({W32(0x100), {128}})), flipped}));
  EXPECT_EQ(unit.Eeprom().Bytes()[0x105], block[5]);  // what is stored is right
  EXPECT_EQ(Ask(unit, Verify(0x100, 128)), Cat({Rpc(0x5A, Cat({W32(0x100), {128}})), block}));
}

TEST(StringsEeprom, ProgrammerCommandsAndRequestLengths) {
  Unit unit(Programmer(), true, 0);
  EXPECT_EQ(unit.Listening(), (LineSettings{9600, true, false}));
  EXPECT_TRUE(unit.AnswersAt(1));
  EXPECT_FALSE(unit.AnswersAt(3));
  EXPECT_FALSE(unit.AnswersAt(0xF0));
  EXPECT_FALSE(Unit(Programmer(), false, 0).AnswersAt(1));  // a remote unit's: proxy only
  EXPECT_EQ(Ask(unit, Rpc(0x1F)), Rpc(0x1F, {0x01, 0x00}));
  // WriteStringsBlock's length is known once its length byte is there.
  const Bytes block = Write(0, Fill(40, 1));
  EXPECT_EQ(unit.RequestLength(block.data(), 8).kind, LengthHint::kNeedMore);
  EXPECT_EQ(unit.RequestLength(block.data(), 9).length, 49u);
  // Wrong lengths and the other programs' commands get no answer.
  EXPECT_FALSE(unit.Handle(Bytes(block.begin(), block.end() - 1), 0));
  EXPECT_FALSE(unit.Handle(Cat({Verify(0, 4), {0}}), 0));
  for (uint8_t code : {0x10, 0x12, 0x13, 0x14, 0x26, 0x91, 0x23}) {
    EXPECT_FALSE(unit.Handle(Rpc(code), 0)) << int(code);
  }
  EXPECT_FALSE(unit.Handle({1, 0x41}, 0));
  // Neither the software nor the boot loader has the strings commands.
  for (UnitMode mode : {UnitMode::kSoftware, UnitMode::kBootLoader}) {
    UnitConfig config = Programmer();
    config.mode = mode;
    Unit other(config, true, 0);
    EXPECT_FALSE(other.Handle(Rpc(0x58, {}, mode == UnitMode::kSoftware ? 3 : 1), 0));
  }
  // Reset: the software comes back at its own speed; the EEPROM keeps what was written.
  ASSERT_TRUE(unit.Handle(Write(0, {0x42}), 0));
  EXPECT_EQ(unit.Handle(Rpc(0x32), 0), Rpc(0x32));
  unit.Advance(20);
  EXPECT_EQ(unit.Mode(), UnitMode::kSoftware);
  EXPECT_EQ(unit.Listening(), (LineSettings{19200, true, false}));
  EXPECT_EQ(unit.Eeprom().Bytes()[0], 0x42);
}

// Over the line: the example unit answers at address 1 at 9600 baud; eight blocks sent in
// one burst, newest first, are all acknowledged and read back; Reset brings the software.
TEST(StringsEepromOnTheLine, ProgrammerExample) {
  Bus bus;
  std::string error;
  ASSERT_TRUE(LoadBus(std::string(SIM_EXAMPLES_DIR) + "/programmer.bus", bus, error)) << error;
  bus.unit.restartMs = 20;
  Simulator simulator(std::move(bus));
  ASSERT_TRUE(simulator.Start(&error)) << error;
  EXPECT_EQ(simulator.Status(0).mode, UnitMode::kProgrammer);
  EXPECT_EQ(simulator.Status(0).listening, (LineSettings{9600, true, false}));
  ScriptedClient client;
  ASSERT_TRUE(client.Open(simulator.DevicePath(), LineSettings{9600, true, false}));

  EXPECT_EQ(client.Exchange(Rpc(0x58), 17), WithCrc(Cat({Rpc(0x58, {0x01}), kHeader})));
  EXPECT_EQ(client.Exchange(Rpc(0x1F), 6), WithCrc(Rpc(0x1F, {0x01, 0x00})));

  Bytes burst;
  Bytes acks;
  for (uint32_t i = 8; i-- > 0;) {
    const Bytes frame = WithCrc(Write(i * 128, Fill(128, static_cast<uint8_t>(i))));
    // The first frame goes out in two pieces, split before its length byte.
    if (i == 7) {
      ASSERT_TRUE(client.SendRaw(Bytes(frame.begin(), frame.begin() + 6)));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      burst.insert(burst.end(), frame.begin() + 6, frame.end());
    } else {
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes ack = WithCrc(Ack(i * 128, 128, 0));
    acks.insert(acks.end(), ack.begin(), ack.end());
  }
  ASSERT_TRUE(client.SendRaw(burst));
  EXPECT_EQ(client.Read(acks.size(), 3000), acks);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(
        client.Exchange(Verify(i * 128, 128), 137),
        WithCrc(Cat({Rpc(0x5A, Cat({W32(i * 128), {128}})), Fill(128, static_cast<uint8_t>(i))})))
        << i;
  }
  const Bytes eeprom = simulator.Eeprom(0);
  ASSERT_EQ(eeprom.size(), kLargeEepromSize);
  EXPECT_EQ(Bytes(eeprom.begin() + 896, eeprom.begin() + 1024), Fill(128, 7));
  EXPECT_EQ(eeprom[1024], 0xFF);

  // Not the software's address, nor a ping, nor a command of the boot loader.
  EXPECT_TRUE(client.Exchange({0xF0, 0x41}, 2, 100).empty());
  EXPECT_TRUE(client.Exchange(Rpc(0x58, {}, 3), 17, 100).empty());
  EXPECT_TRUE(client.Exchange(Rpc(0x12), 5, 100).empty());

  EXPECT_EQ(client.Exchange(Rpc(0x32), 4), WithCrc(Rpc(0x32)));
  ASSERT_TRUE(client.SetLine(LineSettings{19200, true, false}));
  Bytes pong;
  for (int i = 0; i < 100 && pong.empty(); ++i) pong = client.Exchange({3, 0x41}, 2, 50);
  EXPECT_EQ(pong, WithCrc({3, 0x42}));
  EXPECT_EQ(simulator.Status(0).mode, UnitMode::kSoftware);
  EXPECT_EQ(simulator.Eeprom(0), eeprom);
}

// On a paced line the unit hears a burst of blocks one after another as they come off the
// wire, and answers each as soon as it is through.
TEST(StringsEepromOnTheLine, PacedBurstIsHeardBlockByBlock) {
  Bus bus;
  std::string error;
  ASSERT_TRUE(LoadBus(std::string(SIM_EXAMPLES_DIR) + "/programmer.bus", bus, error)) << error;
  SimulatorOptions options;
  options.pacing = true;
  Simulator simulator(std::move(bus), options);
  ASSERT_TRUE(simulator.Start(&error)) << error;
  ScriptedClient client;
  ASSERT_TRUE(client.Open(simulator.DevicePath(), LineSettings{9600, true, false}));
  Bytes burst;
  Bytes acks;
  for (uint32_t i = 0; i < 4; ++i) {
    const Bytes frame = WithCrc(Write(i * 128, Fill(128, 1)));
    burst.insert(burst.end(), frame.begin(), frame.end());
    const Bytes ack = WithCrc(Ack(i * 128, 128, 0));
    acks.insert(acks.end(), ack.begin(), ack.end());
  }
  ASSERT_TRUE(client.SendRaw(burst));
  EXPECT_EQ(client.Read(acks.size(), 5000), acks);
  const std::vector<RequestRecord> records = simulator.Requests();
  ASSERT_EQ(records.size(), 4u);
  // Each 141-byte frame takes 141 * 11 bits at 9600 baud on the line.
  EXPECT_GE(records[3].timeMs - records[0].timeMs, 3u * 141 * 11 * 1000 / 9600);
}

}  // namespace
}  // namespace sim
