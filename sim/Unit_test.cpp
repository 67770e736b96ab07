/*
 * Drives a simulated Unit through its public calls, with time handed in as plain milliseconds. A
 * test fills a UnitConfig, builds a Unit from it, passes request bytes to Handle or HandleIsp, and
 * compares the reply, the mode and the line settings. An empty optional means that the unit stayed
 * silent. A restart finishes later than the request that asked for it, so the tests call Advance
 * with a time just before and just at the moment it is due.
 */
#include "Unit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The base that most tests alter by a field or two. Its Modbus address 5 is where they send
// software requests, and the two delays give the due times they check. The starting speed is not
// set here: it is UnitConfig's default, which the tests see as 19200.
UnitConfig Transmitter() {
  UnitConfig c;
  c.cardNumber = 648;
  c.circuitCode = 6;
  c.mcuType = 4;
  c.softwareVersion = 611;
  c.modbusAddress = 5;
  c.rates = {9600, 19200, 38400, 57600, 115200, 128000, 230400, 460800, 921600};
  c.restartMs = 500;
  c.bootDelayMs = 100;
  return c;
}

// Lays out address, two fixed bytes, command code and data, without a trailing check value.
// Replies open with the same four bytes, so the helper also builds expected replies, and reply
// data starts at index 4. Rpc(5, 0x17, {2, 3, 9}) gives 05 45 10 17 02 03 09.
Bytes Rpc(uint8_t address, uint8_t code, const Bytes& data = {}) {
  Bytes p(4 + data.size());
  p[0] = address;
  p[1] = 0x45;
  p[2] = 0x10;
  p[3] = code;
  std::copy(data.begin(), data.end(), p.begin() + 4);
  return p;
}

TEST(Unit, AnswersAtItsAddressesInEachProgram) {
  UnitConfig config = Transmitter();
  config.unitId = 8;
  // The second argument is what separates the two: with the same config, the unit built with true
  // also answers at Modbus address 5 and at 0xF0, while the other keeps to its unit id 8.
  Unit direct(config, true, 0);
  Unit remote(config, false, 0);
  for (uint8_t a : {8, 5, 0xF0}) EXPECT_TRUE(direct.AnswersAt(a)) << int(a);
  EXPECT_FALSE(direct.AnswersAt(1));
  EXPECT_TRUE(remote.AnswersAt(8));
  EXPECT_FALSE(remote.AnswersAt(5));
  EXPECT_FALSE(remote.AnswersAt(0xF0));
  config.mode = UnitMode::kBootLoader;
  Unit boot(config, true, 0);
  EXPECT_TRUE(boot.AnswersAt(1));
  EXPECT_FALSE(boot.AnswersAt(8));
  EXPECT_FALSE(boot.AnswersAt(0xF0));
}

TEST(Unit, GotoBootLoaderAndResetRoundTrip) {
  struct Case {
    uint32_t bootRate;      // 0: the speed the software ran at
    uint32_t expectedBoot;  // where the boot loader listens
  };
  for (const Case& c : {Case{0, 9600}, Case{115200, 115200}}) {
    UnitConfig config = Transmitter();
    config.bootRate = c.bootRate;
    config.evenParity = true;
    Unit unit(config, true, 0);
    EXPECT_EQ(unit.Listening(), (LineSettings{19200, true, true}));
    // The software moves to 9600 and then restarts into its boot loader.
    ASSERT_TRUE(unit.Handle(Rpc(5, 0x30, {0x00, 0x00, 0x25, 0x80}), 900));
    // The even parity from the config belongs to the start settings alone. It is gone after a rate
    // change and in the boot loader, and comes back with the reset below.
    EXPECT_EQ(unit.Listening(), (LineSettings{9600, true, false}));
    EXPECT_EQ(unit.Handle(Rpc(5, 0x11), 1000), Rpc(5, 0x11));
    // Due at 1000 + bootDelayMs = 1100. One millisecond earlier the unit is in neither program, so
    // even the boot loader's address 1 gets no reply.
    unit.Advance(1099);
    EXPECT_FALSE(unit.Online());
    EXPECT_FALSE(unit.Handle(Rpc(1, 0x12), 1099));
    unit.Advance(1100);
    EXPECT_TRUE(unit.Online());
    EXPECT_EQ(unit.Mode(), UnitMode::kBootLoader);
    EXPECT_EQ(unit.Listening(), (LineSettings{c.expectedBoot, true, false}));
    // Reset: off the line for restartMs, then the software at its start settings.
    EXPECT_EQ(unit.Handle(Rpc(1, 0x32), 2000), Rpc(1, 0x32));
    unit.Advance(2499);
    EXPECT_FALSE(unit.Online());
    unit.Advance(2500);
    EXPECT_EQ(unit.Mode(), UnitMode::kSoftware);
    EXPECT_EQ(unit.Listening(), (LineSettings{19200, true, true}));
    // Going to the boot loader counts as a restart just as the reset does.
    EXPECT_EQ(unit.Restarts(), 2u);
  }
}

TEST(Unit, IgnoredRequestIsAnsweredButNotActedOn) {
  UnitConfig config = Transmitter();
  // The rule matches command 0x11 alone. The reply is the usual one, so only the mode and the
  // restart count show that nothing followed.
  config.faults = {{FaultKind::kIgnore, 0x11, 1, 1.0, -1}};
  Unit unit(config, true, 0);
  EXPECT_EQ(unit.Handle(Rpc(5, 0x11), 0), Rpc(5, 0x11));
  // A restart begun at 0 would have ended at 100, so by 200 it would show in the mode.
  unit.Advance(200);
  EXPECT_TRUE(unit.Online());
  EXPECT_EQ(unit.Mode(), UnitMode::kSoftware);
  EXPECT_EQ(unit.Restarts(), 0u);
  // The rule fired its one time: the next request restarts the unit into its boot loader.
  EXPECT_EQ(unit.Handle(Rpc(5, 0x11), 200), Rpc(5, 0x11));
  unit.Advance(300);
  EXPECT_EQ(unit.Mode(), UnitMode::kBootLoader);
}

TEST(Unit, WithoutSoftwareARestartEndsInTheBootLoader) {
  UnitConfig config = Transmitter();
  config.mode = UnitMode::kBootLoader;
  config.bootFlags = 0x03;
  config.bootRate = 115200;
  Unit unit(config, true, 0);
  // The same reset that led back to the software in the round trip test; here the unit returns to
  // the boot loader after restartMs, at bootRate.
  ASSERT_TRUE(unit.Handle(Rpc(1, 0x32), 0));
  unit.Advance(500);
  EXPECT_EQ(unit.Mode(), UnitMode::kBootLoader);
  EXPECT_EQ(unit.Listening(), (LineSettings{115200, true, false}));
  // Its ReadUnitInfo reports no software version.
  std::optional<Bytes> info = unit.Handle(Rpc(1, 0x10), 600);
  ASSERT_TRUE(info);
  // Indexes 8 and 9 are the fifth and sixth data bytes, behind the four-byte head.
  EXPECT_EQ((*info)[8], 0);
  EXPECT_EQ((*info)[9], 0);
}

TEST(Unit, IsUnitReadyCountsFromTheSoftwareStart) {
  UnitConfig config = Transmitter();
  config.readyAfterMs = 300;
  Unit unit(config, true, 0);
  EXPECT_EQ(unit.Handle(Rpc(5, 0x33), 299)->back(), 0);
  EXPECT_EQ(unit.Handle(Rpc(5, 0x33), 300)->back(), 1);
  ASSERT_TRUE(unit.Handle(Rpc(5, 0x18), 1000));  // ResetSystem: back at 1500
  unit.Advance(1500);
  // The count begins anew when the software is back, not at the request: 1500 + 300 = 1800, so
  // 1799 still reports 0.
  EXPECT_EQ(unit.Handle(Rpc(5, 0x33), 1799)->back(), 0);
  EXPECT_EQ(unit.Handle(Rpc(5, 0x33), 1800)->back(), 1);
}

TEST(Unit, SoftwareAnswersOnlyCommandsItsVersionHas) {
  struct Case {
    int16_t version;
    uint8_t code;
    bool answers;
  };
  // Most rows come in pairs around a limit, the last version without a command and the first one
  // with it, such as 599 and 600 for 0x14. Each row gets a new Unit, so no state carries over.
  const Case cases[] = {
      {599, 0x14, false}, {600, 0x14, true},  {599, 0x17, false}, {600, 0x17, true},
      {599, 0x33, false}, {600, 0x33, true},  {219, 0x15, false}, {220, 0x15, true},
      {219, 0x16, false}, {605, 0x1C, false}, {606, 0x1C, true},  {307, 0x10, true},
      {307, 0x1B, true},  {307, 0x12, false},  // a boot loader command
  };
  for (const Case& c : cases) {
    UnitConfig config = Transmitter();
    config.softwareVersion = c.version;
    Unit unit(config, true, 0);
    EXPECT_EQ(unit.Handle(Rpc(5, c.code), 0).has_value(), c.answers)
        << "version " << c.version << " command " << int(c.code);
  }
}

TEST(Unit, BootLoaderCommandsDependOnTheRelease) {
  struct Case {
    uint8_t release;
    uint8_t code;
    uint8_t index;  // for the rate commands
    bool answers;
    uint32_t newBaud;  // where it listens afterwards (rate commands)
  };
  // The same index can mean different speeds: 6 selects 230400 on release 23 but 128000 on release
  // 14, and 921600 is index 8 on release 15 but 9 on release 14. An index outside the release's
  // range, such as 0, gets no answer.
  const Case cases[] = {
      {23, 0x1F, 0, true, 0},      {23, 0x91, 0, false, 0},     {10, 0x91, 0, true, 0},
      {10, 0x1F, 0, false, 0},     {9, 0x91, 0, false, 0},      {9, 0x1F, 0, false, 0},
      {23, 0x23, 6, true, 230400}, {15, 0x23, 8, true, 921600}, {15, 0x23, 9, false, 0},
      {14, 0x23, 6, true, 128000}, {14, 0x23, 9, true, 921600}, {11, 0x90, 5, false, 0},
      {10, 0x90, 6, true, 128000}, {10, 0x23, 6, false, 0},     {23, 0x23, 0, false, 0},
  };
  for (const Case& c : cases) {
    UnitConfig config = Transmitter();
    config.mode = UnitMode::kBootLoader;
    config.bootLoaderRelease = c.release;
    config.bufferSize = 0x0400;
    config.bootRate = 9600;
    Unit unit(config, true, 0);
    const bool rate = c.code == 0x23 || c.code == 0x90;
    std::optional<Bytes> reply = unit.Handle(rate ? Rpc(1, c.code, {c.index}) : Rpc(1, c.code), 0);
    EXPECT_EQ(reply.has_value(), c.answers)
        << "release " << int(c.release) << " command " << int(c.code) << " index " << int(c.index);
    if (!reply) {
      // A refused command must leave the speed alone, or the unit would be lost to its caller.
      EXPECT_EQ(unit.Listening().baud, 9600u);
    } else if (rate) {
      // The reply is the bare head; the index is not echoed.
      EXPECT_EQ(*reply, Rpc(1, c.code));
      EXPECT_EQ(unit.Listening(), (LineSettings{c.newBaud, true, false}));
    } else {
      // The buffer size 0x0400 comes back high byte first.
      EXPECT_EQ(*reply, Rpc(1, c.code, {0x04, 0x00}));
    }
  }
}

TEST(Unit, RatesTheUnitDoesNotAcceptGetNoAnswer) {
  UnitConfig config = Transmitter();
  config.rates = {9600, 19200, 115200};
  Unit unit(config, true, 0);
  EXPECT_FALSE(unit.Handle(Rpc(5, 0x30, {0x00, 0x03, 0x84, 0x00}), 0));  // 230400
  EXPECT_EQ(unit.Listening().baud, 19200u);
  EXPECT_TRUE(unit.Handle(Rpc(5, 0x30, {0x00, 0x01, 0xC2, 0x00}), 0));  // 115200
  EXPECT_EQ(unit.Listening().baud, 115200u);
}

TEST(Unit, ListRemoteUnitsLeavesOutUnitsThatAreOffTheBus) {
  UnitConfig display = Transmitter();
  display.cardNumber = 653;
  UnitConfig a = Transmitter();
  a.modbusAddress = 3;
  UnitConfig b = Transmitter();
  b.modbusAddress = 9;
  Unit unit(display, true, 0);
  Unit remoteA(a, false, 0);
  Unit remoteB(b, false, 0);
  unit.SetRemotes({&remoteA, &remoteB});
  // The first data byte is the number of units, followed by their addresses.
  EXPECT_EQ(unit.Handle(Rpc(5, 0x17), 0), Rpc(5, 0x17, {2, 3, 9}));
  ASSERT_TRUE(remoteA.Handle(Rpc(3, 0x32), 10));  // restarting until 510
  EXPECT_EQ(unit.Handle(Rpc(5, 0x17), 20), Rpc(5, 0x17, {1, 9}));
  remoteA.Advance(510);
  EXPECT_EQ(unit.Handle(Rpc(5, 0x17), 510), Rpc(5, 0x17, {2, 3, 9}));
}

TEST(Unit, CountDrivenRepliesCarryTheConfiguredExtraBytes) {
  for (uint8_t extra = 0; extra <= 7; ++extra) {
    UnitConfig config = Transmitter();
    config.advancedExtra = extra;
    config.extendedExtra = extra;
    config.softwareVariant = 'c';
    Unit unit(config, true, 0);
    const std::optional<Bytes> advanced = unit.Handle(Rpc(5, 0x14), 0);
    ASSERT_TRUE(advanced);
    EXPECT_EQ(advanced->size(), 37u + extra);
    // This count includes its own byte: without extras it is 33 in a reply of 37 bytes, which is
    // all but the head. The extended reply below counts differently, 24 in 30 bytes.
    EXPECT_EQ((*advanced)[4], 33 + extra);
    // The variant letter is the fourth extra byte. With three extras the reply has 40 bytes, so
    // index 40 does not exist yet.
    if (extra >= 4) {
      EXPECT_EQ((*advanced)[40], 'c');
    }
    const std::optional<Bytes> extended = unit.Handle(Rpc(5, 0x15), 0);
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->size(), 30u + extra);
    EXPECT_EQ((*extended)[4], 24 + extra);
  }
}

TEST(Unit, BlankChipHandshake) {
  UnitConfig config;
  config.mode = UnitMode::kBlank;
  Unit chip(config, true, 0);
  EXPECT_EQ(chip.Listening(), (LineSettings{115200, true, false}));
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  EXPECT_FALSE(chip.HandleIsp(text("Synchronized\r\n"), 0));  // not before the '?'
  // The '?' has to come alone; this input gets no answer, yet the next '?' still starts the
  // handshake.
  EXPECT_FALSE(chip.HandleIsp(text("?x"), 0));
  EXPECT_EQ(chip.HandleIsp(text("?"), 0), text("Synchronized\r\n"));
  // Text is gathered across calls, so a line may arrive in pieces and is answered once its line
  // end is in.
  EXPECT_FALSE(chip.HandleIsp(text("Synchro"), 0));
  EXPECT_EQ(chip.HandleIsp(text("nized\r\n"), 0), text("Synchronized\r\nOK\r\n"));
  EXPECT_FALSE(chip.HandleIsp(text("Synchronized\r\n"), 0));
  EXPECT_EQ(chip.HandleIsp(text("?"), 0), text("Synchronized\r\n"));  // a new run
  EXPECT_FALSE(chip.Handle({0xF0, 0x41}, 0));
}

TEST(Unit, BlankChipGetsItsBootLoaderFromTheBootToolsCommand) {
  UnitConfig config;
  config.mode = UnitMode::kBlank;
  config.cardNumber = 648;
  config.circuitCode = 6;
  config.mcuType = 4;
  config.bootFlags = 0x03;
  config.bootRate = 9600;
  Unit chip(config, true, 0);
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const std::string command = std::string(kIspBootLoaderCommand) + "\r\n";
  EXPECT_FALSE(chip.HandleIsp(text(command), 0));  // not before the handshake
  ASSERT_TRUE(chip.HandleIsp(text("?"), 0));
  ASSERT_TRUE(chip.HandleIsp(text("Synchronized\r\n"), 0));
  EXPECT_FALSE(chip.HandleIsp(text("TOLVENOR-SIM\r\n"), 0));  // another line does nothing
  // The reply repeats the whole line, line end included, before the OK.
  EXPECT_EQ(chip.HandleIsp(text(command), 0), text(command + "OK\r\n"));
  // This config does not come from Transmitter(), so the delay is UnitConfig's default and is read
  // from there.
  chip.Advance(config.bootDelayMs);
  EXPECT_EQ(chip.Mode(), UnitMode::kBootLoader);
  EXPECT_EQ(chip.Listening(), (LineSettings{9600, true, false}));
  EXPECT_FALSE(chip.HasSoftware());
  const std::optional<Bytes> info = chip.Handle({kBootAddress, 0x45, 0x10, 0x10}, config.bootDelayMs);
  ASSERT_TRUE(info);  // the boot loader answers for the card
}

}  // namespace
}  // namespace sim
