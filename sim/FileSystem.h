// A unit's own file system as the virtual unit keeps it: files named by a drive number and
// a 16-bit file number, each with its data and a properties text, and the four checksums the
// unit computes over a file. Also the bus-file forms that fill it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct UnitConfig;

// Drive and numbers of the logs a unit keeps.
constexpr uint8_t kLogDrive = 1;
constexpr uint16_t kConfigurationLogFile = 0x0131;  // 305
constexpr uint16_t kCrashLogFile = 0x010F;          // 271

// The longest file the simulator keeps (a write beyond it is refused).
constexpr size_t kMaxSimFileSize = 16u << 20;
// The longest properties text a file carries.
constexpr size_t kMaxPropertiesSize = 255;

struct SimFile {
  std::vector<uint8_t> data;
  std::vector<uint8_t> properties;

  bool operator==(const SimFile&) const = default;
};

// A file as a bus file (or a test) puts it into a unit.
struct FileSpec {
  uint8_t drive = kLogDrive;
  uint16_t number = 0;
  SimFile file;

  bool operator==(const FileSpec&) const = default;
};

struct FileChecksums {
  uint32_t c1 = 0;
  uint32_t c2 = 0;
  uint32_t c3 = 0;
  uint32_t c4 = 0;
  bool operator==(const FileChecksums&) const = default;
};

// The unit's four checksums over a file: the bytes as 32-bit little-endian words, padded
// with zeros to a multiple of 256 bytes; by word index modulo 4 the words are added into
// the first and fourth sums or mixed (rotate right by one, exclusive or) into the second
// and third.
FileChecksums ComputeFileChecksums(const std::vector<uint8_t>& data);

class FileSystem {
 public:
  void Load(const std::vector<FileSpec>& files);
  SimFile* Find(uint8_t drive, uint16_t number);
  const SimFile* Find(uint8_t drive, uint16_t number) const;
  // A new empty file in place of any file of that name.
  SimFile& Create(uint8_t drive, uint16_t number);
  size_t Count() const { return files_.size(); }
  void Remove(uint8_t drive, uint16_t number) { files_.erase({drive, number}); }
  // Every file, ordered by drive and number.
  const std::map<std::pair<uint8_t, uint16_t>, SimFile>& All() const { return files_; }
  // Removes every file of a drive (the flash programmer's EraseFMS).
  void EraseDrive(uint8_t drive) {
    std::erase_if(files_, [drive](const auto& entry) { return entry.first.first == drive; });
  }

 private:
  std::map<std::pair<uint8_t, uint16_t>, SimFile> files_;
};

// Reads the content form of the bus file: pieces separated by blanks, each one of
//   "text"           the bytes of the text (escapes \t \n \r \\ \" \xNN)
//   zeros N          N zero bytes
//   hex DIGITS       the bytes the hex digits spell (an even number of digits)
//   pattern N        N bytes, byte i being i modulo 251
//   repeat N "text"  the text N times
// An empty text is an empty file.
bool ParseFileContent(const std::string& text, std::vector<uint8_t>& data, std::string& error);

// The bus-file keys of a unit's files: file, config_log, crash_log, debug_log and
// read_replies. False when the key is not one of them; otherwise true with `error` set when
// the value is bad.
bool SetFileKey(UnitConfig& unit, const std::string& key, const std::string& value,
                std::string& error);
// Keys that may appear more than once in a section.
bool RepeatableFileKey(const std::string& key);

}  // namespace sim
