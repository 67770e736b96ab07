// The description of a simulated bus: the unit on the port and the remote units on that
// unit's own bus. A bus is built in code or read from a bus file (format in README.md).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Faults.h"
#include "FileSystem.h"
#include "StringsEeprom.h"

namespace sim {

// A test jig's card: its software relays packets to a unit on its own ports (its proxy).
constexpr uint16_t kTestJigCard = 652;

enum class UnitMode {
  kSoftware,    // the unit's main software runs
  kBootLoader,  // the boot loader runs (address 1)
  kBlank,       // a blank LPC chip: only the serial programming handshake at 115200
  kProgrammer,  // the flash programmer runs in RAM (address 1), as after its download
  kBricked,     // its boot loader was erased and not written again: it answers nothing
                // (never given in a bus file; a unit comes to it at a start)
};

enum class LengthHeaderMode {
  kNever,   // replies carry no length header
  kAlways,  // every reply starts with 0xF1 and its length
  kMirror,  // replies carry one when the request did
};

struct UnitConfig {
  std::string name;
  UnitMode mode = UnitMode::kSoftware;

  // Identity.
  uint16_t cardNumber = 0;
  uint16_t circuitCode = 0;
  uint8_t variantLetter = 0;  // 0 = none, 1 = 'A', ...
  uint8_t variantNumber = 0;
  uint16_t productNumber = 0;
  int16_t softwareVersion = 600;  // hundredths: 611 is 6.11
  uint8_t softwareRelease = 0;
  uint8_t softwareVariant = 0;  // suffix character; 0 = none (sent as 0xFF)
  uint8_t buildIncrement = 0;
  std::array<uint8_t, 6> buildTime{};  // year - 2000, month, day, hour, minute, second
  uint32_t serialNumber = 0;
  uint8_t modbusAddress = 1;
  uint8_t unitId = 0;  // 0 = the Modbus address
  uint8_t idAfterRestart = 0;  // the unit ID from its first restart on; 0 = it keeps its ID
  // A remote unit that may have the ID of another remote unit (a configuration fault): both
  // hear every request to it and both answer.
  bool sharedId = false;
  uint32_t serialAfterRestart = 0;  // the serial number it reports from then on; 0 = the same
  uint8_t proxyPort = 1;       // a unit behind a test jig's proxy: the jig's port it is on
  uint8_t unitFlags = 0;
  std::string informationText;
  uint16_t maskFt = 0;
  uint16_t maskRt = 0;
  uint16_t maskNew = 0;
  uint8_t bootLoaderVersion = 1;
  uint8_t bootLoaderRelease = 23;
  uint8_t bootFlags = 0x02;  // bit 0: no software present; bit 1: flash checksum enabled
  uint8_t mcuType = 0;       // 0 = from the card number
  uint16_t bufferSize = 1024;
  uint32_t checksum = 0;
  uint16_t checkWord = 0;
  std::vector<uint32_t> rates;  // line speeds the unit accepts; empty = all it can run

  // Line and behaviour.
  uint32_t rate = 19200;  // speed the software listens at after a start
  bool evenParity = false;
  uint32_t bootRate = 0;       // speed of the boot loader; 0 = the speed the software ran at
  uint32_t restartMs = 500;    // off the line after Reset and ResetSystem
  uint32_t bootDelayMs = 100;  // off the line between GotoBootLoader and the boot loader
  uint32_t readyAfterMs = 0;   // IsUnitReady says 0 until this long after the software started
  uint8_t vcom = 0;            // answer to IsVComPort
  uint8_t advancedExtra = 4;   // optional bytes at the end of ReadAdvancedInfo (0 to 7)
  uint8_t extendedExtra = 0;   // further bytes at the end of ReadExtendedInfo
  LengthHeaderMode lengthHeader = LengthHeaderMode::kNever;
  std::vector<FaultRule> faults;

  // The unit's file system (FileSystem.h): its files, the debug logs GetDebugLogs lists (a
  // listed log need not exist), and whether read-ahead replies take the long 'H' form.
  std::vector<FileSpec> files;
  std::vector<uint16_t> debugLogs;
  bool longReadReplies = false;

  // The EEPROM that holds the language strings file (StringsEeprom.h): its kind and its
  // first bytes (the rest is erased, 0xFF).
  EepromKind eeprom = EepromKind::kLarge;
  std::vector<uint8_t> stringsFile;

  // The boot loader download and the flash programmer (Programmer.h, Flash.h).
  uint16_t programmerBufferSize = 0;  // its GetBufferSize answer; 0 = bufferSize
  uint8_t programmerMajor = 1;        // GetProgrammerVersion
  uint8_t programmerMinor = 0;
  // The software the unit reports once a software write completed in it: the catalogue's
  // release unless the bus file names another.
  int16_t givenSoftwareVersion = 611;
  uint8_t givenSoftwareRelease = 4;
  uint8_t givenSoftwareVariant = 0;
  // False: the written software does not take; the unit goes on reporting `softwareVersion`.
  bool softwareTakes = true;
  // The boot loader release the unit reports once a boot loader was written into it.
  uint8_t givenBootLoaderRelease = 23;
  // The manufacturing-fields record in MCU flash: main and secondary copy (40 bytes each,
  // or empty for erased flash).
  std::vector<uint8_t> manufacturingMain;
  std::vector<uint8_t> manufacturingSecondary;
  bool manufacturingSecondaryGiven = false;  // else the secondary copy is the main one
  // The backup fields in the boot sector: the first bytes of the backup area (the rest is
  // erased); empty for an erased area.
  std::vector<uint8_t> backupFields;
  // Result codes the manufacturing-field operations answer instead of their own (-1: none).
  int preserveResult = -1;
  int checkResult = -1;
  int updateResult = -1;
  uint32_t powerOffMs = 2000;  // fault powercut: time without power
  uint32_t ctsOffMs = 100;     // fault ctsdrop: time the unit holds CTS off

  // The address the unit answers at in its software (the unit ID).
  uint8_t Id() const { return unitId != 0 ? unitId : modbusAddress; }

  bool operator==(const UnitConfig&) const = default;
};

struct Bus {
  UnitConfig unit;                  // the unit on the port
  std::vector<UnitConfig> remotes;  // the units on its own bus
  // The unit behind the proxy of a test jig on the port (at most one), on one of the jig's
  // own ports.
  std::vector<UnitConfig> proxied;
  uint32_t seed = 1;                // for rate-driven faults and junk bytes
};

// The MCU a card carries (0 when the card does not say, as for card 647 circuit 5).
uint8_t McuForCard(uint16_t card, uint16_t circuit);
// The line speeds a unit with this MCU can run at.
std::vector<uint32_t> DefaultRates(uint8_t mcuType);

// Fills what was left to defaults (MCU type, rates) and checks that the bus makes sense:
// one ID per unit, a card for every unit that is not blank, sizes that fit their fields.
bool FinishBus(Bus& bus, std::string& error);

// Reads a bus file's text; `source` names it in error messages ("file:line: ...").
bool ParseBus(const std::string& text, const std::string& source, Bus& bus, std::string& error);
bool LoadBus(const std::string& path, Bus& bus, std::string& error);

// A decimal or 0x hex number of at most `max`, with nothing after it.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value);
// The value of a hex digit, or -1.
int HexDigitValue(char c);
// Reads a double-quoted text with the escapes \t \n \r \\ \" \xNN: `at` is just after the
// opening quote and ends just after the closing quote.
bool UnescapeQuoted(const std::string& text, size_t& at, std::string& out, std::string& error);

}  // namespace sim
