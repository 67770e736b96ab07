// The image container reader (catalogue/ImageContainer): the record walk and the whole-file
// check, held against the virtual unit's own reader of the same format (written apart from
// the program's): both must take and refuse the same files and see the same records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/UpdateFiles.h"
#include "catalogue/ImageContainer.h"

using namespace firmcaster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied, so that a read past the end is a finding even inside a larger input buffer.
  const std::vector<uint8_t> image(data, data + size);
  RecordReader reader(image.data(), image.size());
  std::vector<ImageRecord> records;
  ImageRecord record;
  while (reader.Next(&record)) {
    if (record.length == 0 || record.length > kMaxRecordLength ||
        record.data < image.data() || record.data + record.length > image.data() + image.size()) {
      __builtin_trap();
    }
    records.push_back(record);
  }
  if (reader.AtEnd() != reader.Error().empty()) __builtin_trap();

  ContainerSummary summary;
  std::string error;
  const bool valid = ValidateContainer(image.data(), image.size(), &summary, &error);
  if (valid && summary.recordCount != records.size()) __builtin_trap();
  if (!valid && error.empty()) __builtin_trap();

  uint32_t start = 0;
  std::vector<sim::ImageRecord> simRecords;
  std::string why;
  const bool simValid = sim::ParseImageContainer(image.data(), image.size(), start, simRecords, why);
  // The unit refuses a container without records, which the program's check lets pass.
  if (simValid != (valid && !records.empty())) __builtin_trap();
  if (simValid) {
    if (start != summary.startAddress || simRecords.size() != records.size()) __builtin_trap();
    for (size_t i = 0; i < records.size(); ++i) {
      const sim::ImageRecord& s = simRecords[i];
      if (s.address != records[i].address || s.data.size() != records[i].length ||
          !std::equal(s.data.begin(), s.data.end(), records[i].data)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
