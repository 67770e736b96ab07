// The far end of the fuzz targets that read a unit's replies: an in-memory COM1 (the fake
// port of the serial layer's tests) whose every write is answered with the next reply taken
// from the fuzzer's input, on a virtual clock, so reply time limits and retries cost no real
// time.
//
// An input is a head of settings the target reads itself (ops, flags), then replies, one per
// write the program makes:
//
//   control (1 byte), length n (1 byte), n bytes
//
//   control bit 0   append the CRC of the n bytes (low byte first): the reply checks
//           bit 1   put the length header 0xF1 <count> in front
//           bit 2   the reply arrives (control >> 4) * 8 ms of line time late
//           bit 3   the next record belongs to the same answer (several frames, or junk and
//                   then a frame, for one write)
//   control 0xF0, for a target that floods: the bytes go out again and again, just more
//                   than the reply buffer holds, so that a short input can flood the line
//                   (rare in mutated inputs: a flood is slow to read)
//
// Once the replies run out the line stays silent. The seeds are answers the virtual unit
// gave to the same ops, recorded in this form (ReplyRecorder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "serial/testing/FakeSerialDevice.h"

using namespace firmcaster;

namespace fuzzing {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReplyCrc = 0x01;
constexpr uint8_t kReplyLengthHeader = 0x02;
constexpr uint8_t kReplyLate = 0x04;
constexpr uint8_t kReplyJoined = 0x08;
// Just more than the reply buffer holds (20004 bytes): more would only make the slide after
// a damaged reply the whole cost of an input.
constexpr size_t kFloodBytes = 20020;

// Link settings an input can ask for (one byte of its head).
constexpr uint8_t kFlagDebug = 0x01;     // debug output (the engine's reply dumps)
constexpr uint8_t kFlagDetail = 0x02;    // detailed trace with the line data
constexpr uint8_t kFlagProxy = 0x04;     // requests go through a test jig's proxy
constexpr uint8_t kFlagDuplex = 0x08;    // windowed (duplex) transfers
constexpr uint8_t kFlagBuffered = 0x10;  // the buffered protocol
constexpr uint8_t kFlagLongFrames = 0x20;
constexpr uint8_t kFlagVerify = 0x40;    // -v: read back what was written
constexpr uint8_t kFlagWriteAlways = 0x80;

// Reads replies off the input.
class ReplyFeed {
 public:
  ReplyFeed(const uint8_t* data, size_t size, bool floods = false)
      : at_(data), end_(data + size), floods_(floods) {}
  // The next byte of the head (0 once the input is used up).
  uint8_t HeadByte() { return at_ < end_ ? *at_++ : 0; }
  // Puts the answer to one write on the line.
  void Answer(fake::FakeLine& line);
  bool Empty() const { return at_ >= end_; }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
  bool floods_;
};

// A reply as the unit sent it, written as records of the feed format: the CRC and a length
// header are turned back into control bits, so that mutations of a seed's data keep a good
// CRC.
void AppendReplyRecord(Bytes& out, const Bytes& framed, bool late, bool joined);

// The process-wide program state of one input: settings from the flags byte, the link reset,
// COM1 opened on the fake port at 19200 baud, output collected and dropped after each input.
class ReplyLine {
 public:
  static ReplyLine& Get();
  // Starts one input: the far end answers each write through `answer`.
  void Begin(uint8_t flags, std::function<void(fake::FakeLine&, const Bytes&)> answer);
  // Ends it: the port let go of, the output dropped.
  void End();
  fake::FakeLine& Line() { return *line_; }
  // How far each reading of the clock moves it on, in microseconds (100 unless set).
  void SetClockStep(uint32_t microseconds) { clock_.step_us = microseconds; }
  // What the program printed during this input.
  const std::string& Output() const { return console_.out; }

 private:
  ReplyLine();
  // Virtual time that also moves on by 100 us whenever the program reads it, as real time does
  // while a loop polls the clock, so that a loop bounded by time (the resynchronisation
  // slide, say) ends also when bytes keep coming.
  class PollingClock : public platform::VirtualClock {
   public:
    uint32_t TickCount() override {
      AdvanceMicroseconds(step_us);
      return VirtualClock::TickCount();
    }
    uint32_t step_us = 100;
  };
  PollingClock clock_;
  platform::ScriptedConsole console_;
  fake::FakePorts ports_;
  fake::FakeLine* line_ = nullptr;
};

// One input of a target that reads replies: the head (the flags byte and headSize more
// bytes, zeros where the input is shorter), then the replies. `run` gets the head, flags
// first, and makes the program's requests. `floods`: records may flood the line (slow: only
// for the target whose reader sizes replies).
void RunReplyInput(const uint8_t* data, size_t size, size_t headSize,
                   void (*run)(const uint8_t* head), bool floods = false);

// Runs the action; a fatal end of the run (the fatal handler throws) is an expected outcome
// of bad input and returns normally. True when the action ran to its end.
bool RunGuarded(const std::function<void()>& action);

// A folder of its own under the system's temporary folder, made once per process.
const std::string& ScratchFolder();
// Removes everything inside the scratch folder.
void ClearScratchFolder();

}  // namespace fuzzing
