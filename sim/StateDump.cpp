/*
 * Renders a unit as text by walking its accessors once, from top to bottom. Short records are
 * written out in hex, while the flash image and stored files are reduced to a size and a CRC-32,
 * so a mismatch there shows that contents differ but not where. The helpers only format values;
 * the CRC routine is also visible outside, through the header.
 */
#include "StateDump.h"

#include <algorithm>
#include <cstdio>

#include "Unit.h"

namespace sim {

namespace {

// `digits` is a minimum width: 5 with 2 digits gives "0x05", and a wider value is not cut. Eight
// hex digits, the prefix and the terminator take 11 of the 16 bytes.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

const char* ModeName(UnitMode mode) {
  switch (mode) {
    case UnitMode::kSoftware:
      return "software";
    case UnitMode::kBootLoader:
      return "boot";
    case UnitMode::kProgrammer:
      return "programmer";
    case UnitMode::kBlank:
      return "blank";
    case UnitMode::kBricked:
      return "bricked";
  }
  return "?";
}

// 6.11r04, with the variant character when there is one.
std::string VersionText(int16_t version, uint8_t release, uint8_t variant) {
  // Past this check the number is positive, so 611 splits cleanly into 6 and 11.
  if (version <= 0) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02dr%02u", version / 100, version % 100, release);
  std::string out = text;
  // Both 0 and 0xFF mean no variant; appending 0 would put a NUL byte into the text.
  if (variant != 0 && variant != 0xFF) out += static_cast<char>(variant);
  return out;
}

}  // namespace

// An empty input skips the loop and gives 0, without touching `data`.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFF;
}

std::string UnitStateText(const Unit& unit, size_t index) {
  const std::string head = "unit " + std::to_string(index) + " ";
  std::string text;
  auto line = [&](const std::string& item) { text += head + item + "\n"; };
  line("name " + unit.Config().name);
  line(std::string("mode ") + ModeName(unit.ModeAfterRestart()));
  line("software " +
       VersionText(unit.SoftwareVersion(), unit.SoftwareRelease(), unit.SoftwareVariant()));
  line(std::string("software_runs ") + (unit.HasSoftware() ? "yes" : "no"));
  line("serial " + std::to_string(unit.SerialNumber()));
  line("boot_release " + std::to_string(unit.BootLoaderRelease()));
  line("boot_flags " + Hex(unit.BootFlags(), 2));
  line("checksum " + Hex(unit.Checksum(), 8));
  line("check_word " + Hex(unit.CheckWord(), 4));
  const Flash& flash = unit.McuFlash();
  if (flash.Present()) {
    // The layout is dereferenced only in this branch, once the flash is known to be present.
    const McuLayout& layout = *flash.Layout();
    const std::vector<uint8_t> bytes = flash.Read(layout.flashBase, layout.flashSize);
    line("flash crc32 " + Hex(Crc32(bytes.data(), bytes.size()), 8) + " size " +
         std::to_string(bytes.size()));
    line("manufacturing main " + HexBytes(flash.MainRecord()));
    line("manufacturing secondary " + HexBytes(flash.SecondaryRecord()));
    if (flash.Layout()->backupLength != 0) line("backup " + HexBytes(flash.BackupArea()));
  } else {
    line("flash none");
  }
  const std::vector<uint8_t>& eeprom = unit.Eeprom().Bytes();
  // The cap keeps the end iterator in range should the EEPROM hold fewer than 12 bytes.
  line("eeprom header " +
       HexBytes(std::vector<uint8_t>(
           eeprom.begin(),
           eeprom.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(12, eeprom.size())))));
  // Lines follow the iteration order of `All()`, so equal dumps depend on that order being
  // repeatable.
  for (const auto& [name, file] : unit.Files().Files().All()) {
    line("file " + std::to_string(name.first) + ":" + std::to_string(name.second) + " size " +
         std::to_string(file.data.size()) + " crc32 " +
         Hex(Crc32(file.data.data(), file.data.size()), 8));
  }
  for (const UpdateFileOutcome& outcome : unit.UpdateFileOutcomes()) {
    line("update_file " + std::to_string(outcome.drive) + ":" + std::to_string(outcome.number) +
         (outcome.applied ? " applied" : " refused"));
  }
  return text;
}

}  // namespace sim
