#include "catalogue/FileChecks.h"

#include "wire/Crc16.h"

namespace firmcaster {

uint32_t Fletcher32(const uint8_t* data, size_t size) {
  uint32_t sum1 = 0xFFFF;
  uint32_t sum2 = 0xFFFF;
  size_t words = (size + 1) / 2;
  size_t at = 0;
  while (words > 0) {
    // 359 words keep both sums within 32 bits before they are folded.
    size_t run = words < 359 ? words : 359;
    words -= run;
    for (; run > 0; --run, at += 2) {
      const uint32_t high = data[at];
      const uint32_t low = at + 1 < size ? data[at + 1] : 0;
      sum1 += high << 8 | low;
      sum2 += sum1;
    }
    // Folding adds the carries back into the low 16 bits: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. A
    // non-zero sum never folds to 0.
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
  sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
  sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  return sum2 << 16 | sum1;
}

uint16_t FileCrc(const uint8_t* data, size_t size) {
  const uint16_t crc = Crc16(data, size);
  return static_cast<uint16_t>((crc & 0xFF) << 8 | crc >> 8);
}

}  // namespace firmcaster
