#include "record/UnitRecord.h"

#include "QuillSub/QuillSub.h"
#include "shell/FatalExit.h"

namespace firmcaster {

namespace {

// One row of the card table. Most cards name their MCU outright; two boards carry one of
// two MCUs and tell which by their circuit code (codes up to lowMaxCircuit take lowMcu,
// codes from highMinCircuit take highMcu, anything between leaves McuType alone).
struct CardEntry {
  uint16_t card;
  const char* longName;
  const char* shortName;
  // False rows still give their names, but DeriveMcuAndClass treats such a card as fatal.
  bool supported;
  // Read only when byCircuit is false; the rows chosen by circuit code hold 0 here.
  uint8_t mcu;
  uint8_t unitClass;
  bool byCircuit;
  // Both limits are inclusive. Card 647 has 4 and 6, so code 5 selects neither MCU; card 648 has 5
  // and 6, which leaves no gap.
  uint16_t lowMaxCircuit;
  uint8_t lowMcu;
  uint16_t highMinCircuit;
  uint8_t highMcu;
};

// FindCard scans from the top, so the order of rows doesn't matter, but of two rows with the same
// number only the first would be found.
constexpr CardEntry kCards[] = {
    {611, "DX90 Display", "DX90", true, kMcuH8S2145, kClassDisplay, false, 0, 0, 0, 0},
    {620, "TX3579 Transmitter", "TX3579", true, kMcuH8S2145, kClassTransmitter, false, 0, 0, 0, 0},
    {647, "DA1/PA1 Display", "DA1", true, 0, kClassDisplay, true, 4, kMcuLpc2478, 6, kMcuLpc4357},
    {648, "TA1 Transmitter", "TA1", true, 0, kClassTransmitter, true, 5, kMcuLpc1768, 6, kMcuLpc4078},
    {649, "RA1 Remote I/O Unit", "RA1", true, kMcuLpc1768, kClassRemoteIo, false, 0, 0, 0, 0},
    {652, "JA1 Test Jig", "JA1", true, kMcuLpc4357, kClassTestJig, false, 0, 0, 0, 0},
    {653, "DA2/PA2 Display", "DA2", true, kMcuLpc4337, kClassDisplay, false, 0, 0, 0, 0},
    {659, "TA3 Transmitter", "TA3", true, kMcuLpc4337, kClassTransmitter, false, 0, 0, 0, 0},
    {676, "S-CARD", "SCRD", false, 0, 0, false, 0, 0, 0, 0},
    {677, "DB400 Display", "DB400", true, kMcuStm32H743Bga, kClassDisplay, false, 0, 0, 0, 0},
    {678, "DB200 Display", "DB200", true, kMcuStm32H743Bga, kClassDisplay, false, 0, 0, 0, 0},
    {679, "V1", "V1", false, 0, 0, false, 0, 0, 0, 0},
    {680, "W1", "W1", false, 0, 0, false, 0, 0, 0, 0},
    {681, "Y1", "Y1", false, 0, 0, false, 0, 0, 0, 0},
    {682, "TA5 Transmitter", "TA5", true, kMcuStm32H743Qfp, kClassTransmitter, false, 0, 0, 0, 0},
    {683, "TA5_LOWER", "TA5_LOWER", false, 0, 0, false, 0, 0, 0, 0},
    {684, "TA5_UPPER", "TA5_UPPER", false, 0, 0, false, 0, 0, 0, 0},
    // The RA5 reports an MCU code the MCU table has no name for.
    {685, "RA5 Remote I/O Unit", "RA5", true, 15, kClassRemoteIo, false, 0, 0, 0, 0},
    {686, "RA5_LOWER", "RA5_LOWER", false, 0, 0, false, 0, 0, 0, 0},
    {687, "RA5_UPPER", "RA5_UPPER", false, 0, 0, false, 0, 0, 0, 0},
    {688, "CA5 Comms Unit", "CA5", false, 0, 0, false, 0, 0, 0, 0},
    {689, "CA5 CompactCom", "CA5_CC", false, 0, 0, false, 0, 0, 0, 0},
    {690, "DB400 CompactCom", "DB400_CC", false, 0, 0, false, 0, 0, 0, 0},
};

// The result points into the constant table and stays valid for the whole run. It is null for a
// number without a row, which callers must check before using it.
const CardEntry* FindCard(uint16_t cardNumber) {
  for (const CardEntry& entry : kCards) {
    if (entry.card == cardNumber) return &entry;
  }
  return nullptr;
}

// Two is a minimum width: 7 becomes "07", while a Modbus address of 247 keeps its three digits.
void WriteTwoDigits(TextSink sink, int number) { WriteInt(sink, number, 0x01, 0, 2); }

}  // namespace

String CardLongName(uint16_t cardNumber) {
  const CardEntry* entry = FindCard(cardNumber);
  return String::Constant(entry != nullptr ? entry->longName : "Unsupported Card Number");
}

String CardShortName(uint16_t cardNumber) {
  const CardEntry* entry = FindCard(cardNumber);
  if (entry != nullptr) return String::Constant(entry->shortName);
  String text("Card");
  WriteInt(StringSink(&text), cardNumber);
  return text;
}

String McuName(uint8_t mcuType) {
  if (!HasMcuFamily(mcuType)) return String();
  return String::Constant(McuFamilyName(mcuType));
}

void DeriveMcuAndClass(Unit& unit) {
  const CardEntry* entry = FindCard(unit.CardNumber);
  // The null test guards the read of supported. Everything below dereferences entry, so this
  // relies on FatalError not returning.
  if (entry == nullptr || !entry->supported) {
    String message("Unsupported Card Number: ");
    WriteInt(StringSink(&message), unit.CardNumber);
    FatalError(message);
  }
  if (entry->byCircuit) {
    // For card 647, code 4 gives the LPC2478 and code 6 the LPC4357. Code 5 passes both tests by,
    // so McuType keeps what the caller had in it.
    if (unit.CircuitCode <= entry->lowMaxCircuit) {
      unit.McuType = entry->lowMcu;
    } else if (unit.CircuitCode >= entry->highMinCircuit) {
      unit.McuType = entry->highMcu;
    }
  } else {
    unit.McuType = entry->mcu;
  }
  // Set for every supported card, even when the circuit code left McuType alone.
  unit.UnitClass = entry->unitClass;
}

String VersionText(int16_t version, uint8_t release, char variant) {
  String text;
  TextSink sink = StringSink(&text);
  // An int, so that negating -32768 gives 32768, which an int16_t can't hold.
  int value = version;
  if (value < 0) {
    WriteText(sink, "-");
    // The sign is written once and then dropped, since division would lose it for small values: -5
    // gives "-0.05", where -5 / 100 is plain 0.
    value = -value;
  }
  WriteInt(sink, value / 100);
  WriteText(sink, ".");
  WriteTwoDigits(sink, value % 100);
  WriteText(sink, "r");
  WriteTwoDigits(sink, release);
  // Makes the range test independent of whether char is signed; codes from 128 up are left out, as
  // are 0 and the space.
  unsigned char code = static_cast<unsigned char>(variant);
  if (code >= 33 && code <= 126) sink.Put(variant);
  return text;
}

String TwoDigits(int number) {
  String text;
  WriteTwoDigits(StringSink(&text), number);
  return text;
}

String BuildTimeText(const Unit& unit) {
  // Entry i follows field i; the empty last one lets the loop treat all six fields alike.
  static constexpr const char* kSeparators[] = {"-", "-", " ", ":", ":", ""};
  // The first byte counts years from 2000, so 23 completes "2023"; this form holds for 0 to 99.
  String text("20");
  TextSink sink = StringSink(&text);
  for (int i = 0; i < 6; ++i) {
    WriteTwoDigits(sink, unit.BuildTime[i]);
    WriteText(sink, kSeparators[i]);
  }
  return text;
}

String UnitLabel(const Unit& unit) {
  String text;
  TextSink sink = StringSink(&text);
  WriteTwoDigits(sink, unit.ModbusAddress);
  WriteText(sink, " PX");
  WriteInt(sink, unit.ProductNumber);
  WriteText(sink, " ");
  // A card missing from the table still gets a label, with "Card" and its number as the name.
  WriteString(sink, CardShortName(unit.CardNumber));
  WriteText(sink, " ");
  WriteInt(sink, unit.SerialNumber);
  return text;
}

String CardVariantText(const Unit& unit) {
  String text("c");
  TextSink sink = StringSink(&text);
  WriteInt(sink, unit.CardNumber);
  WriteText(sink, "r");
  WriteInt(sink, unit.CircuitCode);
  if (unit.Mode == modeTolvenorSoftware) {
    // Letter 1 plus 64 is 65, the code of 'A', and 2 gives 'B'. Zero needs its own case, as it
    // would come out as '@'.
    sink.Put(unit.CardVariantLetter == 0 ? '-' : static_cast<char>(unit.CardVariantLetter + 64));
    WriteInt(sink, unit.CardVariantNumber);
  }
  return text;
}

// The fields are listed by hand, so a new identity field in Unit must be added here too or the
// target keeps its old value.
void CopyIdentity(const Unit& source, Unit& target) {
  target.Mode = source.Mode;
  target.Address = source.Address;
  target.ModbusAddress = source.ModbusAddress;
  target.CardNumber = source.CardNumber;
  target.CircuitCode = source.CircuitCode;
  target.CardVariantLetter = source.CardVariantLetter;
  target.CardVariantNumber = source.CardVariantNumber;
  target.ProductNumber = source.ProductNumber;
  target.SoftwareVersion = source.SoftwareVersion;
  target.SoftwareRelease = source.SoftwareRelease;
  target.BuildIncrement = source.BuildIncrement;
  target.SoftwareVariant = source.SoftwareVariant;
  target.SerialNumber = source.SerialNumber;
  target.UnitFlags = source.UnitFlags;
  for (int i = 0; i < 6; ++i) target.BuildTime[i] = source.BuildTime[i];
  target.InformationText = source.InformationText;  // a reference of the target's own
  target.BootLoaderVersion = source.BootLoaderVersion;
  target.BootLoaderRelease = source.BootLoaderRelease;
  target.BootFlags = source.BootFlags;
  target.Checksum = source.Checksum;
  target.CheckWord = source.CheckWord;
  // Copied instead of derived again, so an MCU type that the card table can't determine is carried
  // over, and an unsupported card isn't fatal here.
  target.McuType = source.McuType;
  target.UnitClass = source.UnitClass;
}

}  // namespace firmcaster
