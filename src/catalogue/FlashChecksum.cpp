#include "catalogue/FlashChecksum.h"

#include <cstring>

#include "catalogue/ImageContainer.h"

namespace firmcaster {

bool ImageFlashSpan(const uint8_t* image, size_t length, uint32_t* firstAddress,
                    std::vector<uint8_t>* span) {
  ContainerSummary summary;
  if (!ValidateContainer(image, length, &summary, nullptr) || summary.recordCount == 0) {
    return false;
  }
  // First pass: the lowest and the highest address written.
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  RecordReader reader(image, length);
  ImageRecord record;
  while (reader.Next(&record)) {
    // Added in 64 bits, so a record ending at the top of the 32-bit address space does not wrap to
    // a low end.
    const uint64_t end = uint64_t{record.address} + record.length;
    if (record.address < low) low = record.address;
    if (end > high) high = end;
  }
  // Must come before the allocation: two tiny records far apart could otherwise demand almost 4
  // GiB.
  if (high - low > kMaxFlashSpan) return false;
  span->assign(static_cast<size_t>(high - low), 0xFF);
  RecordReader writer(image, length);
  while (writer.Next(&record)) {
    std::memcpy(span->data() + (record.address - low), record.data, record.length);
  }
  *firstAddress = static_cast<uint32_t>(low);
  return true;
}

bool ImageFlashChecksum(const uint8_t* image, size_t length, FlashCheckValues* values) {
  uint32_t first = 0;
  std::vector<uint8_t> span;
  if (!ImageFlashSpan(image, length, &first, &span)) return false;
  *values = FlashChecksum(span.data(), span.size());
  return true;
}

}  // namespace firmcaster
