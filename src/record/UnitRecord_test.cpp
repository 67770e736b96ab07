#include "record/UnitRecord.h"

#include <gtest/gtest.h>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

using quillsub_testing::OutputTest;

// Adds nothing of its own; the base class supplies the console whose output the test of fatal
// cards reads.
class UnitRecordTest : public OutputTest {};
// Runs each supported card through DeriveMcuAndClass and both name functions. Cards 647 and 648
// appear several times to hit the limits of their circuit code ranges: 4 and 6 for the first, 5
// and 6 for the second. Code 300 shows that the high range has no upper end.
TEST_F(UnitRecordTest, SupportedCardsGiveTheirNamesMcuAndClass) {
  struct Case {
    uint16_t card;
    uint16_t circuit;
    const char* longName;
    const char* shortName;
    uint8_t mcu;
    uint8_t unitClass;
    const char* mcuName;
  } cases[] = {
      {611, 0, "DX90 Display", "DX90", 2, 1, "H8S2145"},
      {620, 0, "TX3579 Transmitter", "TX3579", 2, 2, "H8S2145"},
      {647, 4, "DA1/PA1 Display", "DA1", 3, 1, "LPC2478"},
      {647, 0, "DA1/PA1 Display", "DA1", 3, 1, "LPC2478"},
      {647, 6, "DA1/PA1 Display", "DA1", 7, 1, "LPC4357"},
      {648, 5, "TA1 Transmitter", "TA1", 5, 2, "LPC1768"},
      {648, 6, "TA1 Transmitter", "TA1", 4, 2, "LPC4078"},
      {648, 300, "TA1 Transmitter", "TA1", 4, 2, "LPC4078"},
      {649, 0, "RA1 Remote I/O Unit", "RA1", 5, 3, "LPC1768"},
      {652, 0, "JA1 Test Jig", "JA1", 7, 4, "LPC4357"},
      {653, 0, "DA2/PA2 Display", "DA2", 6, 1, "LPC4337"},
      {659, 0, "TA3 Transmitter", "TA3", 6, 2, "LPC4337"},
      {677, 0, "DB400 Display", "DB400", 8, 1, "STM32H743BGA"},
      {678, 0, "DB200 Display", "DB200", 8, 1, "STM32H743BGA"},
      {682, 0, "TA5 Transmitter", "TA5", 9, 2, "STM32H743QFP"},
      {685, 0, "RA5 Remote I/O Unit", "RA5", 15, 3, ""},
  };
  for (const Case& c : cases) {
    // A new record for each case starts with McuType and UnitClass at 0, so the values checked
    // must come from this call.
    Unit unit;
    unit.CardNumber = c.card;
    unit.CircuitCode = c.circuit;
    DeriveMcuAndClass(unit);
    EXPECT_EQ(unit.McuType, c.mcu) << c.card << " circuit " << c.circuit;
    EXPECT_EQ(unit.UnitClass, c.unitClass) << c.card;
    EXPECT_EQ(CardLongName(c.card).str(), c.longName);
    EXPECT_EQ(CardShortName(c.card).str(), c.shortName);
    // The name is looked up from the derived code, which ties the two tables together; code 15 of
    // card 685 gives an empty name.
    EXPECT_EQ(McuName(unit.McuType).str(), c.mcuName) << c.card;
  }
}

// Code 5 lies between the limits 4 and 6 of this card, so the MCU type set beforehand must survive
// while the class is still filled in.
TEST_F(UnitRecordTest, Card647WithCircuitFiveKeepsItsMcuType) {
  Unit unit;
  unit.CardNumber = 647;
  unit.CircuitCode = 5;
  unit.McuType = 3;  // as reported earlier by the boot loader
  DeriveMcuAndClass(unit);
  EXPECT_EQ(unit.McuType, 3);
  EXPECT_EQ(unit.UnitClass, 1);
}

// The names must work without the supported flag, since these functions never end the program. The
// last three cases have no row in the table and cover the fallback texts, including both ends of
// the uint16_t range.
TEST_F(UnitRecordTest, UnsupportedAndUnknownCardsStillHaveNames) {
  struct Case {
    uint16_t card;
    const char* longName;
    const char* shortName;
  } cases[] = {
      {676, "S-CARD", "SCRD"},
      {679, "V1", "V1"},
      {680, "W1", "W1"},
      {681, "Y1", "Y1"},
      {683, "TA5_LOWER", "TA5_LOWER"},
      {684, "TA5_UPPER", "TA5_UPPER"},
      {686, "RA5_LOWER", "RA5_LOWER"},
      {687, "RA5_UPPER", "RA5_UPPER"},
      {688, "CA5 Comms Unit", "CA5"},
      {689, "CA5 CompactCom", "CA5_CC"},
      {690, "DB400 CompactCom", "DB400_CC"},
      {700, "Unsupported Card Number", "Card700"},
      {0, "Unsupported Card Number", "Card0"},
      {65535, "Unsupported Card Number", "Card65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardLongName(c.card).str(), c.longName) << c.card;
    EXPECT_EQ(CardShortName(c.card).str(), c.shortName) << c.card;
  }
}

// Index 0 of the list is empty because code 0 has no name. Codes 10, 15 and 255 lie past the end
// of the table, 10 being the first one outside.
TEST_F(UnitRecordTest, McuNamesAndCodesWithoutOne) {
  const char* names[] = {"",        "H8S2148", "H8S2145", "LPC2478",      "LPC4078",
                         "LPC1768", "LPC4337", "LPC4357", "STM32H743BGA", "STM32H743QFP"};
  for (int code = 0; code < 10; ++code) EXPECT_EQ(McuName(code).str(), names[code]) << code;
  for (int code : {10, 15, 255}) EXPECT_EQ(McuName(code).str(), "") << code;
}

// Covers both ways to be refused: 688 and 676 have rows marked unsupported, 700 has no row at all.
TEST_F(UnitRecordTest, CardsThatCannotBeHandledAreFatal) {
  for (uint16_t card : {688, 676, 700}) {
    Unit unit;
    unit.CardNumber = card;
    // Emptied for each card, so the search below sees only the output of this round.
    console.out.clear();
    EXPECT_EQ(fatal_testing::FatalExitCode([&] { DeriveMcuAndClass(unit); }), 1) << card;
    // The line end is part of the expected text, which proves that nothing follows the card
    // number.
    EXPECT_NE(console.out.find("Fatal Error: Unsupported Card Number: " + std::to_string(card) +
                               "\r\n"),
              std::string::npos)
        << console.out;
  }
}

// The variants sit on the edges of the printable range: '!' is 33 and '~' is 126, both shown,
// while the space (32) and 127 are dropped. Versions 600, 605 and 99 check the zero padding after
// the point and the zero before it.
TEST_F(UnitRecordTest, VersionText) {
  struct Case {
    int16_t version;
    uint8_t release;
    char variant;
    const char* text;
  } cases[] = {
      {612, 3, 'b', "6.12r03b"}, {600, 0, 0, "6.00r00"},     {611, 4, ' ', "6.11r04"},
      {605, 12, '!', "6.05r12!"}, {605, 12, '~', "6.05r12~"}, {605, 12, 127, "6.05r12"},
      {1005, 99, 0, "10.05r99"},  {99, 7, 0, "0.99r07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionText(c.version, c.release, c.variant).str(), c.text);
  }
}

// 9 and 10 are the two sides of the padding limit. The build time has one-digit fields and a zero
// second, so a missing leading zero would show.
TEST_F(UnitRecordTest, TwoDigitsAndBuildTime) {
  EXPECT_EQ(TwoDigits(0).str(), "00");
  EXPECT_EQ(TwoDigits(9).str(), "09");
  EXPECT_EQ(TwoDigits(10).str(), "10");
  EXPECT_EQ(TwoDigits(99).str(), "99");
  Unit unit;
  const uint8_t time[6] = {23, 7, 4, 9, 5, 0};
  for (int i = 0; i < 6; ++i) unit.BuildTime[i] = time[i];
  EXPECT_EQ(BuildTimeText(unit).str(), "2023-07-04 09:05:00");
}

TEST_F(UnitRecordTest, UnitLabels) {
  Unit unit;
  unit.ModbusAddress = 5;
  unit.ProductNumber = 1234;
  unit.CardNumber = 682;
  unit.SerialNumber = 100234;
  EXPECT_EQ(UnitLabel(unit).str(), "05 PX1234 TA5 100234");
  // The second round takes values that don't fit the usual shape: a three-digit address, no
  // product number and a card without a row.
  unit.ModbusAddress = 247;
  unit.ProductNumber = 0;
  unit.CardNumber = 700;
  // Larger than a signed 32-bit integer can hold, so the serial number must be written as
  // unsigned.
  unit.SerialNumber = 4000000000u;
  EXPECT_EQ(UnitLabel(unit).str(), "247 PX0 Card700 4000000000");
}

// The same record is printed three times, changing one field at a time: letter 2 gives 'B', letter
// 0 gives '-', and leaving the software mode drops letter and number together.
TEST_F(UnitRecordTest, CardVariantTextShowsTheVariantOnlyForRunningSoftware) {
  Unit unit;
  unit.CardNumber = 648;
  unit.CircuitCode = 6;
  unit.CardVariantLetter = 2;
  unit.CardVariantNumber = 3;
  unit.Mode = modeTolvenorSoftware;
  EXPECT_EQ(CardVariantText(unit).str(), "c648r6B3");
  unit.CardVariantLetter = 0;
  EXPECT_EQ(CardVariantText(unit).str(), "c648r6-3");
  unit.Mode = modeTolvenorBootLoader;
  EXPECT_EQ(CardVariantText(unit).str(), "c648r6");
}

TEST_F(UnitRecordTest, NewRecordIsEmptyWithTheDefaultBufferSize) {
  Unit unit;
  EXPECT_EQ(unit.Mode, modeUnknown);
  EXPECT_EQ(unit.CardNumber, 0);
  EXPECT_TRUE(unit.InformationText.empty());
  EXPECT_EQ(unit.BufferSize, 128);
}

TEST_F(UnitRecordTest, CopyIdentityTakesTheIdentityAndLeavesTheRest) {
  Unit source;
  source.Mode = modeTolvenorSoftware;
  source.Address = 0x21;
  source.ModbusAddress = 7;
  source.CardNumber = 682;
  source.CircuitCode = 3;
  source.CardVariantLetter = 1;
  source.CardVariantNumber = 2;
  source.ProductNumber = 1234;
  source.SoftwareVersion = 611;
  source.SoftwareRelease = 4;
  source.BuildIncrement = 9;
  source.SoftwareVariant = 'b';
  source.SerialNumber = 100234;
  source.UnitFlags = kUnitFlagUpdateFiles | kUnitFlagJtagActive;
  for (int i = 0; i < 6; ++i) source.BuildTime[i] = static_cast<uint8_t>(10 + i);
  source.InformationText = String("Line 3 weigh bridge");
  source.BootLoaderVersionByte = 0x93;
  source.BootLoaderVersion = 3;
  source.BootLoaderRelease = 23;
  source.BootFlags = kBootFlagChecksumEnabled | kBootFlagPreProduction;
  source.Checksum = 0xDEADBEEF;
  source.CheckWord = 0x1234;
  source.McuType = 9;
  source.UnitClass = 2;
  source.ProgrammerVersionMajor = 1;
  source.BufferSize = 1024;
  source.MaskFt = 0x11;

  Unit target;
  target.BootLoaderVersionByte = 0x42;
  target.ProgrammerVersionMajor = 5;
  target.ProgrammerVersionMinor = 6;
  target.BufferSize = 512;
  target.FlashBlockSize = 256;
  target.PreserveBackupFields = true;
  target.MaskFt = 1;
  target.MaskRt = 2;
  target.MaskNew = 3;

  CopyIdentity(source, target);

  EXPECT_EQ(target.Mode, source.Mode);
  EXPECT_EQ(target.Address, 0x21);
  EXPECT_EQ(target.ModbusAddress, 7);
  EXPECT_EQ(target.CardNumber, 682);
  EXPECT_EQ(target.CircuitCode, 3);
  EXPECT_EQ(target.CardVariantLetter, 1);
  EXPECT_EQ(target.CardVariantNumber, 2);
  EXPECT_EQ(target.ProductNumber, 1234);
  EXPECT_EQ(target.SoftwareVersion, 611);
  EXPECT_EQ(target.SoftwareRelease, 4);
  EXPECT_EQ(target.BuildIncrement, 9);
  EXPECT_EQ(target.SoftwareVariant, 'b');
  EXPECT_EQ(target.SerialNumber, 100234u);
  EXPECT_EQ(target.UnitFlags, source.UnitFlags);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(target.BuildTime[i], 10 + i);
  EXPECT_EQ(target.BootLoaderVersion, 3);
  EXPECT_EQ(target.BootLoaderRelease, 23);
  EXPECT_EQ(target.BootFlags, source.BootFlags);
  EXPECT_EQ(target.Checksum, 0xDEADBEEFu);
  EXPECT_EQ(target.CheckWord, 0x1234);
  EXPECT_EQ(target.McuType, 9);
  EXPECT_EQ(target.UnitClass, 2);

  EXPECT_EQ(target.BootLoaderVersionByte, 0x42);
  EXPECT_EQ(target.ProgrammerVersionMajor, 5);
  EXPECT_EQ(target.ProgrammerVersionMinor, 6);
  EXPECT_EQ(target.BufferSize, 512);
  EXPECT_EQ(target.FlashBlockSize, 256);
  EXPECT_TRUE(target.PreserveBackupFields);
  EXPECT_EQ(target.MaskFt, 1);
  EXPECT_EQ(target.MaskRt, 2);
  EXPECT_EQ(target.MaskNew, 3);
}

// Uses an inner scope to destroy the source, then checks that the target's text is still alive.
TEST_F(UnitRecordTest, CopiedInformationTextOutlivesTheSource) {
  Unit target;
  {
    Unit source;
    source.InformationText = String("Line 3 weigh bridge");
    // Taken before the copy, to watch the count of the very text that both records come to share;
    // the count of 2 is one for the source and one for the target.
    const StringHandle text = source.InformationText.handle();
    CopyIdentity(source, target);
    EXPECT_EQ(ReferenceCount(text), 2) << "the target holds its own reference";
  }
  // The source has given up its reference by now, which leaves the target as the only holder.
  EXPECT_EQ(ReferenceCount(target.InformationText.handle()), 1);
  EXPECT_EQ(target.InformationText.str(), "Line 3 weigh bridge");
}

}  // namespace

}  // namespace firmcaster
