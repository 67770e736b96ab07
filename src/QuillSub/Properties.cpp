#include "QuillSub/Properties.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "QuillSub/QuillSub.h"

namespace firmcaster {

namespace {

// Type codes of the entries.
enum PropertyType : int {
  // The codes are stored in the upper four bits of an entry's second byte, so a value must fit in
  // 0 to 15 and cannot change without making existing lists unreadable.
  kPresent = 1,
  kByte = 2,
  kUnsigned8 = 3,
  kUnsigned16 = 4,
  kUnsigned32 = 5,
  kSigned8 = 6,
  kSigned16 = 7,
  kSigned32 = 8,
  kReal32 = 9,
  kReal64 = 10,
  kNoInteger = 11,
  kShortText = 12,
  kShortBytes = 13,
  kLongText = 14,
  kLongBytes = 15,
};

// Short entries have a 4-bit length, at most 15. Long ones add a byte for 12 bits, at most 4095:
// the bytes E1 2C mean type 14 and length 0x12C, or 300.
bool HasLongLength(int type) { return type == kLongText || type == kLongBytes; }

// Where the walk stopped: at the wanted entry (found), or where a new entry belongs.
struct Place {
  bool found = false;
  int position = 0;
  int type = 0;
  int header = 0;        // 2 or 3 bytes
  int data_length = 0;   // as the header says
  int entry_length = 0;  // header and data, cut to the end of the text
};

// Stops at the first number not below the wanted one. With entries 3 and 9, looking for 5 gives
// the position of 9 and found stays false, so inserting there keeps the order.
Place Find(const unsigned char* text, int length, int number) {
  Place place;
  int pos = 0;
  while (pos + 2 <= length) {
    const int entryNumber = text[pos];
    const int type = text[pos + 1] >> 4;
    int header = 2;
    int dataLength = text[pos + 1] & 0x0F;
    if (HasLongLength(type)) {
      // The third header byte is cut off, so the walk ends here instead of reading past the text.
      if (pos + 3 > length) break;
      dataLength = (dataLength << 8) | text[pos + 2];
      header = 3;
    }
    if (entryNumber >= number) {
      place.position = pos;
      if (entryNumber == number) {
        place.found = true;
        place.type = type;
        place.header = header;
        place.data_length = dataLength;
        const int available = length - pos;
        place.entry_length = header + dataLength < available ? header + dataLength : available;
      }
      return place;
    }
    pos += header + dataLength;
  }
  // Uses length and not pos, because a damaged entry can claim more data than there is and carry
  // pos beyond the end.
  place.position = length;  // the end of the text: a new entry is appended
  return place;
}

const unsigned char* Bytes(const String& s) {
  return reinterpret_cast<const unsigned char*>(s.c_str());
}

// A source over bytes that are not zero-terminated; 0 past the end.
struct ByteRange {
  const unsigned char* next;
  const unsigned char* end;
};

// A zero byte inside the range looks the same to the reader as the end.
char RangeGet(TextSource* source) {
  auto* range = static_cast<ByteRange*>(source->context);
  return range->next < range->end ? static_cast<char>(*range->next++) : 0;
}

// The first byte is the most significant: 12 34 gives 0x1234. A count of 0 gives 0.
uint32_t BigEndian(const unsigned char* data, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | data[i];
  return value;
}

// Truncates toward zero; values beyond the 32-bit range saturate, NaN reads as 0.
int32_t ToInteger(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it, as it is
  // for values outside the integer's range.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

void SetUnsignedProperty(String& properties, int number, uint32_t value) {
  // The number is stored in one byte, so others are ignored without any change.
  if (number < 0 || number > 255) return;
  const Place place = Find(Bytes(properties), properties.length(), number);

  if (value == 0) {
    if (place.found) ReplaceRange(properties.raw(), place.position, place.entry_length, 0);
    return;
  }

  int type = kUnsigned32;
  int dataLength = 4;
  // Picks the narrowest width that holds the value. 300 needs two bytes, so property 7 becomes 07
  // 42 01 2C: the number, type 4 with length 2, then the value with its high byte first.
  if (value < 256) {
    type = kUnsigned8;
    dataLength = 1;
  } else if (value < 65536) {
    type = kUnsigned16;
    dataLength = 2;
  }
  unsigned char entry[6];
  entry[0] = static_cast<unsigned char>(number);
  entry[1] = static_cast<unsigned char>(type * 16 + dataLength);
  for (int i = 0; i < dataLength; ++i) {
    entry[2 + i] = static_cast<unsigned char>(value >> (8 * (dataLength - 1 - i)));
  }
  const int entryLength = 2 + dataLength;

  // The lengths are compared first so that memcmp stays inside the entry. Returning here also
  // keeps a shared block shared.
  if (place.found && place.entry_length == entryLength &&
      std::memcmp(Bytes(properties) + place.position, entry, entryLength) == 0) {
    return;  // the same type, length and value: leave the text as it is
  }
  const int start = place.position;
  ReplaceRange(properties.raw(), start, place.found ? place.entry_length : 0, entryLength);
  // The pointer is fetched only now, because ReplaceRange may have moved the data or switched to
  // another block. The bytes it made room for are unspecified, so the whole entry is written.
  std::memcpy(MakeStringWritable(properties.raw()) + start, entry, entryLength);
}

int32_t GetIntegerProperty(const String& properties, int number) {
  if (number < 0 || number > 255) return 0;
  const unsigned char* text = Bytes(properties);
  const int length = properties.length();
  const Place place = Find(text, length, number);
  if (!place.found) return 0;
  const unsigned char* data = text + place.position + place.header;
  // A damaged entry may claim more data than the text holds.
  int available = place.entry_length - place.header;
  if (available < 0) available = 0;
  // The number of data bytes really present; the cases below must use n and not the length the
  // header claims.
  const int n = place.data_length < available ? place.data_length : available;

  switch (place.type) {
    case kPresent:
      return 1;
    case kByte:
    case kUnsigned8:
    case kSigned8:
      return n >= 1 ? data[0] : 0;
    case kUnsigned16:
    case kUnsigned32:
    case kSigned16:
    case kSigned32:
      return static_cast<int32_t>(BigEndian(data, n));
    case kReal32: {
      if (n < 4) return 0;
      uint32_t bits = BigEndian(data, 4);
      float value;
      // Copies the bit pattern into the float; a cast would convert the number instead.
      std::memcpy(&value, &bits, sizeof value);
      return ToInteger(value);
    }
    case kReal64: {
      if (n < 8) return 0;
      // The first four bytes form the upper half of the 64-bit pattern.
      uint64_t bits = (uint64_t{BigEndian(data, 4)} << 32) | BigEndian(data + 4, 4);
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return ToInteger(value);
    }
    case kShortText:
    case kLongText: {
      // The range lives on the stack and source only points to it, so source must not be used
      // after this block.
      ByteRange range{data, data + n};
      TextSource source;
      source.get = RangeGet;
      source.context = &range;
      return static_cast<int32_t>(static_cast<uint32_t>(ReadHex(source, 4)));
    }
    case kShortBytes:
    case kLongBytes:
      // Raw bytes have no integer reading: a message is written and the caller gets 0, the same
      // result as for an absent property.
      WriteText(StampedConsoleSink(), "\r !!! GetLargeIntAA: Cannot read bytes as largeint");
      return 0;
    case kNoInteger:
    default:
      return 0;
  }
}

}  // namespace firmcaster
