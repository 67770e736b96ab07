// The file commands and file data frames of a unit's software, at the unit (no line).
#include "FileCommands.h"

#include <gtest/gtest.h>

#include "ScriptedClient.h"
#include "Simulator.h"
#include "TestBytes.h"
#include "Unit.h"

namespace sim {
namespace {

using namespace test_bytes;

// Serves for requests and expected replies alike, since a reply starts with the same four bytes as
// its request.
Bytes Rpc(uint8_t code, const Bytes& data = {}) { return Cat({{5, 0x45, 0x10, code}, data}); }
Bytes Name(uint8_t drive, uint16_t number) { return Cat({{drive}, W16(number)}); }

// Reads on drive 1, where the fixture puts its files.
Bytes ReadAhead(uint16_t number, uint32_t offset, uint8_t count = 128) {
  return Cat({{5, 'G', '0'}, Name(1, number), W32(offset), {count}});
}
// Written blocks go to drive 2, away from the fixture's files. The length is a single byte, so
// data may be at most 255 bytes.
Bytes Block(char form, uint16_t number, uint32_t offset, const Bytes& data) {
  const Bytes head = form == 'G' ? Bytes{5, 'G', '2'} : Bytes{5, 'H', 0x04, '2'};
  return Cat({head, Name(2, number), W32(offset), {static_cast<uint8_t>(data.size())}, data});
}
// The head is always 'G', because blocks in either form are answered with a short frame. The code
// is '3' for an acknowledgement and '4' for a refusal.
Bytes Ack(char code, uint16_t number, uint32_t offset, uint8_t length, uint8_t result = 0) {
  return Cat(
      {{5, 'G', static_cast<uint8_t>(code)}, Name(2, number), W32(offset), {length, result}});
}

// The unit is built from config at the first Ask. A test must therefore change config before
// asking, or reset unit afterwards so that the next Ask builds a new one.
class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.cardNumber = 648;
    config.mcuType = 4;
    config.softwareVersion = 611;
    config.modbusAddress = 5;
    Bytes log = Text("line one\r\n");
    // Ten bytes of text are padded to 300, so reads in steps of 128 end in a short block of 44.
    log.resize(300, 'x');
    config.files.push_back(FileSpec{1, 305, SimFile{log, {}}});
    config.files.push_back(FileSpec{1, 0x0200, SimFile{Text("debug"), {}}});
    // The second log has no file behind it, which gives the tests a listed but missing file.
    config.debugLogs = {0x0200, 0x0201};
  }

  std::optional<Bytes> Ask(const Bytes& request) {
    if (!unit) unit = std::make_unique<Unit>(config, true, 0);
    // The length the unit finds the request to have from its first bytes.
    const LengthHint hint = unit->RequestLength(request.data(), request.size());
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_EQ(hint.kind, LengthHint::kKnown) << "request of unknown length";
    EXPECT_EQ(hint.length, request.size());
    return unit->Handle(request, 0);
  }

  UnitConfig config;
  std::unique_ptr<Unit> unit;
};

TEST_F(FileCommandsTest, OpenReadAndClose) {
  EXPECT_EQ(Ask(Rpc(0x26, Name(1, 305))), Rpc(0x26, Cat({Name(1, 305), {0x00}})));
  // This failed open leaves file 305 open, as the successful close further down shows.
  EXPECT_EQ(Ask(Rpc(0x26, Name(1, 271))), Rpc(0x26, Cat({Name(1, 271), {0x02}})));  // missing

  // ReadFile: at most the count wanted, and what is left at the end of the file.
  Bytes reply = *Ask(Rpc(0x27, Cat({Name(1, 305), W32(0), {10}})));
  EXPECT_EQ(reply, Rpc(0x27, Cat({Name(1, 305), W32(0), {10}, Text("line one\r\n")})));
  reply = *Ask(Rpc(0x27, Cat({Name(1, 305), W32(256), {128}})));
  EXPECT_EQ(reply, Rpc(0x27, Cat({Name(1, 305), W32(256), {44}, Bytes(44, 'x')})));
  // An offset equal to the file size is an ordinary read with count 0, not an error.
  reply = *Ask(Rpc(0x27, Cat({Name(1, 305), W32(300), {128}})));
  EXPECT_EQ(reply, Rpc(0x27, Cat({Name(1, 305), W32(300), {0}})));

  EXPECT_EQ(Ask(Rpc(0x2C, Name(1, 305))), Rpc(0x2C, Cat({Name(1, 305), {0x00}})));
  EXPECT_EQ(Ask(Rpc(0x2C, Name(1, 305))), Rpc(0x2C, Cat({Name(1, 305), {0x03}})));  // not open
}

TEST_F(FileCommandsTest, ReadAheadRepliesInBothForms) {
  for (bool longReplies : {false, true}) {
    config.longReadReplies = longReplies;
    // Drops the unit built for the other form; without this the changed setting would not take
    // effect.
    unit.reset();
    const Bytes head = longReplies ? Bytes{5, 'H', 0x04, '1'} : Bytes{5, 'G', '1'};
    EXPECT_EQ(Ask(ReadAhead(305, 128)),
              Cat({head, Name(1, 305), W32(128), {128}, Bytes(128, 'x')}));
    EXPECT_EQ(Ask(ReadAhead(305, 384)), Cat({head, Name(1, 305), W32(384), {0}}));  // past the end
    // A missing file looks the same as a read past the end: the count is 0 and no error is given.
    EXPECT_EQ(Ask(ReadAhead(0x0201, 0)), Cat({head, Name(1, 0x0201), W32(0), {0}}));  // no file
  }
}

TEST_F(FileCommandsTest, FlashDriveFailureFromAnOffset) {
  // The first rule covers read-ahead frames from offset 256 and fires once. The second covers
  // ReadFile; its value of -1 means from offset 0, and it fires without end.
  config.faults = {FaultRule{FaultKind::kFlashFail, kOtherCommand, 1, 1.0, 256},
                   FaultRule{FaultKind::kFlashFail, 0x27, -1, 1.0, -1}};
  // The 11 bytes are address, function, code, drive, two of file number, four of offset and the
  // count. This read starts below 256, so it leaves the rule's one firing for the next.
  EXPECT_EQ(Ask(ReadAhead(305, 128))->size(), 11u + 128);  // before the failing offset
  EXPECT_EQ(Ask(ReadAhead(305, 256)), Cat({{5, 'G', '1'}, Name(1, 305), W32(256), {0xFF}}));
  EXPECT_EQ(Ask(ReadAhead(305, 256))->size(), 11u + 44);  // the rule fired its one time
  EXPECT_EQ(Ask(Rpc(0x27, Cat({Name(1, 305), W32(0), {16}}))),
            Rpc(0x27, Cat({Name(1, 305), W32(0), {0xFF}})));
}

TEST_F(FileCommandsTest, FlippedByteReadsBackInverted) {
  // Offset 133 is index 5 in a read from 128 and index 3 in a read from 130. The rule matches any
  // command, so both kinds of read show it.
  config.faults = {FaultRule{FaultKind::kFlip, kAnyCommand, -1, 1.0, 133}};
  Bytes expected(128, 'x');
  expected[5] = 'x' ^ 0xFF;
  EXPECT_EQ(Ask(ReadAhead(305, 128)), Cat({{5, 'G', '1'}, Name(1, 305), W32(128), {128}, expected}));
  EXPECT_EQ(Ask(Rpc(0x27, Cat({Name(1, 305), W32(130), {4}}))),
            Rpc(0x27, Cat({Name(1, 305), W32(130), {4}, Text("xxx"), {'x' ^ 0xFF}})));
  // Reads that do not cover the offset are untouched.
  EXPECT_EQ(Ask(Rpc(0x27, Cat({Name(1, 305), W32(134), {2}}))),
            Rpc(0x27, Cat({Name(1, 305), W32(134), {2}, Text("xx")})));
}

TEST_F(FileCommandsTest, TheFlashProgrammerKeepsTheFilesToo) {
  config.mode = UnitMode::kProgrammer;
  // The programmer is addressed as 1 here, so requests and expected replies both get their address
  // byte replaced.
  auto at1 = [](Bytes packet) {
    packet[0] = 1;
    return packet;
  };
  EXPECT_EQ(Ask(at1(Rpc(0x29, Name(2, 7)))), at1(Rpc(0x29, Cat({Name(2, 7), {0x00}}))));
  EXPECT_EQ(Ask(at1(Block('G', 7, 0, Bytes(9, 0x33)))), at1(Ack('3', 7, 0, 9)));
  EXPECT_EQ(Ask(at1(Rpc(0x2C, Name(2, 7)))), at1(Rpc(0x2C, Cat({Name(2, 7), {0x00}}))));
  EXPECT_EQ(unit->Files().Files().Find(2, 7)->data, Bytes(9, 0x33));
  // File 305 was never opened in this test; ReadFile answers all the same.
  EXPECT_EQ(Ask(at1(Rpc(0x27, Cat({Name(1, 305), W32(0), {4}})))),
            at1(Rpc(0x27, Cat({Name(1, 305), W32(0), {4}, Text("line")}))));
}

TEST_F(FileCommandsTest, WindowedWritesAreAcknowledgedCumulatively) {
  EXPECT_EQ(Ask(Rpc(0x29, Name(2, 7))), Rpc(0x29, Cat({Name(2, 7), {0x00}})));
  // Two full blocks and a short one make a file of 276 bytes, so the blocks start at 0, 128 and
  // 256.
  const Bytes a(128, 0xA1), b(128, 0xB2), c(20, 0xC3);
  EXPECT_EQ(Ask(Block('G', 7, 0, a)), Ack('3', 7, 0, 128));
  // The long form continues the same sequence as the short one, and its acknowledgement comes back
  // in the short form.
  EXPECT_EQ(Ask(Block('H', 7, 128, b)), Ack('3', 7, 128, 128));
  // A block after a gap (the one before it was lost) is refused and not written.
  EXPECT_EQ(Ask(Block('G', 7, 384, c)), Ack('4', 7, 384, 20));
  // A block sent again is written again; the acknowledgement covers all taken in order.
  EXPECT_EQ(Ask(Block('G', 7, 0, a)), Ack('3', 7, 128, 128));
  // Offset 256 is exactly where the written data end. Neither the refused block at 384 nor the
  // repeat of block 0 moved that point.
  EXPECT_EQ(Ask(Block('G', 7, 256, c)), Ack('3', 7, 256, 20));
  EXPECT_EQ(Ask(Rpc(0x2B, Cat({Name(2, 7), {3, 0x01, 0x01, 0x4B}}))),
            Rpc(0x2B, Cat({Name(2, 7), {0x00}})));
  EXPECT_EQ(Ask(Rpc(0x2C, Name(2, 7))), Rpc(0x2C, Cat({Name(2, 7), {0x00}})));
  // A block for a file that is not open for writing is refused.
  EXPECT_EQ(Ask(Block('G', 7, 276, c)), Ack('4', 7, 276, 20));

  const Bytes data = Cat({a, b, c});
  const FileChecksums sums = ComputeFileChecksums(data);
  // Checksums over the joined data show that each block landed at its offset and that the repeated
  // one did no harm.
  EXPECT_EQ(Ask(Rpc(0x2F, Cat({Name(2, 7), W32(276)}))), Rpc(0x2F, Cat({Name(2, 7),
                                                                        {0x00},
                                                                        W32(276),
                                                                        W32(sums.c1),
                                                                        W32(sums.c2),
                                                                        W32(sums.c3),
                                                                        W32(sums.c4),
                                                                        {3, 0x01, 0x01, 0x4B}})));
  // The 20 zero bytes are the size and four checksums, followed by a property length of 0.
  EXPECT_EQ(Ask(Rpc(0x2F, Cat({Name(2, 8), W32(0)}))),
            Rpc(0x2F, Cat({Name(2, 8), {0x02}, Bytes(20, 0), {0}})));
  // Creating the file again empties it.
  Ask(Rpc(0x29, Name(2, 7)));
  // Apart from the number, only the result byte differs from the missing file's reply: the size,
  // checksums and properties are all back to zero.
  EXPECT_EQ(Ask(Rpc(0x2F, Cat({Name(2, 7), W32(0)}))),
            Rpc(0x2F, Cat({Name(2, 7), {0x00}, Bytes(20, 0), {0}})));
}

TEST_F(FileCommandsTest, RefusalAndHardwareFailureFaults) {
  // Each rule fires once from its own offset. The block at 0 is below both, and the one at 128 is
  // below the flash failure, so the two faults show up one at a time.
  config.faults = {FaultRule{FaultKind::kRefuse, kOtherCommand, 1, 1.0, 128},
                   FaultRule{FaultKind::kFlashFail, kOtherCommand, 1, 1.0, 256}};
  Ask(Rpc(0x29, Name(2, 7)));
  const Bytes block(128, 0x11);
  EXPECT_EQ(Ask(Block('G', 7, 0, block)), Ack('3', 7, 0, 128));
  EXPECT_EQ(Ask(Block('G', 7, 128, block)), Ack('4', 7, 128, 128));
  // The rule is spent and the refusal did not move the write position, so the same block is now
  // taken in order.
  EXPECT_EQ(Ask(Block('G', 7, 128, block)), Ack('3', 7, 128, 128));
  // A flash failure is told apart by its result byte: the code is still '3', where a refusal has
  // '4' with result 0.
  EXPECT_EQ(Ask(Block('G', 7, 256, block)), Ack('3', 7, 256, 128, 0xFF));
  EXPECT_EQ(Ask(Block('G', 7, 256, block)), Ack('3', 7, 256, 128));
  // Result 0 and size 384: the refused and the failed blocks were not written.
  const Bytes attributes = *Ask(Rpc(0x2F, Cat({Name(2, 7), W32(0)})));
  // Byte 7 of the reply is the result and the next four are the size. Three blocks of 128 make
  // 384, each counted once despite the repeats.
  EXPECT_EQ(Bytes(attributes.begin() + 7, attributes.begin() + 12), Cat({{0}, W32(384)}));
}

TEST_F(FileCommandsTest, DebugLogsAndVersions) {
  EXPECT_EQ(Ask(Rpc(0x34)), Rpc(0x34, {2, 0x02, 0x00, 0x02, 0x01}));
  config.debugLogs.clear();
  unit.reset();
  EXPECT_EQ(Ask(Rpc(0x34)), Rpc(0x34, {0}));

  // Software before 6.01 has no GetDebugLogs; before 6.04 no long frames.
  config.softwareVersion = 600;
  unit = std::make_unique<Unit>(config, true, 0);
  // Handle is called directly because Ask would fail the test on a request whose length the unit
  // does not know.
  EXPECT_EQ(unit->Handle(Rpc(0x34), 0), std::nullopt);
  config.softwareVersion = 603;
  unit = std::make_unique<Unit>(config, true, 0);
  unit->Handle(Rpc(0x29, Name(2, 7)), 0);
  EXPECT_EQ(unit->Handle(Block('H', 7, 0, Bytes(4, 1)), 0), std::nullopt);
  EXPECT_EQ(unit->Handle(Block('G', 7, 0, Bytes(4, 1)), 0), Ack('3', 7, 0, 4));

  // A restart closes the open file; the files stay.
  unit->Handle(Rpc(0x32), 0);
  // The restart takes restartMs, so the clock is moved to its end before the unit is asked again.
  unit->Advance(config.restartMs);
  // Offset 4 is where the next block would have gone, so this refusal comes from the closed file
  // and not from a gap.
  EXPECT_EQ(unit->Handle(Block('G', 7, 4, Bytes(4, 1)), config.restartMs), Ack('4', 7, 4, 4));
  EXPECT_EQ(unit->Handle(Rpc(0x26, Name(2, 7)), config.restartMs),
            Rpc(0x26, Cat({Name(2, 7), {0x00}})));
}

// On the line: the program sends eight length-framed read-ahead requests in one burst and
// gets eight replies; blocks written to a remote unit's file are acknowledged by it.
TEST(FileCommandsOnTheLine, ReadAheadBurstAndRemoteWrites) {
  Bus bus;
  std::string error;
  ASSERT_TRUE(
      ParseBus("[unit]\ncard = 653\nmodbus = 5\nsoftware = 6.11r04\n"
               "config_log = pattern 1000\n"
               "[remote]\ncard = 648\nmodbus = 9\nsoftware = 6.11r04\n",
               "t.bus", bus, error))
      << error;
  Simulator simulator(std::move(bus));
  ASSERT_TRUE(simulator.Start(&error)) << error;
  ScriptedClient client;
  ASSERT_TRUE(client.Open(simulator.DevicePath(), LineSettings{19200, true, false}));

  Bytes burst;
  for (uint32_t i = 0; i < 8; ++i) {
    const Bytes body = WithCrc(ReadAhead(305, i * 128));
    // Each request travels as 0xF1, a length byte and then the packet with its CRC, so the eight
    // can be told apart within one burst.
    burst.push_back(0xF1);
    burst.push_back(static_cast<uint8_t>(body.size()));
    burst.insert(burst.end(), body.begin(), body.end());
  }
  ASSERT_TRUE(client.SendRaw(burst));
  // Seven full blocks and the last 104 bytes, each with its 11-byte head and CRC.
  const Bytes replies = client.Read(7 * (13 + 128) + 13 + 104, 3000);
  Bytes expected;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t count = i < 7 ? 128 : 104;
    Bytes data(count);
    // The pattern is the position in the file modulo 251. As 128 does not divide evenly into that,
    // each block has different contents and a swapped or repeated reply would be noticed.
    for (uint32_t k = 0; k < count; ++k) data[k] = static_cast<uint8_t>((i * 128 + k) % 251);
    const Bytes reply = WithCrc(
        Cat({{5, 'G', '1'}, Name(1, 305), W32(i * 128), {static_cast<uint8_t>(count)}, data}));
    expected.insert(expected.end(), reply.begin(), reply.end());
  }
  EXPECT_EQ(replies, expected);

  auto remote = [](Bytes packet) {
    packet[0] = 9;
    return packet;
  };
  EXPECT_EQ(client.Exchange(remote(Rpc(0x29, Name(2, 7))), 8),
            WithCrc(remote(Rpc(0x29, Cat({Name(2, 7), {0}})))));
  // Both blocks are sent before any answer is read, as a program writing in a window would do.
  ASSERT_TRUE(client.SendPacket(remote(Block('G', 7, 0, Bytes(128, 1))), true));
  ASSERT_TRUE(client.SendPacket(remote(Block('G', 7, 128, Bytes(5, 2))), true));
  // Each acknowledgement is 12 bytes plus two of CRC, so two make 28.
  EXPECT_EQ(client.Read(28, 3000),
            Cat({WithCrc(remote(Ack('3', 7, 0, 128))), WithCrc(remote(Ack('3', 7, 128, 5)))}));
  // Units are counted from 0 in the order of the bus text, so 1 is the remote one.
  EXPECT_EQ(simulator.Requests().back().unit, 1);
}

}  // namespace
}  // namespace sim
