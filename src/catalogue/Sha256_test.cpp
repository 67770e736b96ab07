#include "catalogue/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace firmcaster {

namespace {

std::string HexOf(const std::string& text) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha256Test, PublishedVectors) {
  EXPECT_EQ(HexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexOf("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                  "klmnopqrlmnopqrsmnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

TEST(Sha256Test, MillionAsInUnevenPieces) {
  // The padding crosses a block boundary at 56 bytes; pieces of 1 to 127 bytes exercise every
  // way the buffered part can meet a block.
  const std::string a(1000000, 'a');
  Sha256 hash;
  size_t at = 0;
  // Piece sizes run from 1 to 127 and start again at 1, so a full round feeds 8128 bytes; the
  // minimum trims the last piece to what is left.
  for (size_t piece = 1; at < a.size(); piece = piece % 127 + 1) {
    const size_t take = std::min(piece, a.size() - at);
    hash.Update(reinterpret_cast<const uint8_t*>(a.data()) + at, take);
    at += take;
  }
  const std::array<uint8_t, 32> digest = hash.Finish();
  std::string hex;
  for (uint8_t b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  EXPECT_EQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A 64-byte block has room for 55 message bytes beside the 0x80 byte and the 8-byte length, so
  // 56 needs another block; 119 and 120 are the same limit one block later.
  for (size_t length : {55u, 56u, 63u, 64u, 119u, 120u}) {
    Sha256 whole;
    whole.Update(reinterpret_cast<const uint8_t*>(a.data()), length);
    const std::array<uint8_t, 32> d = whole.Finish();
    std::string h;
    for (uint8_t b : d) {
      h += "0123456789abcdef"[b >> 4];
      h += "0123456789abcdef"[b & 15];
    }
    EXPECT_EQ(h, HexOf(a.substr(0, length))) << length;
  }
}

}  // namespace

}  // namespace firmcaster
