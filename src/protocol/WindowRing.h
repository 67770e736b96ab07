// The ring mechanism behind the windowed transfers, apart from the layouts of the requests
// and acknowledgements that use it. A ring keeps the blocks sent and not yet acknowledged;
// queueing sends a block at once and keeps it, waiting takes acknowledgements until the
// oldest block is retired, draining waits until none is left. What differs between the uses
// (slot count, request and acknowledgement layout, how an acknowledgement is matched) is a
// RingKind, defined beside its layout (ProgrammerWindow, McuWindow, FileWindow,
// StringsWindow, BufferedCarrier).
//
// Internal to the windowed transfers; callers use protocol/Window.h.
#pragma once

#include <cstdint>

#include "protocol/UnitRequest.h"
#include "protocol/Window.h"

namespace firmcaster {

namespace window {

constexpr int kMaxSlots = 17;
constexpr int kDefaultWindowLimit = 8;
// Replies read for one block before the transfer gives up.
constexpr int kAckAttempts = 20;
// Attempts of a stop-and-wait write or a commit.
constexpr int kWriteAttempts = 8;

constexpr uint16_t kSequenceMask = 0x7FFF;
constexpr uint16_t kFirstPieceFlag = 0x8000;

constexpr const char* kMcuFlash = "MCU flash memory";
constexpr const char* kFlashDrive = "flash drive";

struct Slot {
  uint32_t key = 0;      // offset, flash address or sequence word
  uint32_t address = 0;  // flash address (MCU blocks, whose key is the sequence word)
  uint8_t data[kWindowBlockSize] = {};
  int32_t length = 0;
  bool acknowledged = false;
  uint8_t status = 0;  // status byte of the acknowledgement that marked it
};

// Where a ring's blocks go, beyond what a slot holds.
struct Target {
  uint8_t unitAddress = 0;
  uint8_t driveNo = 0;
  uint16_t fileNo = 0;
  bool h8s2145 = false;
  bool longFrames = false;  // file blocks in the long 'H' data frame
};

// One acknowledgement as read from the reply (fields a ring does not carry stay 0).
struct Ack {
  bool good = false;  // FinishReply passed
  ReplyEcho echo;     // address, function and command word; a file acknowledgement keeps
                      // its code byte in echo.command
  uint32_t key = 0;
  uint32_t flashAddress = 0;
  uint8_t extra = 0;  // the byte before the status
  uint8_t status = 0;
  uint8_t driveNo = 0;
  uint16_t fileNo = 0;
};

struct Ring;

// What differs between the rings.
struct RingKind {
  int slots;
  int32_t ackLength;
  bool lengthFramed;
  // What a non-zero status in a selective acknowledgement failed to write ("flash drive");
  // null: the status is not examined.
  const char* statusFailure;
  // The command whose echo marks an acknowledgement (0: not a unit command).
  uint8_t (*ackCommand)(const Target& target);
  int32_t (*putRequest)(const Target& target, const Slot& slot);  // returns its length
  void (*readAck)(Ack& ack);
  // Waits until the oldest block is retired: WaitSelective, WaitCumulative or the file
  // ring's own.
  bool (*waitOldest)(Ring& ring, const Target& target);
  // The line after a missing acknowledgement (selective and cumulative rings).
  void (*writeAckMissing)(const Slot& oldest, const Ack& ack);
};

struct Ring {
  const RingKind* kind;
  Slot slots[kMaxSlots];
  int oldest = 0;
  int next = 0;
  int outstanding = 0;
  int limit = kDefaultWindowLimit;
  Target target;  // the file ring keeps the frame form of the open file here
};

// The ring kinds, each defined beside its layout.
extern const RingKind kChunkKind;
extern const RingKind kProgrammerBlockKind;
extern const RingKind kMcuBlockKind;
extern const RingKind kFileBlockKind;
extern const RingKind kStringsBlockKind;

Ring& RingOf(WindowRing id);

bool Empty(const Ring& ring);
int Advance(const Ring& ring, int index);
Slot& Oldest(Ring& ring);
void Clear(Ring& ring);
void Retire(Ring& ring);

void SendSlot(const Ring& ring, const Target& target, const Slot& slot);
Ack ReadAck(const Ring& ring);

// Selective rings: each block acknowledged by its key, in any order; the oldest is resent.
bool WaitSelective(Ring& ring, const Target& target);
// Cumulative rings: a sequence number retires every block up to it; all are resent.
bool WaitCumulative(Ring& ring, const Target& target);

// Waits for the oldest block of a ring; a failure empties the ring.
bool WaitOldest(Ring& ring, const Target& target);
bool Drain(Ring& ring, const Target& target);
// Sends a block and keeps it in the ring, first waiting for the oldest block while the
// window is full.
bool Queue(Ring& ring, const Target& target, uint32_t key, uint32_t address, const uint8_t* data,
           int32_t length);
bool CheckBlockLength(int32_t length);

// --- Shared pieces of the layouts and the writes without a window ---------------------------

void PutData(const Slot& slot);
void WriteBang();
void WriteFailed();
void WriteHardwareFailure(const char* what, uint32_t address, uint8_t result);
// "ACK MISSING FOR 0080 - GOT 1 FC45 $1038 $0000 0" with keys of the given hex digits.
void WriteKeyedAckMissing(int keyDigits, const Slot& oldest, const Ack& ack);

// One record written and confirmed before the next is sent (programmer and MCU flash).
bool StopAndWaitWrite(uint8_t shortCommand, uint8_t longCommand, bool withResult, uint32_t address,
                      const uint8_t* data, int32_t length);
// Through a buffering proxy: numbered chunks, then the commit that has them written.
bool BufferedWrite(Ring& chunks, uint8_t commitCommand, bool withResult, uint32_t address,
                   const uint8_t* data, int32_t length);

}  // namespace window

}  // namespace firmcaster
