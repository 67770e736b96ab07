// The update files a unit applies itself when it starts: the files the program places in
// its file system (boot loader, software, manufacturing record, packed resource file, flash
// programmer), their trailers and the formats inside them, read here on the unit's side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The update files, in the order the unit applies them.
constexpr uint8_t kUpdateDrive = 1;
constexpr uint16_t kBootLoaderUpdateFile = 258;     // container + 32-bit checksum trailer
constexpr uint16_t kSoftwareUpdateFile = 259;       // container + 32-bit checksum trailer
constexpr uint16_t kManufacturingUpdateFile = 257;  // the 40-byte record, no trailer
constexpr uint16_t kResourceUpdateFile = 260;       // the plain packed resource file
constexpr uint8_t kProgrammerUpdateDrive = 193;
constexpr uint16_t kProgrammerUpdateFile = 0;  // programmer container + CRC-16 trailer
// Where the unit keeps its packed resource file: complemented, as file 0 of drive 177.
constexpr uint8_t kResourceDrive = 177;
constexpr uint16_t kResourceFile = 0;

// One record of an image container: its target address and bytes.
struct ImageRecord {
  uint32_t address = 0;
  std::vector<uint8_t> data;
};

// The image container: start (32), data total (32), records (address (32), length (16, 1 to
// 8192), data), the end marker 0xFFFFFFFF with nothing after it; the data total is the sum
// of the record lengths. False with the reason when the bytes are not one.
bool ParseImageContainer(const uint8_t* bytes, size_t size, uint32_t& start,
                         std::vector<ImageRecord>& records, std::string& why);

// The two trailers. Checksum: Fletcher-32 of the bytes before it, most significant byte
// first. CRC-16: CRC-16/MODBUS of the bytes before it, low byte first. Each gives the length
// of what the trailer covers, or false with the reason.
bool CheckChecksumTrailer(const std::vector<uint8_t>& file, size_t& covered, std::string& why);
bool CheckCrcTrailer(const std::vector<uint8_t>& file, size_t& covered, std::string& why);

// The packed resource file: per file its number (16), size n (32), the n bytes and their
// CRC-16/MODBUS low byte first; then two zero bytes (left out only when the file ends right
// after the last record). False with the reason when a record is cut short or its CRC is
// wrong.
struct PackedFile {
  uint16_t number = 0;
  uint32_t size = 0;
};
bool ParsePackedResources(const std::vector<uint8_t>& file, std::vector<PackedFile>& files,
                          std::string& why);

// What became of one update file at a start.
struct UpdateFileOutcome {
  uint8_t drive = 0;
  uint16_t number = 0;
  bool applied = false;  // false: refused, nothing of it was used
  std::string note;      // what was done, or why it was refused

  bool operator==(const UpdateFileOutcome&) const = default;
};

}  // namespace sim
