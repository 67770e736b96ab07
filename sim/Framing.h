// Finding request frames in the byte stream a unit hears. There are no frame delimiters
// on the line: a unit knows how long each request is (from its address, function and
// command, or from the 0xF1 length header) and accepts a frame when its CRC checks. Bytes
// that do not start a well-framed request addressed to the bus are line noise and are
// skipped, so frames split across reads and junk between frames are both handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sim {

// What the bus can tell about a request that starts with the given bytes.
struct LengthHint {
  enum Kind {
    kKnown,     // the packet (address byte to last data byte, no CRC) is `length` bytes
    kNeedMore,  // more bytes are needed to tell
    kUnknown,   // a request for the bus whose length is not known: search by CRC
    kNotOurs,   // no request for this bus starts here
  };
  Kind kind = kNotOurs;
  size_t length = 0;
};

using LengthRule = std::function<LengthHint(const uint8_t* bytes, size_t available)>;

// The length of a request to an address nobody on the bus answers at: every unit hears
// the whole line, so such frames are recognised (and ignored) too. A ping is two bytes;
// a command is searched for by its CRC.
LengthHint ForeignRequestLength(const uint8_t* bytes, size_t available);

struct Frame {
  std::vector<uint8_t> packet;   // address, function, data; no headers, no CRC
  bool lengthHeader = false;     // the frame came with the 0xF1 length header
  bool proxyHeader = false;      // the packet follows a five-byte proxy header
  std::vector<uint8_t> proxy;    // that header when present
  std::vector<uint8_t> skipped;  // noise bytes dropped in front of the frame
};

class FrameFinder {
 public:
  // Longest frame after the length header: a 20000-byte packet, proxy header and CRC.
  static constexpr size_t kMaxFrame = 20007;
  // Longest packet searched for by CRC when its length is not known.
  static constexpr size_t kMaxScannedPacket = 512;

  explicit FrameFinder(LengthRule rule);

  void Push(const uint8_t* data, size_t size);
  // The next complete frame, taking the one that starts first; the bytes before it are
  // dropped as noise. Incomplete frames stay buffered until more bytes arrive.
  std::optional<Frame> Next();
  // Forgets everything buffered (a break in the line, a restart of the unit).
  void Clear() {
    buffer_.clear();
    headerChecked_.clear();
  }
  size_t Buffered() const { return buffer_.size(); }

 private:
  std::optional<Frame> FrameAt(size_t start) const;
  std::optional<Frame> HeaderedFrameAt(size_t start) const;

  LengthRule rule_;
  std::vector<uint8_t> buffer_;
  // Length-header candidates already tried: for a start offset, the body bytes that were
  // there when its sizes were last checked. The bytes of a candidate never change until the
  // buffer's front moves, so a size that failed once fails again and is not checked anew
  // (without this a long frame costs a CRC search at every 0xF1 in it for every new byte).
  mutable std::unordered_map<size_t, size_t> headerChecked_;
};

}  // namespace sim
