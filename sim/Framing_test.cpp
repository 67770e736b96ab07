/*
 * Feeds hand-built byte streams to FrameFinder and checks which packets come out, what was skipped
 * and what stays buffered. Rule stands in for the bus and answers with known, unknown or
 * insufficient length, so that both the direct CRC check and the CRC search are exercised, with
 * and without the length header.
 */
#include "Framing.h"

#include <gtest/gtest.h>

#include "ScriptedClient.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// A bus with one unit at address 5: pings, 4-byte commands, 0x30 with 4 parameter bytes,
// other commands and file frames of unknown length.
LengthHint Rule(const uint8_t* p, size_t n) {
  // Reading p[0] before testing n relies on FrameFinder passing at least two bytes.
  if (p[0] != 0x05) return {};
  if (n < 2) return {LengthHint::kNeedMore, 0};
  if (p[1] == 0x41) return {LengthHint::kKnown, 2};
  if (p[1] == 0x47) return {LengthHint::kUnknown, 0};
  if (p[1] != 0x45) return {};
  if (n < 4) return {LengthHint::kNeedMore, 0};
  if (p[3] == 0x10) return {LengthHint::kKnown, 4};
  if (p[3] == 0x30) return {LengthHint::kKnown, 8};
  return {LengthHint::kUnknown, 0};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void Push(FrameFinder& f, const Bytes& b) { f.Push(b.data(), b.size()); }

const Bytes kPing = {0x05, 0x41};
const Bytes kInfo = {0x05, 0x45, 0x10, 0x10};
const Bytes kRate = {0x05, 0x45, 0x10, 0x30, 0x00, 0x01, 0xC2, 0x00};

TEST(FrameFinder, FrameSplitAcrossReadsIsFoundWhenComplete) {
  FrameFinder finder(Rule);
  const Bytes frame = WithCrc(kRate);
  // Stops one byte short of the 10-byte frame, so none of the nine incomplete states may yield a
  // frame.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    finder.Push(&frame[i], 1);
    EXPECT_FALSE(finder.Next()) << "after byte " << i;
  }
  finder.Push(&frame.back(), 1);
  std::optional<Frame> found = finder.Next();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->packet, kRate);
  EXPECT_FALSE(found->lengthHeader);
  EXPECT_EQ(finder.Buffered(), 0u);
}

TEST(FrameFinder, NoiseBadFramesAndForeignFramesAreSkipped) {
  FrameFinder finder(Rule);
  Bytes damaged = WithCrc(kInfo);
  // Rule does not look at this byte, so the length is still known as 4 and the CRC alone rejects
  // the frame.
  damaged[2] ^= 0x01;
  const Bytes foreign = WithCrc({0x09, 0x45, 0x10, 0x10});
  // The lone 0x05 before each good frame looks like the unit's address, so the search must recover
  // one byte later.
  Push(finder,
       Concat({{0x00, 0xFF, 0x05}, WithCrc(kPing), damaged, foreign, {0x05}, WithCrc(kInfo)}));
  std::optional<Frame> first = finder.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet, kPing);
  EXPECT_EQ(first->skipped, (Bytes{0x00, 0xFF, 0x05}));
  std::optional<Frame> second = finder.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packet, kInfo);
  EXPECT_EQ(second->skipped.size(), damaged.size() + foreign.size() + 1);
  EXPECT_FALSE(finder.Next());
}

TEST(FrameFinder, UnknownLengthFoundByCrc) {
  FrameFinder finder(Rule);
  const Bytes file = {0x05, 0x47, 0x31, 0x00, 0x02, 0x10, 0x20, 0x30};
  // The ping directly behind the file frame shows that the CRC search ends at the first match and
  // leaves the following bytes buffered.
  Push(finder, Concat({WithCrc(file), WithCrc(kPing)}));
  std::optional<Frame> found = finder.Next();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->packet, file);
  ASSERT_TRUE(finder.Next());
}

TEST(FrameFinder, LengthHeaderCountsModulo256) {
  FrameFinder finder(Rule);
  Bytes file = {0x05, 0x47, 0x31};
  for (int i = 0; i < 297; ++i) file.push_back(static_cast<uint8_t>(i * 7));
  ASSERT_EQ(file.size(), 300u);
  // The body is 300 packet bytes plus 2 of CRC, and 302 - 256 leaves 46 in the length byte.
  Bytes framed = {0xF1, static_cast<uint8_t>(302 % 256)};
  const Bytes body = WithCrc(file);
  framed.insert(framed.end(), body.begin(), body.end());
  // This leaves 98 body bytes: size 46 is tried and fails, while 302 is still out of reach. The
  // next call skips 46 and tries 302.
  Push(finder, Bytes(framed.begin(), framed.begin() + 100));
  EXPECT_FALSE(finder.Next());
  Push(finder, Bytes(framed.begin() + 100, framed.end()));
  std::optional<Frame> found = finder.Next();
  ASSERT_TRUE(found);
  // The packet at offset 2 would also be found by the bare CRC search, so this confirms that the
  // header at offset 0 was used.
  EXPECT_TRUE(found->lengthHeader);
  EXPECT_EQ(found->packet, file);
}

TEST(FrameFinder, ProxyHeaderInsideLengthHeader) {
  FrameFinder finder(Rule);
  const Bytes proxied = Concat({{0x3C, 'G', '>', 0x02, 0x04}, kInfo});
  // The length covers the proxy header, packet and CRC: 5 + 4 + 2 = 11. The CRC is likewise taken
  // over proxy header and packet together.
  Bytes framed = {0xF1, static_cast<uint8_t>(proxied.size() + 2)};
  const Bytes body = WithCrc(proxied);
  framed.insert(framed.end(), body.begin(), body.end());
  Push(finder, framed);
  std::optional<Frame> found = finder.Next();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->proxyHeader);
  EXPECT_EQ(found->proxy, (Bytes{0x3C, 'G', '>', 0x02, 0x04}));
  EXPECT_EQ(found->packet, kInfo);
}

}  // namespace
}  // namespace sim
