// The record that describes one unit (how to address it, which program it runs and what it
// has reported about itself), the unit software modes, the card and MCU tables, the flag
// bits, and the text forms of versions, build times and unit labels.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"
#include "record/McuFamily.h"

namespace firmcaster {

// Unit software modes (Unit::Mode).
constexpr uint8_t modeUnknown = 0;             // to be identified again (after a reset)
constexpr uint8_t modeTolvenorSoftware = 1;    // the main software is running
constexpr uint8_t modeTolvenorBootLoader = 2;  // the boot loader is running
constexpr uint8_t modeFlashProgrammer = 3;     // the RAM flash programmer is running
constexpr uint8_t modeLpcIsp = 4;              // a chip without boot loader in its ISP mode

// Unit classes (Unit::UnitClass); 0 = never read with ReadUnitInfo.
constexpr uint8_t kClassDisplay = 1;
constexpr uint8_t kClassTransmitter = 2;
constexpr uint8_t kClassRemoteIo = 3;
constexpr uint8_t kClassTestJig = 4;

// Boot loader flags (Unit::BootFlags), reported by ReadBootLoaderRelease.
constexpr uint8_t kBootFlagNoSoftware = 0x01;        // no main software in the unit
constexpr uint8_t kBootFlagChecksumEnabled = 0x02;   // flash checksum enabled
constexpr uint8_t kBootFlagChecksumFailed = 0x04;    // flash checksum has failed
constexpr uint8_t kBootFlagRamTestFailed = 0x08;     // RAM test has failed
constexpr uint8_t kBootFlagJtagUnlocked = 0x40;      // JTAG interface unlocked
constexpr uint8_t kBootFlagPreProduction = 0x80;     // pre-production boot loader

// Unit flags (Unit::UnitFlags), reported by ReadAdvancedInfo.
constexpr uint8_t kUnitFlagUpdateFiles = 0x01;  // the unit accepts update files
constexpr uint8_t kUnitFlagJtagActive = 0x40;   // JTAG interface active
constexpr uint8_t kUnitFlagCardTester = 0x80;   // card tester software is running

// The receive buffer size every unit has until GetBufferSize reports another.
constexpr int32_t kDefaultBufferSize = 128;

struct Unit {
  // --- identity (copied by CopyIdentity, except BootLoaderVersionByte) ---
  uint8_t Mode = modeUnknown;
  uint8_t Address = 0;            // packet address of the unit's RPCs
  uint8_t ModbusAddress = 0;      // 0 = not reported
  uint16_t CardNumber = 0;
  uint16_t CircuitCode = 0;       // for cards 647 and 648 it also selects the MCU
  uint8_t CardVariantLetter = 0;  // 0 = none, 1 = 'A', 2 = 'B' ...
  uint8_t CardVariantNumber = 0;
  uint16_t ProductNumber = 0;     // 0 = none
  int16_t SoftwareVersion = 0;    // hundredths: 600 is 6.00
  uint8_t SoftwareRelease = 0;
  uint8_t BuildIncrement = 0;
  char SoftwareVariant = 0;       // version suffix; 0 = none
  uint32_t SerialNumber = 0;
  uint8_t UnitFlags = 0;
  uint8_t BuildTime[6] = {};      // year - 2000, month, day, hour, minute, second
  String InformationText;
  uint8_t BootLoaderVersionByte = 0;  // high nibble MCU type, low nibble boot loader version
  uint8_t BootLoaderVersion = 0;
  uint8_t BootLoaderRelease = 0;
  uint8_t BootFlags = 0;
  uint32_t Checksum = 0;
  uint16_t CheckWord = 0;
  uint8_t McuType = 0;
  uint8_t UnitClass = 0;
  // --- the rest ---
  uint8_t ProgrammerVersionMajor = 0;
  uint8_t ProgrammerVersionMinor = 0;
  int32_t BufferSize = kDefaultBufferSize;
  // How the unit's flash is written, set with its boot loader image for an update.
  uint16_t FlashBlockSize = 0;
  bool PreserveBackupFields = false;
  uint16_t MaskFt = 0;
  uint16_t MaskRt = 0;
  uint16_t MaskNew = 0;
};

// Long name of a card ("TA5 Transmitter"); "Unsupported Card Number" for a card missing
// from the table.
String CardLongName(uint16_t cardNumber);
// Short name of a card ("TA5"); "Card" and the number for a card missing from the table.
String CardShortName(uint16_t cardNumber);
// Name of a microcontroller; empty for codes missing from the MCU table (McuFamily.h).
String McuName(uint8_t mcuType);
// Sets McuType and UnitClass from CardNumber (and CircuitCode for cards 647 and 648). A card
// the program cannot handle is fatal: "Unsupported Card Number: " and the number.
void DeriveMcuAndClass(Unit& unit);

// "6.12r03b": version / 100, ".", two digits, "r", two-digit release, and the variant when
// it is a printable character (33 to 126).
String VersionText(int16_t version, uint8_t release, char variant);
// The number in decimal with a leading "0" below 10.
String TwoDigits(int number);
// "2023-07-04 09:05:00".
String BuildTimeText(const Unit& unit);
// "05 PX1234 TA5 100234": Modbus address, product number, short card name, serial number.
String UnitLabel(const Unit& unit);
// "c648r6B2": card, circuit code, and for a unit running its software the variant letter
// ("-" when none) and number.
String CardVariantText(const Unit& unit);

// Copies the identity fields (Mode to UnitClass, but not BootLoaderVersionByte); the target
// gets its own reference to the information text. Everything else in the target stays.
void CopyIdentity(const Unit& source, Unit& target);

}  // namespace firmcaster
