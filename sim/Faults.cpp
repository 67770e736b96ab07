/*
 * Turns text rules into misbehaviour and back, and decides request by request which rules take
 * effect. CommandOf reduces a packet to a selector. Swallows is asked before the unit acts,
 * Ignores, TakeFileFault and TakeFlip while it acts, and ForReply once a reply is due; WrongEcho,
 * OtherAddress and Corrupt then edit the bytes. Each rule's firing goes through Fires, which
 * spends the rule's count and may draw a random number, so asking twice about one request changes
 * later answers.
 */
#include "Faults.h"

#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};
// Read in both directions, by FaultKindName and by ParseFaultRule. A kind without an entry would
// be formatted as "?", which the parser rejects.
const KindName kKindNames[] = {
    {FaultKind::kDrop, "drop"},     {FaultKind::kCorrupt, "corrupt"},
    {FaultKind::kJunk, "junk"},     {FaultKind::kWrongEcho, "echo"},
    {FaultKind::kAfter, "after"},   {FaultKind::kSilence, "silence"},
    {FaultKind::kRefuse, "refuse"}, {FaultKind::kFlashFail, "flashfail"},
    {FaultKind::kIgnore, "ignore"}, {FaultKind::kFlip, "flip"},
    {FaultKind::kPowerCut, "powercut"}, {FaultKind::kHardwareFail, "hwfail"},
    {FaultKind::kMissAck, "missack"}, {FaultKind::kDupAck, "dupack"},
    {FaultKind::kSlowFlash, "slowflash"}, {FaultKind::kCtsDrop, "ctsdrop"},
    {FaultKind::kLate, "late"},     {FaultKind::kTwin, "twin"},
    {FaultKind::kOtherAddress, "address"},
};

// -1 means the kind has no numeric default here; callers that use an offset take a negative value
// as 0 themselves.
int64_t DefaultValue(FaultKind kind) {
  switch (kind) {
    case FaultKind::kJunk:
      return 3;
    case FaultKind::kAfter:
      return 2;
    case FaultKind::kSilence:
    case FaultKind::kLate:
      return 1000;
    default:
      return -1;
  }
}

// A value that was set wins, zero included: "junk value 0" sends no junk bytes, while plain "junk"
// has -1 and gets 3.
int64_t ValueOf(const FaultRule& rule) {
  return rule.value >= 0 || rule.kind == FaultKind::kCorrupt ? rule.value : DefaultValue(rule.kind);
}

bool Matches(int selector, int command) { return selector == kAnyCommand || selector == command; }

// Base 0 takes decimal, 0x hex and octal with a leading zero, so "16", "0x10" and "020" are all
// 16. The whole text must be used up. An overflowing number is clamped to the 64-bit limit, which
// the callers' range checks then refuse.
bool ParseInteger(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 0);
  return *end == 0;
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// Pairs may come in any order, and a repeated key overrides the earlier one. `error` is written
// only on failure, so the returned optional is what tells success.
std::optional<FaultRule> ParseFaultRule(const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string word;
  if (!(in >> word)) {
    error = "empty fault rule";
    return std::nullopt;
  }
  FaultRule rule;
  bool known = false;
  for (const KindName& k : kKindNames) {
    if (word == k.name) {
      rule.kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    error = "unknown fault kind '" + word +
            "' (drop, corrupt, junk, echo, after, silence, refuse, flashfail, ignore, flip, "
            "powercut, hwfail, missack, dupack, slowflash, ctsdrop, late)";
    return std::nullopt;
  }
  std::string key;
  while (in >> key) {
    std::string value;
    if (!(in >> value)) {
      error = "'" + key + "' needs a value";
      return std::nullopt;
    }
    int64_t number = 0;
    if (key == "on") {
      if (value == "any") {
        rule.command = kAnyCommand;
      } else if (value == "ping") {
        rule.command = kPingCommand;
      } else if (value == "other") {
        rule.command = kOtherCommand;
      } else if (ParseInteger(value, number) && number >= 0 && number <= 0xFF) {
        // The selectors for ping and other, 0x100 and 0x101, lie just past this range, so they can
        // be chosen only by their words.
        rule.command = static_cast<int>(number);
      } else {
        error = "bad command '" + value + "' (a code 0x00 to 0xFF, ping, other or any)";
        return std::nullopt;
      }
    } else if (key == "times") {
      if (!ParseInteger(value, number) || number < 1 || number > 1000000000) {
        error = "bad count '" + value + "'";
        return std::nullopt;
      }
      rule.times = static_cast<int>(number);
    } else if (key == "rate") {
      char* end = nullptr;
      const double rate = std::strtod(value.c_str(), &end);
      // Written as a negated range so that "nan", which strtod accepts, fails as well.
      if (value.empty() || *end != 0 || !(rate > 0.0 && rate <= 1.0)) {
        error = "bad rate '" + value + "' (above 0, at most 1)";
        return std::nullopt;
      }
      rule.rate = rate;
    } else if (key == "value") {
      if (!ParseInteger(value, number) || number < 0 || number > 100000000) {
        error = "bad value '" + value + "'";
        return std::nullopt;
      }
      rule.value = number;
    } else {
      error = "unknown fault setting '" + key + "' (on, times, rate, value)";
      return std::nullopt;
    }
  }
  // A value left out is still -1 here and passes; it later means 2 attempts.
  if (rule.kind == FaultKind::kAfter && rule.value == 0) {
    error = "'after' needs at least 1 attempt";
    return std::nullopt;
  }
  return rule;
}

// Writes only the settings that differ from unset, in the form ParseFaultRule reads, so a rule can
// make the round trip.
std::string FormatFaultRule(const FaultRule& rule) {
  std::ostringstream out;
  out << FaultKindName(rule.kind) << " on ";
  if (rule.command == kAnyCommand) {
    out << "any";
  } else if (rule.command == kPingCommand) {
    out << "ping";
  } else if (rule.command == kOtherCommand) {
    out << "other";
  } else {
    // The stream stays in hex until told otherwise; without the return to decimal, "times 16"
    // would come out as "times 10".
    out << "0x" << std::hex << rule.command << std::dec;
  }
  if (rule.times >= 0) out << " times " << rule.times;
  if (rule.rate < 1.0) out << " rate " << rule.rate;
  if (rule.value >= 0) out << " value " << rule.value;
  return out.str();
}

// Byte 1 is the function and, for 0x45, byte 3 the command: 05 45 10 10 02 gives 0x10. A 0x45
// packet too short to hold a command counts as other.
int CommandOf(const std::vector<uint8_t>& packet) {
  if (packet.size() >= 2 && packet[1] == 0x41) return kPingCommand;
  if (packet.size() >= 4 && packet[1] == 0x45) return packet[3];
  return kOtherCommand;
}

// fired_ and attempts_ run parallel to rules_ by index, so all three are replaced together. A
// running silence ends too, but the random generator goes on from where it was.
void FaultSet::SetRules(std::vector<FaultRule> rules) {
  rules_ = std::move(rules);
  fired_.assign(rules_.size(), 0);
  attempts_.assign(rules_.size(), 0);
  silentUntilMs_ = 0;
}

// The order matters: a rule that does not match or is spent draws no random number, and a firing
// is counted only when all tests pass. Draws lie in [0, 1), so rate 0.3 fires on a draw below 0.3.
// Callers test the kind and offset first, because a true result has already used up one firing.
bool FaultSet::Fires(size_t index, int command) {
  const FaultRule& rule = rules_[index];
  if (!Matches(rule.command, command)) return false;
  if (rule.times >= 0 && fired_[index] >= rule.times) return false;
  if (rule.rate < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= rule.rate) {
    return false;
  }
  ++fired_[index];
  return true;
}

bool FaultSet::Swallows(int command, uint64_t nowMs) {
  // During a silence the rules are not looked at, so no count or attempt advances.
  if (nowMs < silentUntilMs_) return true;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& rule = rules_[i];
    if (rule.kind == FaultKind::kSilence && Fires(i, command)) {
      silentUntilMs_ = nowMs + static_cast<uint64_t>(ValueOf(rule));
      return true;
    }
    if (rule.kind != FaultKind::kAfter || !Matches(rule.command, command)) continue;
    if (attempts_[i] == 0) {
      // A new exchange: decide whether this one is made to take several attempts.
      if (!Fires(i, command)) continue;
    }
    // With value 3 the counter reaches 1 and 2, both swallowed, then 3, which ends the exchange.
    // Fires ran only at the first attempt, so `times` and `rate` apply to whole exchanges. The
    // loop goes on afterwards, as a later rule may still swallow the request.
    if (++attempts_[i] < ValueOf(rule)) return true;
    attempts_[i] = 0;
  }
  return false;
}

// All rules are visited, so several can hit one reply, and each that fires is spent even if the
// reply is dropped. Junk counts and delays add up (3 and 5 bytes make 8); for the damaged index
// and the address the last firing rule wins.
FaultSet::ReplyFaults FaultSet::ForReply(int command) {
  ReplyFaults faults;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& rule = rules_[i];
    switch (rule.kind) {
      case FaultKind::kDrop:
        if (Fires(i, command)) faults.drop = true;
        break;
      case FaultKind::kCorrupt:
        if (Fires(i, command)) faults.corruptIndex = rule.value;
        break;
      case FaultKind::kJunk:
        if (Fires(i, command)) faults.junk += static_cast<size_t>(ValueOf(rule));
        break;
      case FaultKind::kWrongEcho:
        if (Fires(i, command)) faults.wrongEcho = true;
        break;
      case FaultKind::kLate:
        if (Fires(i, command)) faults.lateMs += static_cast<uint32_t>(ValueOf(rule));
        break;
      case FaultKind::kTwin:
        if (Fires(i, command)) faults.twin = true;
        break;
      case FaultKind::kOtherAddress:
        if (Fires(i, command)) faults.otherAddress = rule.value;
        break;
      // These kinds act through the other methods. Naming them instead of using a default lets a
      // compiler warn about a new kind that is not handled.
      case FaultKind::kAfter:
      case FaultKind::kSilence:
      case FaultKind::kRefuse:
      case FaultKind::kFlashFail:
      case FaultKind::kIgnore:
      case FaultKind::kFlip:
      case FaultKind::kPowerCut:
      case FaultKind::kHardwareFail:
      case FaultKind::kMissAck:
      case FaultKind::kDupAck:
      case FaultKind::kSlowFlash:
      case FaultKind::kCtsDrop:
        break;
    }
  }
  return faults;
}

bool FaultSet::TakeFileFault(FaultKind kind, int command, uint32_t offset) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& rule = rules_[i];
    // The offset is tested before Fires, so requests below it do not use up the rule.
    const uint64_t from = rule.value >= 0 ? static_cast<uint64_t>(rule.value) : 0;
    if (rule.kind == kind && offset >= from && Fires(i, command)) return true;
  }
  return false;
}

bool FaultSet::Ignores(int command) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (rules_[i].kind == FaultKind::kIgnore && Fires(i, command)) return true;
  }
  return false;
}

std::optional<uint32_t> FaultSet::TakeFlip(int command, uint32_t offset, size_t count) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& rule = rules_[i];
    const uint64_t at = rule.value >= 0 ? static_cast<uint64_t>(rule.value) : 0;
    // The end is computed in 64 bits so that it cannot wrap. The range is half open: offset 256
    // with count 45 contains 300, with count 44 it does not.
    if (rule.kind == FaultKind::kFlip && at >= offset && at < uint64_t{offset} + count &&
        Fires(i, command)) {
      return static_cast<uint32_t>(at);
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> FaultSet::Junk(size_t count) {
  std::vector<uint8_t> junk(count);
  // Draws from the same generator as the rates, so the amount of junk shifts later rate decisions,
  // though a seed still replays the same run.
  for (uint8_t& b : junk) b = static_cast<uint8_t>(random_() & 0xFF);
  return junk;
}

// Changes the byte a reader would compare with its request: the command for 0x45, otherwise the
// function. 0xFF wraps to 0x00.
void WrongEcho(std::vector<uint8_t>& packet) {
  if (packet.size() >= 4 && packet[1] == 0x45) {
    packet[3] = static_cast<uint8_t>(packet[3] + 1);
  } else if (packet.size() >= 2) {
    packet[1] = static_cast<uint8_t>(packet[1] + 1);
  }
}

void OtherAddress(std::vector<uint8_t>& packet, int64_t address) {
  if (packet.empty()) return;
  packet[0] = static_cast<uint8_t>(address >= 0 ? address : packet[0] + 1);
}

void Corrupt(std::vector<uint8_t>& frame, int64_t index) {
  if (frame.empty()) return;
  // An index beyond the frame falls back to the middle like -1 does: in a 5-byte frame, both 10
  // and -1 hit byte 2.
  const size_t at = index >= 0 && static_cast<size_t>(index) < frame.size()
                        ? static_cast<size_t>(index)
                        : frame.size() / 2;
  // Inverting all bits guarantees a changed byte whatever it held.
  frame[at] ^= 0xFF;
}

}  // namespace sim
