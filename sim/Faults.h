// Fault injection: rules that make a unit misbehave on the line, per command or at a rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

enum class FaultKind {
  kDrop,       // the unit acts on the request but its reply is lost
  kCorrupt,    // one byte of the reply frame is damaged (the CRC then fails)
  kJunk,       // junk bytes go out in front of the reply
  kWrongEcho,  // the reply carries a wrong command echo (function echo for a ping), good CRC
  kAfter,      // the unit hears a request only at the value-th attempt; earlier ones are lost
  kSilence,    // the unit stops answering for value milliseconds, starting with this request
  kRefuse,     // a written file block is refused ('4'), from file offset value on
  kFlashFail,  // the flash drive fails: a file read or write from file offset value on
  kIgnore,     // the unit answers with the bare echo but does not act on the request
  kFlip,       // a byte read back comes inverted: the byte at file or EEPROM offset value
  // Flash programmer faults; value is an MCU block number (counted from 1 in each run of
  // the programmer) from which the rule applies, except for kSlowFlash.
  kPowerCut,      // the power goes after block value: silent, back in the boot loader
  kHardwareFail,  // block value is answered with the hardware-failure status
  kMissAck,       // block value is written but not acknowledged
  kDupAck,        // block value is acknowledged twice
  kSlowFlash,     // flash work takes value milliseconds per KiB
  kCtsDrop,       // after block value the unit holds CTS off for a while
  kLate,          // the reply goes out value milliseconds late (requests wait meanwhile)
  // Another unit on the line: a second unit at the same address answers as well (its
  // well-framed reply, the same packet, follows the reply), or the reply carries address
  // value instead of the one asked (good CRC).
  kTwin,
  kOtherAddress,
};

// Command selectors besides the 0x45 command codes 0x00 to 0xFF.
constexpr int kAnyCommand = -1;
constexpr int kPingCommand = 0x100;   // function 0x41
constexpr int kOtherCommand = 0x101;  // any other function (file frames)

struct FaultRule {
  FaultKind kind = FaultKind::kDrop;
  int command = kAnyCommand;
  // How many times the rule fires; -1 = without end. For kAfter one firing is one
  // exchange that needed `value` attempts.
  int times = -1;
  // Chance that the rule fires on a matching request (1 = always).
  double rate = 1.0;
  // kCorrupt: index of the damaged byte in the reply frame (-1 = the middle byte);
  // kJunk: number of junk bytes (default 3); kAfter: attempts needed (default 2);
  // kSilence, kLate: milliseconds (default 1000); kOtherAddress: the address the reply
  // carries (default: the one asked plus 1); kRefuse, kFlashFail: the file offset from which
  // the rule applies (default 0); kFlip: the offset of the inverted byte (default 0). Other
  // kinds ignore it.
  int64_t value = -1;

  bool operator==(const FaultRule&) const = default;
};

// "drop", "corrupt", ... and back; ParseFaultRule reads the bus-file form
// "KIND [on CMD] [times N] [rate P] [value V]" where CMD is a command code, ping, other
// or any.
const char* FaultKindName(FaultKind kind);
std::optional<FaultRule> ParseFaultRule(const std::string& text, std::string& error);
std::string FormatFaultRule(const FaultRule& rule);

// The command selector of a request packet (address, function, ...).
int CommandOf(const std::vector<uint8_t>& packet);

// The fault rules of one unit and their counters.
class FaultSet {
 public:
  explicit FaultSet(uint32_t seed = 1) : random_(seed) {}

  void SetRules(std::vector<FaultRule> rules);
  const std::vector<FaultRule>& Rules() const { return rules_; }

  // Before the unit acts on a request: true when it does not hear it at all (an attempt
  // that kAfter swallows, or a silence).
  bool Swallows(int command, uint64_t nowMs);

  // What happens to the reply of a request the unit acted on.
  struct ReplyFaults {
    bool drop = false;
    bool wrongEcho = false;
    std::optional<int64_t> corruptIndex;  // -1 = the middle byte
    size_t junk = 0;
    uint32_t lateMs = 0;
    bool twin = false;
    std::optional<int64_t> otherAddress;  // -1 = the address asked plus 1
  };
  ReplyFaults ForReply(int command);

  // File faults (kRefuse, kFlashFail): true when a rule of the kind fires for a file
  // request at this offset (a rule applies from the offset in its value on).
  bool TakeFileFault(FaultKind kind, int command, uint32_t offset);

  // kIgnore: true when the unit answers this request without acting on it.
  bool Ignores(int command);

  // kFlip: the offset of the byte to invert in data read back from [offset, offset + count),
  // when a rule fires for it.
  std::optional<uint32_t> TakeFlip(int command, uint32_t offset, size_t count);

  // Junk bytes for kJunk.
  std::vector<uint8_t> Junk(size_t count);

 private:
  bool Fires(size_t index, int command);

  std::vector<FaultRule> rules_;
  std::vector<int> fired_;     // firings per rule
  std::vector<int> attempts_;  // kAfter: attempts seen in the current exchange
  uint64_t silentUntilMs_ = 0;
  std::mt19937 random_;
};

// Applies reply faults to a framed reply (the wrong echo is applied to the packet before
// framing by the caller through WrongEcho).
void WrongEcho(std::vector<uint8_t>& packet);
void OtherAddress(std::vector<uint8_t>& packet, int64_t address);
void Corrupt(std::vector<uint8_t>& frame, int64_t index);

}  // namespace sim
