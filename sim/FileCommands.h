// What a unit's software answers about its files: the file commands (function 0x45,
// group 0x10: OpenFile, ReadFile, CreateFile, SetFileProperties, CloseFile,
// GetFileAttributes, GetDebugLogs) and the file data frames (function 'G', or 'H' with a
// byte whose low nibble is 4): read-ahead requests answered with a data reply, and written
// blocks answered with a cumulative acknowledgement or a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Faults.h"
#include "FileSystem.h"
#include "Framing.h"

namespace sim {

struct UnitConfig;

class FileCommands {
 public:
  using Reply = std::vector<uint8_t>;

  explicit FileCommands(const UnitConfig& config);

  // The length of a file request from its first bytes; kNotOurs when the bytes do not
  // start one (other commands, or commands the software version does not have).
  LengthHint RequestLength(const uint8_t* bytes, size_t available) const;
  // Whether the packet is a file request this software takes.
  bool Takes(const std::vector<uint8_t>& packet) const;
  // Acts on a file request; the reply packet (no CRC), or nothing.
  std::optional<Reply> Handle(const std::vector<uint8_t>& packet, FaultSet& faults);

  // The unit restarted: nothing is open any more.
  void CloseAll();
  // Whether this file is open now (for reading or writing).
  bool IsOpen(uint8_t drive, uint16_t number) const {
    return open_ != Open::kNone && openDrive_ == drive && openNumber_ == number;
  }

  FileSystem& Files() { return files_; }
  const FileSystem& Files() const { return files_; }

 private:
  std::optional<Reply> OpenFile(const std::vector<uint8_t>& request);
  std::optional<Reply> ReadFile(const std::vector<uint8_t>& request, FaultSet& faults);
  std::optional<Reply> CreateFile(const std::vector<uint8_t>& request);
  std::optional<Reply> SetFileProperties(const std::vector<uint8_t>& request);
  std::optional<Reply> CloseFile(const std::vector<uint8_t>& request);
  std::optional<Reply> GetFileAttributes(const std::vector<uint8_t>& request);
  std::optional<Reply> GetDebugLogs(const std::vector<uint8_t>& request);
  std::optional<Reply> ReadAhead(const std::vector<uint8_t>& request, FaultSet& faults);
  std::optional<Reply> WriteBlock(const std::vector<uint8_t>& request, size_t at, FaultSet& faults);
  // The data at the offset (at most `wanted` bytes, 128 at most), or the flash-drive
  // failure count 0xFF with no data.
  void PutData(Reply& r, uint8_t drive, uint16_t number, uint32_t offset, uint8_t wanted,
               int command, FaultSet& faults);

  int16_t softwareVersion_;
  bool longReadReplies_;
  std::vector<uint16_t> debugLogs_;
  FileSystem files_;

  // The file open now.
  enum class Open { kNone, kReading, kWriting };
  Open open_ = Open::kNone;
  uint8_t openDrive_ = 0;
  uint16_t openNumber_ = 0;
  // Writing: where the next block must start, and the start of the last block taken in
  // order (what a cumulative acknowledgement reports).
  uint32_t nextOffset_ = 0;
  uint32_t lastAckOffset_ = 0;
  uint8_t lastAckLength_ = 0;
};

}  // namespace sim
