// The EEPROM that holds a unit's language strings file, as its flash programmer reads and
// writes it: GetStringFileAttributes (the EEPROM's state and the file's 12-byte header),
// WriteStringsBlock and VerifyStringsBlock (function 0x45, group 0x10). Also the bus-file
// keys that describe it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Faults.h"

namespace sim {

struct UnitConfig;

enum class EepromKind {
  kSmall,   // an 8 KiB EEPROM (state 0)
  kLarge,   // a working 128 KiB EEPROM (state 1)
  kFailed,  // a 128 KiB EEPROM that has failed (state 2)
};

constexpr size_t kSmallEepromSize = 8u << 10;
constexpr size_t kLargeEepromSize = 128u << 10;
size_t EepromSize(EepromKind kind);

// WriteStringsBlock status bytes (our choice; the program stops on anything but 0).
constexpr uint8_t kStringsWriteOk = 0x00;
constexpr uint8_t kStringsPastTheEnd = 0x01;   // the block does not fit in the EEPROM
constexpr uint8_t kStringsWriteFailed = 0xFF;  // the EEPROM has failed (or fault flashfail)

class StringsEeprom {
 public:
  using Reply = std::vector<uint8_t>;

  // The EEPROM of the kind configured, holding the configured strings file and erased
  // (0xFF) after it.
  explicit StringsEeprom(const UnitConfig& config);

  // The three requests; `request` is the whole packet (address to last data byte, no CRC)
  // of the length the command table gives.
  Reply GetStringFileAttributes(const std::vector<uint8_t>& request) const;
  Reply WriteStringsBlock(const std::vector<uint8_t>& request, FaultSet& faults);
  // A fault flip inverts one byte of the reply.
  Reply VerifyStringsBlock(const std::vector<uint8_t>& request, FaultSet& faults) const;

  uint8_t State() const;
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  EepromKind kind_;
  std::vector<uint8_t> bytes_;
};

// The bus-file keys of the EEPROM: eeprom (8k, 128k or failed) and strings_file (CONTENT).
// False when the key is not one of them; otherwise true with `error` set when the value is
// bad.
bool SetEepromKey(UnitConfig& unit, const std::string& key, const std::string& value,
                  std::string& error);
// The strings file must fit in the EEPROM; false with the reason.
bool CheckEeprom(const UnitConfig& unit, std::string& error);

}  // namespace sim
