#include "QuillSub/Properties.h"

#include <gtest/gtest.h>

#include <string>

#include "QuillSub/testing/QuillSubTesting.h"

namespace firmcaster {

namespace {

using quillsub_testing::OutputTest;

// Taking int lets callers write 0xFF in braces without a narrowing error. The text goes to String
// as a view with a length, so zero bytes inside it are kept.
String Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return String(std::string_view(text));
}

// The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes into kDigits;
// 0x9C gives "9C".
std::string Hex(const String& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < s.length(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i > 0) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class PropertiesTest : public OutputTest {};

TEST_F(PropertiesTest, SettingChoosesTheSmallestTypeAndZeroRemoves) {
  String p;
  SetUnsignedProperty(p, 1, 0x374B);
  EXPECT_EQ(Hex(p), "01 42 37 4B");
  // Comparing text alone would not notice a rewrite with equal bytes, so the handle is compared
  // too.
  const StringHandle before = p.handle();
  SetUnsignedProperty(p, 1, 0x374B);
  EXPECT_EQ(p.handle(), before) << "the same value leaves the text unchanged";
  EXPECT_EQ(Hex(p), "01 42 37 4B");
  SetUnsignedProperty(p, 1, 0x4B);
  EXPECT_EQ(Hex(p), "01 31 4B");
  SetUnsignedProperty(p, 1, 0);
  EXPECT_EQ(p.length(), 0);
  SetUnsignedProperty(p, 1, 0);  // removing an absent property
  EXPECT_EQ(p.length(), 0);

  SetUnsignedProperty(p, 7, 0x12345678);
  EXPECT_EQ(Hex(p), "07 54 12 34 56 78");
  SetUnsignedProperty(p, 7, 0x10000);
  EXPECT_EQ(Hex(p), "07 54 00 01 00 00");
  SetUnsignedProperty(p, 7, 0xFFFF);
  EXPECT_EQ(Hex(p), "07 42 FF FF");
}

// Order is by number, whatever the order of the calls, and must survive inserts at the front,
// removal from the middle and an entry growing from one data byte to two. Zero is a valid number.
TEST_F(PropertiesTest, EntriesStayInAscendingOrder) {
  String p;
  SetUnsignedProperty(p, 2, 5);
  SetUnsignedProperty(p, 1, 0x374B);
  EXPECT_EQ(Hex(p), "01 42 37 4B 02 31 05") << "inserted before the higher number";
  SetUnsignedProperty(p, 9, 1);
  SetUnsignedProperty(p, 0, 0x100);
  EXPECT_EQ(Hex(p), "00 42 01 00 01 42 37 4B 02 31 05 09 31 01");
  SetUnsignedProperty(p, 1, 0);
  EXPECT_EQ(Hex(p), "00 42 01 00 02 31 05 09 31 01");
  SetUnsignedProperty(p, 2, 0x1234);
  EXPECT_EQ(Hex(p), "00 42 01 00 02 42 12 34 09 31 01");
  // The number is stored in one byte, so 300 has no place and the call must leave the text as it
  // was.
  SetUnsignedProperty(p, 300, 1);  // not a property number
  EXPECT_EQ(Hex(p), "00 42 01 00 02 42 12 34 09 31 01");
}

TEST_F(PropertiesTest, SettingChangesOnlyItsOwnCopy) {
  String p;
  SetUnsignedProperty(p, 3, 0xAB);
  String shared = p;
  SetUnsignedProperty(p, 3, 0xCD);
  EXPECT_EQ(Hex(shared), "03 31 AB");
  EXPECT_EQ(Hex(p), "03 31 CD");
}

TEST_F(PropertiesTest, ReadingEachType) {
  struct Case {
    String text;
    int number;
    int32_t expected;
  };
  // Reals are cut towards zero, so 2.75 gives 2 and -2.75 gives -2. The nine-digit text yields
  // 0x12345678 because a 32-bit result takes just the first eight hex digits. Type 14 carries its
  // length in a byte of its own.
  const Case cases[] = {
      {Bytes({0x01, 0x10}), 1, 1},                   // present
      {Bytes({0x01, 0x21, 0x9C}), 1, 0x9C},          // one byte
      {Bytes({0x01, 0x31, 0xFF}), 1, 0xFF},          // unsigned 8
      {Bytes({0x01, 0x42, 0x37, 0x4B}), 1, 0x374B},  // unsigned 16
      {Bytes({0x01, 0x54, 0xDE, 0xAD, 0xBE, 0xEF}), 1, static_cast<int32_t>(0xDEADBEEF)},
      {Bytes({0x01, 0x61, 0xFE}), 1, 0xFE},  // not sign-extended
      {Bytes({0x01, 0x72, 0xFF, 0xFE}), 1, 0xFFFE},
      {Bytes({0x01, 0x84, 0xFF, 0xFF, 0xFF, 0xFE}), 1, -2},
      {Bytes({0x01, 0x94, 0x40, 0x30, 0x00, 0x00}), 1, 2},           // 2.75f
      {Bytes({0x01, 0x94, 0xC0, 0x30, 0x00, 0x00}), 1, -2},          // -2.75f
      {Bytes({0x01, 0x94, 0x7F, 0x80, 0x00, 0x00}), 1, 2147483647},  // +inf saturates
      {Bytes({0x01, 0xA8, 0x40, 0x5E, 0xDD, 0x2F, 0x1A, 0x9F, 0xBE, 0x77}), 1, 123},  // 123.456
      {Bytes({0x01, 0xB2, 0x12, 0x34}), 1, 0},  // no integer reading
      {Bytes({0x01, 0xC2, '1', 'F'}), 1, 31},   // short text
      {Bytes({0x01, 0xC9, '1', '2', '3', '4', '5', '6', '7', '8', '9'}), 1, 0x12345678},
      {Bytes({0x01, 0xE0, 0x03, '$', 'a', 'b'}), 1, 0xAB},  // long text
      {Bytes({0x01, 0x31, 0x05}), 2, 0},                    // absent
      {Bytes({0x01, 0x31, 0x05, 0x03, 0x31, 0x06}), 2, 0},  // absent, between
      {Bytes({0x01, 0x01, 0x05}), 1, 0},                    // unknown type 0
      {String(), 1, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(GetIntegerProperty(c.text, c.number), c.expected)
        << "case " << i << ": " << Hex(c.text);
    ++i;
  }
  EXPECT_EQ(console.out, "") << "no number type complains";
}

TEST_F(PropertiesTest, LongEntriesUseATwelveBitLength) {
  // A type-15 entry of 300 bytes before the entry that is read.
  std::string text = "\x01\xF1\x2C";
  // The header F1 2C joins the low half of the type byte with the next byte: 0x12C is 300.
  text += std::string(300, '\x07');
  text += "\x02\x31\x2A";
  // Braces are needed: with parentheses this line would declare a function.
  const String p{std::string_view(text)};
  EXPECT_EQ(GetIntegerProperty(p, 2), 42);

  // Byte strings cannot be read as integers: 0 and a message.
  clock.Advance(1234);
  EXPECT_EQ(GetIntegerProperty(p, 1), 0);
  EXPECT_EQ(console.out, "\r\n01.234:  !!! GetLargeIntAA: Cannot read bytes as largeint");
  console.out.clear();
  EXPECT_EQ(GetIntegerProperty(Bytes({0x05, 0xD1, 0x00}), 5), 0);
  EXPECT_NE(console.out.find("GetLargeIntAA"), std::string::npos);

  // Setting a property after the long entry keeps it whole.
  String q = p;
  // The new entry is 03 31 01, hence the growth by three bytes.
  SetUnsignedProperty(q, 3, 1);
  EXPECT_EQ(q.length(), p.length() + 3);
  EXPECT_EQ(GetIntegerProperty(q, 2), 42);
  EXPECT_EQ(GetIntegerProperty(q, 3), 1);
}

TEST_F(PropertiesTest, DamagedTextsAreReadWithinTheirBounds) {
  // Entries whose lengths run past the end of the text.
  EXPECT_EQ(GetIntegerProperty(Bytes({0x01, 0x54, 0x12}), 1), 0x12);
  EXPECT_EQ(GetIntegerProperty(Bytes({0x01, 0x94, 0x40}), 1), 0);
  // The header promises 15 characters but one is there, so the reading stops with the text.
  EXPECT_EQ(GetIntegerProperty(Bytes({0x01, 0xCF, '7'}), 1), 7);
  EXPECT_EQ(GetIntegerProperty(Bytes({0x01, 0xFF}), 1), 0);
  String p = Bytes({0x01, 0x5F, 0x00});
  SetUnsignedProperty(p, 1, 0);
  EXPECT_EQ(p.length(), 0);
  // The final 09 has no type byte and so is no entry; the new property goes behind it.
  p = Bytes({0x01, 0x31, 0x05, 0x09});
  SetUnsignedProperty(p, 2, 3);
  EXPECT_EQ(Hex(p), "01 31 05 09 02 31 03");
}

}  // namespace

}  // namespace firmcaster
