#include "units/Rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "units/testing/RpcTesting.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using ::testing::HasSubstr;
using units_testing::Bytes;
using units_testing::Framed;
using units_testing::Head;
using units_testing::Put16;
using units_testing::UnitsTest;

// Builds the caller's side of the conversation. The Unit record made here is separate from the
// fixture's `unit`, which configures the far end, so a field that agrees after a call was either
// copied here or taken from a reply.
class RpcTest : public UnitsTest {
 protected:
  // The connected unit as discovery leaves it: in its software at the address asked for.
  Unit Connected() {
    Unit u;
    // Mode and version must both be set, because the version-dependent commands refuse to send
    // unless the mode is tolvenor software and the version is high enough. The card fields stay at
    // their defaults, so that a read has to fill them.
    u.Mode = modeTolvenorSoftware;
    u.Address = unit.unitId;
    u.SoftwareVersion = unit.softwareVersion;
    return u;
  }
  // The unit in its boot loader, at the boot address.
  Unit InBootLoader(uint8_t release) {
    unit.mode = sim::UnitMode::kBootLoader;
    unit.bootLoaderRelease = release;
    bus.Rebuild();  // a unit that has just started in its boot loader
    Unit u;
    u.Mode = modeTolvenorBootLoader;
    // Boot loader commands are sent to RunLink.BootAddress and not to this field; the boot loader
    // reset test sets it to 7 to show that.
    u.Address = 1;
    // GetBufferSize decides from the release and the MCU type whether to send at all, and from the
    // release which command byte to use, so both must match the virtual unit.
    u.BootLoaderRelease = release;
    u.McuType = unit.mcuType;
    return u;
  }
};

// --- The identity reads -------------------------------------------------------------------

TEST_F(RpcTest, ReadUnitInfoTakesTheLastWordByVersion) {
  // The last two bytes of the reply are one product number below version 600, and a build
  // increment plus a variant letter from 600 on. The cases sit on both sides of that limit, and
  // each expects 0 in the fields that belong to the other layout.
  struct Case {
    int16_t version;
    uint8_t variant;
    uint16_t product;
    uint8_t increment;
    char storedVariant;
    const char* versionLine;
  } cases[] = {
      {599, 'b', 1234, 0, 0, "Software Version=5.99\r\n"},
      {600, 'b', 0, 9, 'b', "Software Version=6.00\r\n"},
      {600, 0, 0, 9, 0, "Software Version=6.00\r\n"},  // sent as 0xFF
  };
  for (const Case& c : cases) {
    unit.softwareVersion = c.version;
    unit.softwareVariant = c.variant;
    ClearOut();
    // A new record for each case, since ReadBasicInfo writes only the fields of the layout it
    // chose and would leave an earlier case's values in the others.
    Unit u = Connected();
    ASSERT_TRUE(ReadUnitInfo(u)) << c.version;
    EXPECT_EQ(u.CardNumber, 648);
    EXPECT_EQ(u.CircuitCode, 6);
    EXPECT_EQ(u.SoftwareVersion, c.version);
    EXPECT_EQ(u.ProductNumber, c.product) << c.version;
    EXPECT_EQ(u.BuildIncrement, c.increment) << c.version;
    EXPECT_EQ(u.SoftwareVariant, c.storedVariant) << c.version;
    EXPECT_EQ(u.McuType, kMcuLpc4078);
    EXPECT_EQ(u.UnitClass, kClassTransmitter);
    EXPECT_EQ(Out(), std::string("RPC: ReadUnitInfo\r\nCard Number=648 TA1 Transmitter\r\n") +
                         "MCU Type=4\r\n" + c.versionLine + "COMPLETE\r\n");
  }
}

// The record is written only from an accepted reply, so the card number stays 0. ReadUnitInfo
// returns false without a closing trace line, unlike the commands that end with FAILED.
TEST_F(RpcTest, ReadUnitInfoGivesUpAfterFourSilentExchanges) {
  Silence();
  Unit u = Connected();
  EXPECT_FALSE(ReadUnitInfo(u));
  EXPECT_EQ(Sent(0x10).size(), 4u);
  EXPECT_EQ(u.CardNumber, 0);
  EXPECT_FALSE(Shows("FAILED"));
}

TEST_F(RpcTest, ReadBasicInfoIsOneSilentExchangeWithoutTheCardMapping) {
  unit.cardNumber = 688;  // would be fatal through ReadUnitInfo
  Unit u = Connected();
  EXPECT_TRUE(ReadBasicInfo(u));
  EXPECT_EQ(u.CardNumber, 688);
  // The MCU type is derived from the card number by ReadUnitInfo after the exchange, so the bare
  // exchange leaves it at 0.
  EXPECT_EQ(u.McuType, 0);
  EXPECT_EQ(Out(), "");
  Silence();
  EXPECT_FALSE(ReadBasicInfo(u));
  // One request for the answered call and one for the silent call: retrying is left to the caller.
  EXPECT_EQ(Sent(0x10).size(), 2u);
}

TEST_F(RpcTest, ReadUnitInfoOfACardThatCannotBeHandledIsFatal) {
  // The exchange itself succeeds with this card number; the program ends in the card mapping that
  // follows it.
  unit.cardNumber = 688;
  Unit u = Connected();
  EXPECT_EQ(FatalExitCode([&] { ReadUnitInfo(u); }), 1);
  EXPECT_THAT(RawOut(), HasSubstr("Fatal Error: Unsupported Card Number: 688\r\n"));
}

TEST_F(RpcTest, ReadAdvancedInfoReadsTheOptionalBytesTheLengthAnnounces) {
  // The length byte is 33 plus the optional count, so 4 gives 37 and 7 gives 40. The optional
  // bytes arrive in a fixed order, and a field whose byte was not sent must keep its default even
  // though the virtual unit is configured with another value: with one byte, boot flags 0xC2 are
  // not reported.
  struct Case {
    int optional;  // L - 33
    uint8_t modbus, unitFlags, bootFlags;
    char variant;
  } cases[] = {
      {0, 0, 0, kBootFlagChecksumEnabled, 0},  // none sent: a plain enabled checksum
      {1, 7, 0, kBootFlagChecksumEnabled, 0},
      {4, 7, 0x41, 0xC2, 'c'},
      {7, 7, 0x41, 0xC2, 'c'},  // three more, skipped
  };
  for (const Case& c : cases) {
    unit.advancedExtra = static_cast<uint8_t>(c.optional);
    unit.modbusAddress = 7;
    unit.unitFlags = 0x41;
    unit.bootFlags = 0xC2;
    unit.softwareVariant = 'c';
    Unit u = Connected();
    // These two fields are set beforehand to catch a whole-record assignment. ReadAdvancedInfo
    // collects the reply in a second Unit and must copy over only the fields that the reply
    // carries.
    u.InformationText = String("kept");
    u.MaskFt = 0x7777;
    ClearOut();
    ASSERT_TRUE(ReadAdvancedInfo(u)) << "L=" << 33 + c.optional;
    EXPECT_EQ(u.ModbusAddress, c.modbus) << "L=" << 33 + c.optional;
    EXPECT_EQ(u.UnitFlags, c.unitFlags) << "L=" << 33 + c.optional;
    EXPECT_EQ(u.BootFlags, c.bootFlags) << "L=" << 33 + c.optional;
    EXPECT_EQ(u.SoftwareVariant, c.variant) << "L=" << 33 + c.optional;
    // The fixed part.
    EXPECT_EQ(u.McuType, kMcuLpc4078);
    EXPECT_EQ(u.BootLoaderVersion, 3);
    EXPECT_EQ(u.BootLoaderRelease, 23);
    EXPECT_EQ(u.CardNumber, 648);
    EXPECT_EQ(u.CircuitCode, 6);
    EXPECT_EQ(u.CardVariantLetter, 2);
    EXPECT_EQ(u.CardVariantNumber, 1);
    EXPECT_EQ(u.SoftwareVersion, 611);
    EXPECT_EQ(u.SoftwareRelease, 4);
    EXPECT_EQ(u.BuildIncrement, 9);
    EXPECT_EQ(BuildTimeText(u).str(), "2023-07-04 09:05:00");
    EXPECT_EQ(u.Checksum, 0x12345678u);
    EXPECT_EQ(u.CheckWord, 0xABCD);
    EXPECT_EQ(u.SerialNumber, 100234u);
    EXPECT_EQ(u.ProductNumber, 1234);
    // Not part of the reply: left alone.
    EXPECT_EQ(u.InformationText.str(), "kept");
    EXPECT_EQ(u.MaskFt, 0x7777);
    EXPECT_EQ(u.Mode, modeTolvenorSoftware);
    EXPECT_EQ(Out(), "RPC: ReadAdvancedInfo\r\nModbus Address=" + std::to_string(c.modbus) +
                         "\r\nMCUType=4 LPC4078\r\nBoot loader version=3\r\n"
                         "Boot loader release=23\r\nCOMPLETE\r\n");
  }
}

TEST_F(RpcTest, ReplyThatAnswersAnotherCommandIsRefusedAndRetried) {
  // An intact reply of the right length whose command echo is ReadExtendedInfo's, carrying
  // another serial number: a hand-written answer, as the wrong echo of a unit keeps its data.
  int wrong = 1;
  script = [&](const Bytes& request) -> std::optional<Bytes> {
    // Only the first request with this command gets the altered reply: `wrong` goes from 1 to 0,
    // and the next request finds it at 0 and is left to the virtual unit.
    if (request[3] != 0x14 || wrong-- <= 0) return std::nullopt;
    Bytes reply = *UnitReply(request);
    // The echo is changed before framing, so the CRC matches the altered bytes and only the
    // comparison with the command sent can refuse the reply.
    reply[3] = 0x15;
    reply[20] = 0x63;  // a different serial number that must not be taken
    return Framed(reply);
  };
  Unit u = Connected();
  ASSERT_TRUE(ReadAdvancedInfo(u));
  EXPECT_EQ(Sent(0x14).size(), 2u);
  EXPECT_EQ(u.SerialNumber, 100234u);
}

TEST_F(RpcTest, DamagedOrMisaddressedRepliesFailOnlyTheirAttempt) {
  // Each function gets the reply without its CRC and returns the framed packet. All but the "crc"
  // case change the reply before framing, so that the CRC is valid and another check has to refuse
  // it; "crc" flips one bit afterwards.
  struct Case {
    const char* name;
    std::function<Bytes(Bytes reply)> damage;
  } cases[] = {
      {"address",
       [](Bytes r) {
         r[0] = 6;
         return Framed(r);
       }},
      {"function",
       [](Bytes r) {
         r[1] = 0x46;
         return Framed(r);
       }},
      {"group",
       [](Bytes r) {
         r[2] = 0x11;
         return Framed(r);
       }},
      {"crc",
       [](Bytes r) {
         Bytes f = Framed(r);
         f.back() ^= 0x01;
         return f;
       }},
      {"short",
       [](Bytes r) {
         r.pop_back();
         return Framed(r);
       }},
  };
  for (const auto& c : cases) {
    requests.clear();
    // The packet engine is shared by the cases, so it is reset to keep what one damaged reply left
    // behind out of the next case.
    ResetPacketEngine();
    int bad = 1;
    // Hand-written: replies with another address, function or group, or one byte short.
    script = [&](const Bytes& request) -> std::optional<Bytes> {
      if (bad-- <= 0) return std::nullopt;
      Bytes reply = *UnitReply(request);
      reply.back() = 99;  // a Modbus address that must not be taken
      return c.damage(reply);
    };
    uint8_t modbus = 0;
    ASSERT_TRUE(GetModbusAddress(Connected(), modbus)) << c.name;
    // The virtual unit's own address is 5. Reading 99 would mean that a damaged reply had been
    // accepted, and the two requests show that the refusal cost one attempt only.
    EXPECT_EQ(modbus, 5) << c.name;
    EXPECT_EQ(Sent(0x1B).size(), 2u) << c.name;
  }
}

TEST_F(RpcTest, GuardsReturnFalseWithoutSending) {
  // The first case fails on the version, one below 600; the other two have a sufficient version
  // and fail on the mode alone.
  struct Case {
    const char* name;
    uint8_t mode;
    int16_t version;
  } cases[] = {
      {"software 5.99", modeTolvenorSoftware, 599},
      {"boot loader", modeTolvenorBootLoader, 611},
      {"programmer", modeFlashProgrammer, 611},
  };
  for (const Case& c : cases) {
    Unit u = Connected();
    u.Mode = c.mode;
    u.SoftwareVersion = c.version;
    EXPECT_FALSE(ReadAdvancedInfo(u)) << c.name;
    EXPECT_EQ(IsVComPort(u), 0) << c.name;
    IsUnitReady(u);
  }
  Unit old = Connected();
  // The limits differ by command: 219 is one below what ReadExtendedInfo needs, and 605 below is
  // one short of what IsVComPort needs.
  old.SoftwareVersion = 219;
  EXPECT_FALSE(ReadExtendedInfo(old));
  Unit beforeVCom = Connected();
  beforeVCom.SoftwareVersion = 605;
  EXPECT_EQ(IsVComPort(beforeVCom), 0);
  Unit unknown = Connected();
  unknown.Mode = modeUnknown;
  EXPECT_FALSE(ReadExtendedInfo(unknown));
  EXPECT_FALSE(Reset(unknown));

  EXPECT_TRUE(requests.empty());
  // The single line comes from Reset, which has no way to reset a unit of unknown mode. The other
  // guards return before their trace line, and IsUnitReady before it writes its waiting text or
  // sleeps, hence the clock still at 0.
  EXPECT_EQ(Out(), "Unknown unit mode\r\n");
  EXPECT_EQ(clock.TickCount(), 0u);
}

TEST_F(RpcTest, ReadExtendedInfoReadsTheTextWithControlCharactersReplaced) {
  // The tab, CR and LF each become one colon, so the line break turns into two. 0x1F is the
  // highest character replaced, while 0x7F passes through unchanged.
  unit.informationText = "Line 1\tA\r\nB\x7F\x1F";
  Unit u = Connected();
  ASSERT_TRUE(ReadExtendedInfo(u));
  EXPECT_EQ(u.InformationText.str(), "Line 1:A::B\x7F:");
  EXPECT_EQ(u.MaskFt, 0x0102);
  EXPECT_EQ(u.MaskRt, 0x0304);
  EXPECT_EQ(u.MaskNew, 0x0506);
  EXPECT_EQ(u.SerialNumber, 100234u);
  EXPECT_EQ(BuildTimeText(u).str(), "2023-07-04 09:05:00");
  // The extended read reports COMPLETE before it starts the text read, so that line does not mean
  // the text has arrived.
  EXPECT_EQ(Out(),
            "RPC: ReadExtendedInfo\r\nSerial Number=100234\r\nCOMPLETE\r\n"
            "RPC: ReadInformationText\r\nInformation=Line 1:A::B\x7F:\r\nCOMPLETE\r\n");
}

TEST_F(RpcTest, ReadExtendedInfoSkipsTheBytesNewerSoftwareAppends) {
  // The count byte becomes 24 + 3 = 27, and the three further bytes are read and dropped. The
  // single request below shows that the longer reply passed on the first attempt.
  unit.extendedExtra = 3;
  Unit u = Connected();
  EXPECT_TRUE(ReadExtendedInfo(u));
  EXPECT_EQ(Sent(0x15).size(), 1u);
  EXPECT_EQ(u.SerialNumber, 100234u);
}

TEST_F(RpcTest, InformationTextLongerThanAnnouncedIsRefusedEveryTime) {
  unit.informationText = "Weighbridge 2";
  // Hand-written: more text than ReadExtendedInfo announced, which no unit sends.
  script = [&](const Bytes& request) -> std::optional<Bytes> {
    // ReadExtendedInfo still gets the virtual unit's genuine answer, which announces 13
    // characters; only the text reply is replaced, by one carrying 16.
    if (request[3] != 0x16) return std::nullopt;
    Bytes reply = *UnitReply(request);
    reply.insert(reply.end(), {'x', 'y', 'z'});
    return Framed(reply);
  };
  Unit u = Connected();
  u.InformationText = String("old");
  // ReadExtendedInfo returns the result of the text read, so it fails here although its own reply
  // was accepted.
  EXPECT_FALSE(ReadExtendedInfo(u));
  EXPECT_EQ(Sent(0x16).size(), 8u);
  // Every attempt empties the text before sending, so a failed read loses the old text instead of
  // keeping it.
  EXPECT_TRUE(u.InformationText.empty());
  EXPECT_FALSE(Shows("Information="));
  EXPECT_FALSE(Shows("FAILED"));
}

TEST_F(RpcTest, ReadExtendedInfoMakesTwoAttempts) {
  Silence();
  Unit u = Connected();
  EXPECT_FALSE(ReadExtendedInfo(u));
  EXPECT_EQ(Sent(0x15).size(), 2u);
  EXPECT_EQ(Out(), "RPC: ReadExtendedInfo\r\n");
}

// --- Boot loader --------------------------------------------------------------------------

TEST_F(RpcTest, ReadBootLoaderReleaseWritesTheFlagLines) {
  // Flags of 0 print no condition lines at all, not even the disabled checksum. 0x02 is the
  // checksum-enabled bit alone, which leaves just the closing production line. 0xCD has that bit
  // clear and the other reported bits set, so every condition line appears.
  struct Case {
    uint8_t flags;
    const char* lines;
  } cases[] = {
      {0x00, "BootFlags=00\r\n"},
      {0x02, "BootFlags=02\r\n- production boot loader\r\n"},
      {0xCD,
       "BootFlags=CD\r\n- No tolvenor software present\r\n- Flash checksum is disabled\r\n"
       "- Flash checksum has failed\r\n- RAM test has failed\r\n"
       "- JTAG interface is unlocked\r\n- pre-production boot loader\r\n"},
  };
  for (const Case& c : cases) {
    Unit u = InBootLoader(17);
    unit.bootFlags = c.flags;
    unit.mcuType = kMcuLpc1768;
    ClearOut();
    ASSERT_TRUE(ReadBootLoaderRelease(u));
    EXPECT_EQ(u.McuType, kMcuLpc1768);
    EXPECT_EQ(u.BootLoaderVersion, 3);
    EXPECT_EQ(u.BootLoaderRelease, 17);
    EXPECT_EQ(u.Checksum, 0x12345678u);
    EXPECT_EQ(u.BootFlags, c.flags);
    EXPECT_EQ(Out(), std::string("MCUType=5 LPC1768\r\nBoot loader version=3\r\n"
                                 "Boot loader release=17\r\n") +
                         c.lines);
  }
  // The fifth byte is the selector parameter; the other boot loader requests checked in these
  // tests end after the command byte.
  EXPECT_EQ(Sent(0x13).back(), (Bytes{0x01, 0x45, 0x10, 0x13, 0x01}));
}

TEST_F(RpcTest, ReadBootLoaderReleaseFallsBackOnTheVersionByte) {
  Unit u = InBootLoader(17);
  unit.mcuType = kMcuLpc1768;
  // This has to come first: when the release query gets no answer, ReadBootLoaderRelease works
  // from the version byte stored here.
  ASSERT_TRUE(ReadBootLoaderVersion(u));
  EXPECT_EQ(u.BootLoaderVersionByte, 0x53);
  EXPECT_EQ(Sent(0x12).back(), (Bytes{0x01, 0x45, 0x10, 0x12}));

  Silence();
  // A leftover flag shows that the fallback clears the flags, as the version byte says nothing
  // about them.
  u.BootFlags = 0x80;
  EXPECT_FALSE(ReadBootLoaderRelease(u));
  EXPECT_EQ(Sent(0x13).size(), 4u);
  // The version byte 0x53 is split into nibbles: the high one gives MCU type 5, the low one gives
  // 3 for both version and release. The release of 17 that the record started with is therefore
  // overwritten by 3, although the call returns false.
  EXPECT_EQ(u.McuType, 5);
  EXPECT_EQ(u.BootLoaderVersion, 3);
  EXPECT_EQ(u.BootLoaderRelease, 3);
  EXPECT_EQ(u.BootFlags, 0);
  EXPECT_EQ(Out(), "MCUType=5 LPC1768\r\nBoot loader version=3\r\nBoot loader release=3\r\n");
}

TEST_F(RpcTest, GotoBootLoaderGoesToTheUnitIdOnce) {
  // GotoBootLoader takes no Unit; its address comes from this global setting.
  RunSettings.UnitId = 5;
  EXPECT_TRUE(GotoBootLoader());
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kBootLoader);
  EXPECT_FALSE(GotoBootLoader());  // the boot loader does not know it
  // Two calls, two requests: a refused call is not repeated.
  EXPECT_EQ(Sent(0x11).size(), 2u);
  EXPECT_EQ(Sent(0x11).front(), (Bytes{0x05, 0x45, 0x10, 0x11}));
  EXPECT_EQ(Out(), "");
}

TEST_F(RpcTest, GetBufferSizeCommandFollowsTheBootLoaderRelease) {
  // Release 9 is below the first that knows the command, so the default of 128 stands and nothing
  // is sent. Release 10 uses the older command byte and 11 the newer one.
  struct Case {
    uint8_t release;
    bool sent;
    uint8_t command;
    int32_t size;
  } cases[] = {{9, false, 0, 128}, {10, true, 0x91, 512}, {11, true, 0x1F, 512}};
  for (const Case& c : cases) {
    requests.clear();
    Unit u = InBootLoader(c.release);
    // An implausible starting size proves that the call sets the field in each case, including the
    // one that sends nothing.
    u.BufferSize = 4096;
    ClearOut();
    EXPECT_TRUE(GetBufferSize(u)) << int{c.release};
    EXPECT_EQ(u.BufferSize, c.size) << int{c.release};
    if (!c.sent) {
      EXPECT_TRUE(requests.empty()) << int{c.release};
      EXPECT_EQ(Out(), "");
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << int{c.release};
    EXPECT_EQ(requests[0], (Bytes{0x01, 0x45, 0x10, c.command})) << int{c.release};
    EXPECT_EQ(Out(), "RPC: GetBufferSize\r\nCOMPLETE: Size=512\r\n");
  }
}

TEST_F(RpcTest, GetBufferSizeExpectsTheEchoOfTheCommandItSent) {
  Unit u = InBootLoader(10);
  // A unit answering with the newer command's echo is not believed (hand-written: the echo
  // of another command the fault set cannot choose).
  script = [&](const Bytes& request) -> std::optional<Bytes> {
    // The call sent 0x91, so this intact reply echoing 0x1F is refused and its size of 1024
    // dropped. The default of 128, stored before the first attempt, remains.
    Bytes reply = Head(1, 0x1F);
    Put16(reply, 1024);
    (void)request;
    return Framed(reply);
  };
  EXPECT_FALSE(GetBufferSize(u));
  EXPECT_EQ(Sent(0x91).size(), 2u);
  EXPECT_EQ(u.BufferSize, 128);
  EXPECT_EQ(Out(), "RPC: GetBufferSize\r\n");
}

TEST_F(RpcTest, GetBufferSizeIsSkippedWhereTheSizeIsKnown) {
  Unit duplex = InBootLoader(23);
  RunLink.SetDuplexComms(true);
  Unit h8s = InBootLoader(23);
  h8s.McuType = kMcuH8S2145;
  Unit software = Connected();
  for (Unit* u : {&duplex, &h8s, &software}) {
    u->BufferSize = 4096;
    EXPECT_TRUE(GetBufferSize(*u));
    EXPECT_EQ(u->BufferSize, 128);
    RunLink.SetDuplexComms(false);
  }
  EXPECT_TRUE(requests.empty());
}

// --- Remote units, debug logs --------------------------------------------------------------

TEST_F(RpcTest, ListRemoteUnitsTakesUpToOneHundredIds) {
  // The receiving array has 101 places, but a count is read only when it is below 101. So 100 is
  // the largest list accepted, and 101 is refused on each of the eight attempts.
  struct Case {
    size_t n;
    bool ok;
  } cases[] = {{0, true}, {2, true}, {100, true}, {101, false}};
  for (const Case& c : cases) {
    requests.clear();
    remotes.clear();
    Bytes expected;
    for (size_t i = 0; i < c.n; ++i) {
      // The IDs start at 10 to stay clear of 5, the ID of the unit on the port.
      expected.push_back(static_cast<uint8_t>(10 + i));
      AddRemote(expected.back());
    }
    uint8_t ids[kMaxRemoteUnits] = {};
    int count = -1;
    ClearOut();
    EXPECT_EQ(ListRemoteUnits(ids, count), c.ok) << c.n;
    EXPECT_EQ(Sent(0x17).size(), c.ok ? 1u : 8u) << c.n;
    EXPECT_EQ(Sent(0x17).front()[0], 5) << "sent to the unit id";
    if (c.ok) {
      ASSERT_EQ(count, static_cast<int>(c.n));
      EXPECT_EQ(Bytes(ids, ids + count), expected);
      EXPECT_EQ(Out(),
                "RPC: ListRemoteUnits\r\nCOMPLETE: " + std::to_string(c.n) + " unit(s) found\r\n");
    } else {
      EXPECT_EQ(count, 0);
      // IDs reach the caller's array only after the reply is accepted, so a refused list leaves it
      // as it was, with the count at 0.
      EXPECT_EQ(ids[100], 0);
      EXPECT_TRUE(Shows("FAILED\r\n"));
    }
  }
}

TEST_F(RpcTest, GetDebugLogsReadsUpToThirtyTwoIds) {
  unit.debugLogs = {0x0140, 0x0141, 0x1234};
  uint16_t ids[kMaxDebugLogIds] = {};
  int count = -1;
  ASSERT_TRUE(GetDebugLogs(Connected(), ids, count));
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::vector<uint16_t>(ids, ids + 3), unit.debugLogs);
  EXPECT_EQ(Out(), "RPC: GetDebugLogs\r\nCOMPLETE\r\n");

  // An empty list is a success with a count of 0, not a failure.
  unit.debugLogs.clear();
  EXPECT_TRUE(GetDebugLogs(Connected(), ids, count));
  EXPECT_EQ(count, 0);

  for (uint16_t i = 0; i < 32; ++i) unit.debugLogs.push_back(0x0200 + i);
  EXPECT_TRUE(GetDebugLogs(Connected(), ids, count));
  EXPECT_EQ(count, 32);
  EXPECT_EQ(ids[31], 0x021F);
}

TEST_F(RpcTest, GetDebugLogsRefusesAListTooLongAtOnce) {
  for (uint16_t i = 0; i < 33; ++i) unit.debugLogs.push_back(0x0200 + i);
  // One place more than the limit, so that a write past the 32nd id would show.
  uint16_t ids[kMaxDebugLogIds + 1] = {};
  ids[kMaxDebugLogIds] = 0xBEEF;  // must stay untouched
  int count = -1;
  EXPECT_FALSE(GetDebugLogs(Connected(), ids, count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[kMaxDebugLogIds], 0xBEEF);
  // The over-long list arrived intact, so asking again would bring the same answer; it fails at
  // once without using the remaining attempts.
  EXPECT_EQ(Sent(0x34).size(), 1u);
  EXPECT_EQ(Out(), "RPC: GetDebugLogs\r\nToo many file ids\r\n");

  Silence();
  EXPECT_FALSE(GetDebugLogs(Connected(), ids, count));
  // One request from the refused list plus eight silent attempts, as the request record was not
  // cleared in between.
  EXPECT_EQ(Sent(0x34).size(), 9u);
  EXPECT_TRUE(Shows("RPC: GetDebugLogs\r\nFAILED\r\n"));
}

// --- Small queries --------------------------------------------------------------------------

TEST_F(RpcTest, GetModbusAddressAndIsVComPort) {
  unit.modbusAddress = 26;
  uint8_t modbus = 0;
  ASSERT_TRUE(GetModbusAddress(Connected(), modbus));
  EXPECT_EQ(modbus, 26);
  EXPECT_EQ(Out(), "RPC: GetModbusAddress\r\nCOMPLETE: ModbusAddress=26 (1A)\r\n");

  // The return value is the unit's byte itself, so 2 comes back as 2, while the trace reduces any
  // non-zero byte to 1.
  for (uint8_t answer : {0, 2}) {
    unit.vcom = answer;
    ClearOut();
    EXPECT_EQ(IsVComPort(Connected()), answer);
    EXPECT_EQ(Out(), std::string("RPC: IsVComPort\r\nCOMPLETE: Result=") +
                         (answer != 0 ? "1" : "0") + "\r\n");
  }

  Silence();
  requests.clear();
  ClearOut();
  EXPECT_FALSE(GetModbusAddress(Connected(), modbus));
  // Silence gives the same 0 as a unit that is not behind a virtual port; only the FAILED line
  // tells them apart.
  EXPECT_EQ(IsVComPort(Connected()), 0);
  EXPECT_EQ(Sent(0x1B).size(), 4u);
  EXPECT_EQ(Sent(0x1C).size(), 8u);
  EXPECT_EQ(Occurrences("FAILED\r\n"), 2);
}

// --- Resets and the readiness wait ----------------------------------------------------------

TEST_F(RpcTest, ResetOfTheUnitOnThePortForgetsItsMode) {
  Unit u = Connected();
  EXPECT_TRUE(Reset(u));
  EXPECT_EQ(u.Mode, modeUnknown);
  EXPECT_EQ(Out(), "RPC: Reset\r\nCOMPLETE\r\n");
  EXPECT_EQ(Sent(0x32).back()[0], 5);
}

TEST_F(RpcTest, ResetOfAnotherUnitKeepsItsMode) {
  AddRemote(9);
  Unit u = Connected();
  // The mode is forgotten only when the address equals RunSettings.UnitId, so a record at another
  // address keeps its mode whether or not the reset is answered.
  u.Address = 9;
  EXPECT_TRUE(Reset(u));
  EXPECT_EQ(u.Mode, modeTolvenorSoftware);
  EXPECT_EQ(Sent(0x32).back()[0], 9);

  Silence();
  ClearOut();
  EXPECT_FALSE(Reset(u));
  EXPECT_EQ(u.Mode, modeTolvenorSoftware);
  EXPECT_EQ(Occurrences("RPC: Reset\r\n"), 8);
  EXPECT_TRUE(Shows("RPC: Reset\r\nFAILED\r\n"));
}

TEST_F(RpcTest, ResetInTheBootLoaderGoesToTheBootAddress) {
  // All three modes share one path through Reset, which sends to the boot address and forgets the
  // mode only after an answer.
  for (uint8_t mode : {modeTolvenorBootLoader, modeFlashProgrammer, modeLpcIsp}) {
    requests.clear();
    Unit u = InBootLoader(23);
    u.Mode = mode;
    u.Address = 7;  // the boot address counts, not the unit's
    EXPECT_TRUE(Reset(u)) << int{mode};
    EXPECT_EQ(u.Mode, modeUnknown) << int{mode};
    EXPECT_EQ(Sent(0x32).size(), 1u);
    EXPECT_EQ(Sent(0x32).back()[0], 1);
  }

  // A blank chip does not answer: four attempts, and it stays what it was.
  Silence();
  requests.clear();
  ClearOut();
  Unit blank;
  blank.Mode = modeLpcIsp;
  EXPECT_FALSE(Reset(blank));
  EXPECT_EQ(blank.Mode, modeLpcIsp);
  EXPECT_EQ(Sent(0x32).size(), 4u);
  EXPECT_EQ(Occurrences("RPC: Reset\r\n"), 4);
  EXPECT_TRUE(Shows("FAILED\r\n"));
}

// ResetSystem goes out once, answered or not: a repeat would restart the bus again.
TEST_F(RpcTest, ResetSystemIsSentOnceAndForgetsTheModeEvenWithoutAnAnswer) {
  Unit u = Connected();
  EXPECT_TRUE(ResetSystem(u));
  EXPECT_EQ(u.Mode, modeUnknown);
  EXPECT_EQ(Out(), "RPC: ResetSystem\r\nCOMPLETE\r\n");

  Silence();
  ClearOut();
  u.Mode = modeTolvenorSoftware;
  EXPECT_FALSE(ResetSystem(u));
  EXPECT_EQ(u.Mode, modeUnknown);
  EXPECT_EQ(Occurrences("RPC: ResetSystem\r\n"), 1);
  EXPECT_TRUE(Shows("RPC: ResetSystem\r\nFAILED\r\n"));
}

TEST_F(RpcTest, ResetSystemOfAUnitOutsideItsSoftwareIsFatal) {
  Unit u = InBootLoader(23);
  EXPECT_EQ(FatalExitCode([&] { ResetSystem(u); }), 1);
  EXPECT_THAT(RawOut(), HasSubstr("Fatal Error: Unable to restart system\r\n"));
  // The mode is checked before anything is sent.
  EXPECT_TRUE(requests.empty());
}

TEST_F(RpcTest, IsUnitReadyPollsUntilTheUnitIsReady) {
  unit.readyAfterMs = 600;  // three polls 200 ms apart say "not ready"
  // The waiting text and its dots go to the information output, so they must appear with debugging
  // off.
  RunSettings.DebugOn = false;
  IsUnitReady(Connected());
  // The polls at 0, 200 and 400 ms are refused and each adds a dot; the one at 600 ms succeeds.
  // That makes four requests and three dots, with the clock stopped at 600.
  EXPECT_EQ(Out(), "Waiting for unit..." + std::string(3, '.') + "\r\n");
  EXPECT_EQ(Sent(0x33).size(), 4u);
  EXPECT_EQ(clock.TickCount(), 600u);
}

TEST_F(RpcTest, IsUnitReadyGivesUpAfterTenSeconds) {
  unit.readyAfterMs = 1000000;
  IsUnitReady(Connected());
  const std::string out = Out();
  const std::string start = "Waiting for unit...";
  ASSERT_EQ(out.rfind(start, 0), 0u) << out;
  const size_t end = out.find("FAILED\r\n");
  ASSERT_NE(end, std::string::npos) << out;
  const std::string dots = out.substr(start.size(), end - start.size());
  EXPECT_EQ(dots, std::string(dots.size(), '.'));
  // Ten seconds of 200 ms pauses give about 50 dots. The loop still polls when exactly 10000 ms
  // have passed, and its last pause runs beyond the limit, so dots and end time are checked as
  // ranges.
  EXPECT_GE(dots.size(), 49u);
  EXPECT_LE(dots.size(), 52u);
  EXPECT_GE(clock.TickCount(), 10000u);
  EXPECT_LE(clock.TickCount(), 10400u);
}

// --- The proxy ------------------------------------------------------------------------------

TEST_F(RpcTest, SearchFirmcasterProxyKeepsTheRouteOnlyWhenFound) {
  // A non-zero result is a valid answer and not a lost one: its details are traced, nothing is
  // retried, and the caller's route keeps its defaults.
  struct Case {
    uint8_t result;
    bool found;
    const char* line;
  } cases[] = {
      {0x00, true, "COMPLETE: Result=00 PortNumber=-2 BaudRate=115200 UnitID=12 BootLoader=1\r\n"},
      {0x03, false, "COMPLETE: Result=03 PortNumber=-2 BaudRate=115200 UnitID=12 BootLoader=1\r\n"},
  };
  for (const Case& c : cases) {
    requests.clear();
    // Hand-written: the virtual unit has no proxy service.
    script = [&](const Bytes& request) -> std::optional<Bytes> {
      Bytes reply = Head(request[0], 0x3C);
      reply.push_back(c.result);
      reply.push_back(0xFE);  // port -2
      units_testing::Put32(reply, 115200);
      reply.push_back(12);
      reply.push_back(1);
      return Framed(reply);
    };
    ProxySearchResult route;
    ClearOut();
    EXPECT_EQ(SearchFirmcasterProxy(7, route), c.found);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (Bytes{7, 0x45, 0x10, 0x3C}));
    EXPECT_EQ(Out(), std::string("RPC: SearchFirmcasterProxy\r\n") + c.line);
    EXPECT_EQ(route.PortNumber, c.found ? -2 : 0);
    EXPECT_EQ(route.BaudRate, c.found ? 115200 : 0);
    EXPECT_EQ(route.UnitId, c.found ? 12 : 0);
    EXPECT_EQ(route.BootLoader, c.found);
  }
}

TEST_F(RpcTest, ProxyOpenAndCloseReportTheirResult) {
  // The script captures this variable by reference, so assigning it later changes what the next
  // replies carry.
  uint8_t result = 0;
  // Hand-written: the virtual unit has no proxy service.
  script = [&](const Bytes& request) -> std::optional<Bytes> {
    Bytes reply = Head(request[0], request[3]);
    reply.push_back(result);
    return Framed(reply);
  };
  EXPECT_TRUE(OpenFirmcasterProxy(7));
  EXPECT_TRUE(CloseFirmcasterProxy(7));
  EXPECT_EQ(Out(),
            "RPC: OpenFirmcasterProxy\r\nCOMPLETE: Result=00\r\n"
            "RPC: CloseFirmcasterProxy\r\nCOMPLETE: Result=00\r\n");
  result = 0x1A;
  ClearOut();
  EXPECT_FALSE(OpenFirmcasterProxy(7));
  EXPECT_EQ(Out(), "RPC: OpenFirmcasterProxy\r\nCOMPLETE: Result=1A\r\n");

  // The script answers ahead of the virtual unit, so silencing the unit has no effect until the
  // script is removed.
  script = nullptr;
  Silence();
  requests.clear();
  ClearOut();
  EXPECT_FALSE(OpenFirmcasterProxy(7));
  EXPECT_FALSE(CloseFirmcasterProxy(7));
  // Opening is tried twice and closing eight times, with one trace heading per call rather than
  // one per attempt as in Reset.
  EXPECT_EQ(Sent(0x3E).size(), 2u);
  EXPECT_EQ(Sent(0x3F).size(), 8u);
  EXPECT_EQ(Out(), "RPC: OpenFirmcasterProxy\r\nFAILED\r\nRPC: CloseFirmcasterProxy\r\nFAILED\r\n");
}

}  // namespace

}  // namespace firmcaster
