#include "catalogue/FlashCheckValues.h"

#include "catalogue/FileChecks.h"
#include "wire/Crc16.h"

namespace firmcaster {

FlashCheckValues FlashChecksum(const uint8_t* flash, size_t size) {
  FlashCheckValues values;
  values.checksum = Fletcher32(flash, size);
  values.checkWord = Crc16(flash, size);
  return values;
}

}  // namespace firmcaster
