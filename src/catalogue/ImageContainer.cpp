#include "catalogue/ImageContainer.h"

namespace firmcaster {

uint32_t ReadBig32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint16_t ReadBig16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

RecordReader::RecordReader(const uint8_t* image, size_t length) : image_(image), length_(length) {
  if (image == nullptr || length < kContainerHeaderSize) {
    error_ = "too short for the container header";
    return;
  }
  start_address_ = ReadBig32(image);
  data_total_ = ReadBig32(image + 4);
}

bool RecordReader::Next(ImageRecord* record) {
  // Also protects the subtraction below: offset_ starts at 8, so with a shorter input length_ -
  // offset_ would wrap, but the constructor has then already set error_.
  if (at_end_ || !error_.empty()) return false;
  if (length_ - offset_ < 4) {
    error_ = "end marker missing at offset " + std::to_string(offset_);
    return false;
  }
  const uint32_t address = ReadBig32(image_ + offset_);
  // Tested before the full record header is required, since the marker is 4 bytes long and may be
  // the last thing in the file. A record can therefore not have the address 0xFFFFFFFF.
  if (address == kContainerEndMarker) {
    offset_ += 4;
    at_end_ = true;
    return false;
  }
  if (length_ - offset_ < kRecordHeaderSize) {
    error_ = "record header cut short at offset " + std::to_string(offset_);
    return false;
  }
  const uint16_t count = ReadBig16(image_ + offset_ + 4);
  if (count == 0 || count > kMaxRecordLength) {
    error_ = "record length " + std::to_string(count) + " at offset " + std::to_string(offset_) +
             " is outside 1 to 8192";
    return false;
  }
  // Subtracting cannot wrap here, because the check above has shown that at least the 6 header
  // bytes remain.
  if (length_ - offset_ - kRecordHeaderSize < count) {
    error_ = "record at offset " + std::to_string(offset_) + " runs past the end of the file";
    return false;
  }
  record->address = address;
  record->length = count;
  record->data = image_ + offset_ + kRecordHeaderSize;
  offset_ += kRecordHeaderSize + count;
  return true;
}

bool ValidateContainer(const uint8_t* image, size_t length, ContainerSummary* summary,
                       std::string* error) {
  RecordReader reader(image, length);
  ContainerSummary s;
  s.startAddress = reader.StartAddress();
  s.dataTotal = reader.DataTotal();
  // Summed in 64 bits, so a sum beyond 32 bits cannot wrap round to match the header's total.
  uint64_t total = 0;
  ImageRecord record;
  while (reader.Next(&record)) {
    if (s.recordCount == 0) s.firstAddress = record.address;
    s.lastAddress = record.address + record.length - 1;
    if (record.length > s.largestRecord) s.largestRecord = record.length;
    ++s.recordCount;
    total += record.length;
  }
  std::string problem;
  if (!reader.AtEnd()) {
    problem = reader.Error();
  } else if (reader.Offset() != length) {
    problem = std::to_string(length - reader.Offset()) + " bytes after the end marker";
  } else if (total != s.dataTotal) {
    problem = "data total " + std::to_string(s.dataTotal) + " differs from the " +
              std::to_string(total) + " data bytes of the records";
  }
  if (!problem.empty()) {
    if (error != nullptr) *error = problem;
    return false;
  }
  // The caller's summary is written on success alone; after a failure it keeps its old contents.
  if (summary != nullptr) *summary = s;
  return true;
}

}  // namespace firmcaster
