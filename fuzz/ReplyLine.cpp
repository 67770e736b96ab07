/*
 * Plays the far end of the serial line for one fuzz input at a time and resets the program's
 * global state around it. RunReplyInput takes the head off the input, then Begin installs a
 * responder through which ReplyFeed::Answer turns the next records into the answer to a write, and
 * End removes it. AppendReplyRecord goes the other way, from a framed reply to records. Settings,
 * link state and the single ReplyLine are shared by the whole process, so inputs must run one
 * after another, each between its own Begin and End.
 */
#include "ReplyLine.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSub.h"
#include "files/RemoteFileAccess.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "wire/Crc16.h"

using namespace firmcaster;

namespace fuzzing {

void ReplyFeed::Answer(fake::FakeLine& line) {
  Bytes answer;
  uint32_t delayMs = 0;
  bool late = false;
  for (;;) {
    // A record needs both leading bytes, so a single leftover byte is dropped. Breaking rather
    // than returning still sends what earlier joined records gathered.
    if (end_ - at_ < 2) {
      at_ = end_;
      break;
    }
    const uint8_t control = at_[0];
    // Cut to what is left: a length byte of 200 with 5 bytes remaining takes those 5.
    const size_t length = std::min<size_t>(at_[1], static_cast<size_t>(end_ - at_ - 2));
    const uint8_t* body = at_ + 2;
    at_ += 2 + length;
    Bytes record;
    if (control & kReplyLengthHeader) {
      // The count covers body and CRC but not the header itself: 10 bytes with a CRC give 12.
      const size_t count = length + ((control & kReplyCrc) ? 2 : 0);
      record.push_back(0xF1);
      record.push_back(static_cast<uint8_t>(count));
    }
    record.insert(record.end(), body, body + length);
    if (control & kReplyCrc) {
      const uint16_t crc = Crc16(body, length);
      record.push_back(static_cast<uint8_t>(crc & 0xFF));
      record.push_back(static_cast<uint8_t>(crc >> 8));
    }
    if (control & kReplyLate) {
      late = true;
      // Delays of joined records add up, and one late record holds back the whole answer, which
      // goes out in a single push. Control 0x34 adds 3 * 8 = 24 ms.
      delayMs += static_cast<uint32_t>(control >> 4) * 8;
    }
    // An empty record is excluded because the loop below would never end on it. A 7-byte record is
    // repeated 2860 times to reach 20020 bytes.
    const bool flood = floods_ && !record.empty() && control == 0xF0;
    do {
      answer.insert(answer.end(), record.begin(), record.end());
    } while (flood && answer.size() < kFloodBytes);
    if (!(control & kReplyJoined)) break;
  }
  if (answer.empty()) return;
  if (late) {
    line.PushAfter(delayMs, answer);
  } else {
    line.Push(answer);
  }
}

void AppendReplyRecord(Bytes& out, const Bytes& framed, bool late, bool joined) {
  Bytes body = framed;
  uint8_t control = 0;
  if (body.size() >= 2 && body[0] == 0xF1 && body[1] == body.size() - 2) {
    control |= kReplyLengthHeader;
    body.erase(body.begin(), body.begin() + 2);
  }
  // A CRC run over data plus its own CRC, low byte first, comes to 0. The header goes first
  // because the CRC does not cover it.
  if (body.size() >= 2 && Crc16(body.data(), body.size()) == 0) {
    control |= kReplyCrc;
    body.resize(body.size() - 2);
  }
  if (body.size() > 255) {  // too long for one record: plain bytes in joined pieces
    body = framed;
    control = 0;
  }
  if (late) control |= kReplyLate | 0x10;
  size_t at = 0;
  // Runs at least once, so an empty reply still yields a record of length 0 and its write stays
  // unanswered. A plain reply of 300 bytes becomes 255 joined to 45.
  do {
    const size_t piece = std::min<size_t>(255, body.size() - at);
    const bool more = at + piece < body.size();
    out.push_back(static_cast<uint8_t>(control | ((more || joined) ? kReplyJoined : 0)));
    out.push_back(static_cast<uint8_t>(piece));
    out.insert(out.end(), body.begin() + at, body.begin() + at + piece);
    at += piece;
  } while (at < body.size());
}

ReplyLine& ReplyLine::Get() {
  static ReplyLine line;
  return line;
}

ReplyLine::ReplyLine() {
  platform::SetClock(&clock_);
  platform::SetConsole(&console_);
  StartMicroClock();
  line_ = &ports_.Add(1);
  ports_.Install();
  // The sample catalogue may be written into the (fuzzed) unit.
  setenv("TOLVENORSAMPLEDATA", "1", 1);
}

void ReplyLine::Begin(uint8_t flags, std::function<void(fake::FakeLine&, const Bytes&)> answer) {
  RunSettings = RunSettingsRecord{};
  RunSettings.PortNumber = 1;
  RunSettings.UnitId = 5;
  RunSettings.DebugOn = (flags & (kFlagDebug | kFlagDetail)) != 0;
  RunSettings.DetailedDebug = (flags & kFlagDetail) != 0;
  RunSettings.VerifyOn = (flags & kFlagVerify) != 0;
  RunSettings.WriteAlways = (flags & kFlagWriteAlways) != 0;
  RunSettings.YesToPrompts = true;
  InstallOutputGates();
  ConsoleLine = ConsoleLineState{};
  RunLog = RunLogState{};
  TraceDepth = (flags & kFlagDetail) ? 1 : 0;
  ResetLinkState();
  ResetRemoteFileAccess();
  // Set after the resets above, so the flags' choices land on a fresh link.
  RunLink.BootAddress = 1;
  RunLink.ProxyMode = (flags & kFlagProxy) != 0;
  if (RunLink.ProxyMode) {
    RunLink.ProxyAddress = 7;
    RunLink.ProxyPort = 2;
    RunLink.ShortReplyTimeout = 100;
  }
  RunLink.SetDuplexComms((flags & kFlagDuplex) != 0);
  RunLink.SetBufferedProtocol((flags & kFlagBuffered) != 0);
  RunLink.LongFramesAllowed = (flags & kFlagLongFrames) != 0;

  fake::FakeLine fresh;
  *line_ = fresh;
  // Must follow the assignment of the fresh line, which replaces the responder too.
  line_->responder = std::move(answer);
  OpenPortDevice(RunPort, 1, 19200, 2, false, false, false, 0);
  RunSerialLink.ReplyTimeout = BaseReplyTimeout;
}

void ReplyLine::End() {
  ResetRemoteFileAccess();
  ResetLinkState();
  line_->responder = nullptr;
  console_.out.clear();
  console_.err.clear();
  ConsoleLine = ConsoleLineState{};
  TraceDepth = 0;
}

void RunReplyInput(const uint8_t* data, size_t size, size_t headSize,
                   void (*run)(const uint8_t* head), bool floods) {
  ReplyFeed feed(data, size, floods);
  Bytes head(headSize + 1);
  for (uint8_t& b : head) b = feed.HeadByte();
  ReplyLine& line = ReplyLine::Get();
  // The responder refers to the local feed, so `run` has to return normally for End to drop it in
  // time.
  line.Begin(head[0], [&feed](fake::FakeLine& l, const Bytes&) { feed.Answer(l); });
  run(head.data());
  line.End();
}

bool RunGuarded(const std::function<void()>& action) {
  return !fatal_testing::FatalExitCode(action).has_value();
}

const std::string& ScratchFolder() {
  // Kept to the very end of the process: the exit-time removal still needs it.
  static const std::string* folder = [] {
    // In memory where the system has a memory file system: the parameter file and the
    // extracted logs are written with every input.
    std::error_code ignored;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ignored) || access("/dev/shm", W_OK) != 0) {
      base = std::filesystem::temp_directory_path(ignored);
    }
    std::string pattern =
        (base.empty() ? std::string("/tmp") : base.string()) + "/firmcaster-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(ScratchFolder(), error);
    });
    return made;
  }();
  return *folder;
}

void ClearScratchFolder() {
  std::error_code ignored;
  // The folder itself stays, so the path from ScratchFolder remains valid for the next input.
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace fuzzing
