// The image container shared by flash programmers, boot loader images and software images:
// a header of start address and data total, records of {target address, length n, n data
// bytes}, and the end marker 0xFFFFFFFF in the place of a record address. All values are
// big-endian. Records are read strictly in stored order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace firmcaster {

constexpr uint32_t kContainerEndMarker = 0xFFFFFFFF;
constexpr uint32_t kMaxRecordLength = 8192;
constexpr size_t kContainerHeaderSize = 8;
constexpr size_t kRecordHeaderSize = 6;

struct ImageRecord {
  uint32_t address = 0;
  uint16_t length = 0;
  const uint8_t* data = nullptr;
};

// Walks the records of a container. It stops at the end marker and at anything that
// would read outside the bytes it was given; Valid() tells the two apart.
class RecordReader {
 public:
  RecordReader(const uint8_t* image, size_t length);
  uint32_t StartAddress() const { return start_address_; }
  uint32_t DataTotal() const { return data_total_; }
  // The next record; false at the end marker or at a damaged record.
  bool Next(ImageRecord* record);
  // True once the end marker has been read and everything before it was sound.
  bool AtEnd() const { return at_end_; }
  // What was wrong, empty while nothing was.
  const std::string& Error() const { return error_; }
  // Offset just past the end marker once AtEnd().
  size_t Offset() const { return offset_; }

 private:
  const uint8_t* image_;
  size_t length_;
  size_t offset_ = kContainerHeaderSize;
  uint32_t start_address_ = 0;
  uint32_t data_total_ = 0;
  bool at_end_ = false;
  std::string error_;
};

struct ContainerSummary {
  uint32_t startAddress = 0;
  uint32_t dataTotal = 0;
  uint32_t recordCount = 0;
  uint32_t largestRecord = 0;
  uint32_t firstAddress = 0;  // address of the first record
  uint32_t lastAddress = 0;   // last byte of the last record (address + length - 1)
};

// Checks a whole container: header present, every record's length 1 to 8192 and inside
// the bytes, the end marker present and nothing after it, and the data total equal to the
// sum of the record lengths. On failure `error` says what is wrong and where.
bool ValidateContainer(const uint8_t* image, size_t length, ContainerSummary* summary,
                       std::string* error);

uint32_t ReadBig32(const uint8_t* p);
uint16_t ReadBig16(const uint8_t* p);

}  // namespace firmcaster
