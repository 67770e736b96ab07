#include "Framing.h"

#include <algorithm>

#include "wire/Crc16.h"

using namespace firmcaster;

namespace sim {

namespace {

constexpr uint8_t kLengthHeader = 0xF1;
constexpr size_t kProxyHeaderSize = 5;
constexpr size_t kCrcSize = 2;
constexpr size_t kMinPacket = 2;  // address and function (a ping)
// Bytes kept while no frame is found: enough for the longest frame and some noise.
constexpr size_t kBufferLimit = 2 * FrameFinder::kMaxFrame + 16;

// Running the CRC on over the two CRC bytes leaves zero when they match, so they need not be split
// off and compared.
bool CrcGood(const uint8_t* data, size_t size) { return Crc16(data, size) == 0; }

bool IsProxyHeader(const uint8_t* p, size_t available) {
  return available >= kProxyHeaderSize && p[1] == 'G' && p[2] == '>';
}

}  // namespace

LengthHint ForeignRequestLength(const uint8_t* bytes, size_t available) {
  if (available < 2) return {LengthHint::kNeedMore, 0};
  if (bytes[1] == 0x41) return {LengthHint::kKnown, 2};
  if (bytes[1] != 0x45) return {};
  if (available < 3) return {LengthHint::kNeedMore, 0};
  return bytes[2] == 0x10 ? LengthHint{LengthHint::kUnknown, 0} : LengthHint{};
}

FrameFinder::FrameFinder(LengthRule rule) : rule_(std::move(rule)) {}

void FrameFinder::Push(const uint8_t* data, size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);
  if (buffer_.size() > kBufferLimit) {
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - kBufferLimit));
    // Old offsets would now point at other bytes, and sizes never tried there would be skipped as
    // failed.
    headerChecked_.clear();
  }
}

std::optional<Frame> FrameFinder::Next() {
  for (size_t start = 0; start + kMinPacket + kCrcSize <= buffer_.size(); ++start) {
    std::optional<Frame> frame = HeaderedFrameAt(start);
    if (!frame) frame = FrameAt(start);
    if (!frame) continue;
    // Packets exclude headers and CRC, so these are added back: a 4-byte packet with both headers
    // takes 4 + 2 + 5 + 2 = 13 bytes.
    size_t used = frame->packet.size() + kCrcSize;
    if (frame->proxyHeader) used += kProxyHeaderSize;
    if (frame->lengthHeader) used += 2;
    frame->skipped.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start + used));
    headerChecked_.clear();
    return frame;
  }
  return std::nullopt;
}

// A frame with the 0xF1 length header: the length byte counts what follows it (proxy
// header, packet, CRC) modulo 256, so longer frames are tried at each multiple of 256.
std::optional<Frame> FrameFinder::HeaderedFrameAt(size_t start) const {
  const size_t available = buffer_.size() - start;
  if (available < 2 || buffer_[start] != kLengthHeader) return std::nullopt;
  const uint8_t* body = buffer_.data() + start + 2;
  const size_t bodyAvailable = available - 2;
  size_t& checked = headerChecked_[start];
  const size_t checkedBefore = checked;
  checked = bodyAvailable;
  for (size_t size = buffer_[start + 1]; size <= kMaxFrame && size <= bodyAvailable; size += 256) {
    if (size <= checkedBefore && checkedBefore != 0) continue;  // failed before
    if (size < kMinPacket + kCrcSize || !CrcGood(body, size)) continue;
    Frame frame;
    frame.lengthHeader = true;
    size_t offset = 0;
    if (IsProxyHeader(body, size) && size >= kProxyHeaderSize + kMinPacket + kCrcSize) {
      frame.proxyHeader = true;
      frame.proxy.assign(body, body + kProxyHeaderSize);
      offset = kProxyHeaderSize;
    }
    // A frame for a test jig's proxy is the jig's to relay, whatever the unit behind it
    // takes: its length and CRC are enough.
    if (!frame.proxyHeader) {
      const LengthHint hint = rule_(body + offset, size - offset - kCrcSize);
      if (hint.kind == LengthHint::kNotOurs) continue;
    }
    frame.packet.assign(body + offset, body + size - kCrcSize);
    return frame;
  }
  return std::nullopt;
}

// A frame without length header: its length comes from the bus's rule, or, for requests
// of unknown length, from the first CRC that checks.
std::optional<Frame> FrameFinder::FrameAt(size_t start) const {
  const uint8_t* p = buffer_.data() + start;
  const size_t available = buffer_.size() - start;
  const LengthHint hint = rule_(p, available);
  switch (hint.kind) {
    case LengthHint::kNotOurs:
    case LengthHint::kNeedMore:
      return std::nullopt;
    case LengthHint::kKnown: {
      const size_t size = hint.length + kCrcSize;
      if (hint.length < kMinPacket || size > available || !CrcGood(p, size)) return std::nullopt;
      Frame frame;
      frame.packet.assign(p, p + hint.length);
      return frame;
    }
    case LengthHint::kUnknown: {
      // The CRC is carried along byte by byte, so one pass tests every length. An 8-byte packet
      // gives zero at i = 9, and 10 - 2 bytes are kept. A zero before the fourth byte is ignored
      // as too short for a frame.
      uint16_t crc = 0xFFFF;
      const size_t limit = std::min(available, kMaxScannedPacket + kCrcSize);
      for (size_t i = 0; i < limit; ++i) {
        crc = CrcUpdate(crc, p[i]);
        if (crc == 0 && i + 1 >= kMinPacket + kCrcSize) {
          Frame frame;
          frame.packet.assign(p, p + i + 1 - kCrcSize);
          return frame;
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace sim
