#include "protocol/WindowRing.h"

#include <algorithm>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/PortRecord.h"

namespace firmcaster {

namespace window {

namespace {

// Indexed by the value of WindowRing, so the rows must stay in the order of that enum. The two
// chunk rings share one kind but keep separate slots.
Ring WindowRings[] = {
    {&kChunkKind, {}, 0, 0, 0, kDefaultWindowLimit, {}},
    {&kChunkKind, {}, 0, 0, 0, kDefaultWindowLimit, {}},
    {&kProgrammerBlockKind, {}, 0, 0, 0, kDefaultWindowLimit, {}},
    {&kMcuBlockKind, {}, 0, 0, 0, kDefaultWindowLimit, {}},
    {&kFileBlockKind, {}, 0, 0, 0, kDefaultWindowLimit, {}},
    {&kStringsBlockKind, {}, 0, 0, 0, kDefaultWindowLimit, {}},
};

// One slot stays free, because next == oldest already means empty; 9 slots therefore hold 8
// blocks.
bool Full(const Ring& ring) { return (ring.next + 1) % ring.kind->slots == ring.oldest; }

void ResendAll(Ring& ring, const Target& target) {
  for (int i = ring.oldest; i != ring.next; i = Advance(ring, i)) {
    SendSlot(ring, target, ring.slots[i]);
  }
}

// The echo is compared only after the reply has passed its check. The expected command depends on
// the target, since MCU blocks are answered with 0x41 or, on the H8S2145, 0x31.
bool IsAck(const Ring& ring, const Target& target, const Ack& ack) {
  return ack.good && EchoAnswers(ack.echo, RunLink.BootAddress, ring.kind->ackCommand(target));
}

}  // namespace

Ring& RingOf(WindowRing id) { return WindowRings[static_cast<int>(id)]; }

bool Empty(const Ring& ring) { return ring.oldest == ring.next; }
int Advance(const Ring& ring, int index) { return (index + 1) % ring.kind->slots; }
Slot& Oldest(Ring& ring) { return ring.slots[ring.oldest]; }

// Slot contents, limit and target stay; Queue rewrites a slot before it is used again.
void Clear(Ring& ring) {
  ring.oldest = 0;
  ring.next = 0;
  ring.outstanding = 0;
}

// The ring must not be empty, or outstanding would go below zero.
void Retire(Ring& ring) {
  ring.oldest = Advance(ring, ring.oldest);
  --ring.outstanding;
}

void SendSlot(const Ring& ring, const Target& target, const Slot& slot) {
  StartRequest();
  const int32_t n = ring.kind->putRequest(target, slot);
  if (ring.kind->lengthFramed) {
    SendLengthFramePacket(RunPort, n);
  } else {
    SendPacket(RunPort, n);
  }
}

Ack ReadAck(const Ring& ring) {
  Ack ack;
  RecvPacket(RunPort, ring.kind->ackLength);
  ring.kind->readAck(ack);
  // The verdict comes after the fields are read, so they may be relied on only when good is set.
  ack.good = FinishReply(RunPort);
  return ack;
}

// Needs a non-empty ring. An early acknowledgement of a later block uses up one of the 20 attempts
// but causes no resend; only a damaged or absent reply does.
bool WaitSelective(Ring& ring, const Target& target) {
  int attempts = 0;
  while (!Oldest(ring).acknowledged) {
    const Ack ack = ReadAck(ring);
    if (!ack.good) {
      SendSlot(ring, target, Oldest(ring));
    } else if (IsAck(ring, target, ack)) {
      // The first outstanding block with this key; it may be a later one whose
      // acknowledgement came early.
      for (int i = ring.oldest; i != ring.next; i = Advance(ring, i)) {
        Slot& slot = ring.slots[i];
        if (slot.key == ack.key) {
          slot.acknowledged = true;
          slot.status = ack.status;
          break;
        }
      }
      if (Oldest(ring).acknowledged) break;
    }
    ring.kind->writeAckMissing(Oldest(ring), ack);
    WriteBang();
    if (++attempts >= kAckAttempts) {
      WriteFailed();
      return false;
    }
  }
  const Slot done = Oldest(ring);
  Retire(ring);
  if (ring.kind->statusFailure != nullptr && done.status != 0) {
    WriteHardwareFailure(ring.kind->statusFailure, done.key, done.status);
    return false;
  }
  return true;
}

bool WaitCumulative(Ring& ring, const Target& target) {
  int attempts = 0;
  for (;;) {
    const Ack ack = ReadAck(ring);
    if (!ack.good) {
      ResendAll(ring, target);
    } else if (IsAck(ring, target, ack)) {
      // Drops the first-piece flag, so a block queued as 0x8003 compares as sequence 3.
      const uint32_t last = ack.key & kSequenceMask;
      // An acknowledgement older than the oldest block, such as 9 when 10 is the oldest, retires
      // nothing and counts as a missed attempt.
      if ((Oldest(ring).key & kSequenceMask) <= last) {
        while (!Empty(ring) && (Oldest(ring).key & kSequenceMask) <= last) Retire(ring);
        if (ack.status == 0) return true;
        WriteHardwareFailure(kMcuFlash, ack.flashAddress, ack.status);
        return false;
      }
    }
    ring.kind->writeAckMissing(Oldest(ring), ack);
    WriteBang();
    if (++attempts >= kAckAttempts) {
      WriteFailed();
      return false;
    }
  }
}

bool WaitOldest(Ring& ring, const Target& target) {
  // The waiters look at the oldest slot straight away, so an empty ring has to be answered here.
  if (Empty(ring)) return true;
  const bool ok = ring.kind->waitOldest(ring, target);
  if (!ok) Clear(ring);
  return ok;
}

bool Drain(Ring& ring, const Target& target) {
  while (!Empty(ring)) {
    if (!WaitOldest(ring, target)) return false;
  }
  return true;
}

bool CheckBlockLength(int32_t length) {
  if (length >= 0 && length <= kWindowBlockSize) return true;
  TextSink info = InfoSink();
  WriteText(info, "ERROR: window block too long (");
  WriteInt(info, length);
  WriteText(info, ")\r\n");
  return false;
}

bool Queue(Ring& ring, const Target& target, uint32_t key, uint32_t address, const uint8_t* data,
           int32_t length) {
  if (!CheckBlockLength(length)) {
    Clear(ring);
    return false;
  }
  // The limit may be set well below the slot count, while Full stops next from catching up with
  // oldest, which would make a full ring look empty.
  while (ring.outstanding >= ring.limit || Full(ring)) {
    if (!WaitOldest(ring, target)) return false;
  }
  Slot& slot = ring.slots[ring.next];
  slot.key = key;
  slot.address = address;
  // With length 0 the data pointer is not touched, so it may be null.
  if (length > 0) std::memcpy(slot.data, data, length);
  slot.length = length;
  // Slots are reused: a mark left from an earlier block would let WaitSelective retire this one
  // without reading a reply.
  slot.acknowledged = false;
  slot.status = 0;
  SendSlot(ring, target, slot);
  ring.next = Advance(ring, ring.next);
  ++ring.outstanding;
  return true;
}

// --- Shared pieces ---------------------------------------------------------------------------

void PutData(const Slot& slot) {
  for (int32_t i = 0; i < slot.length; ++i) PutRequestByte(slot.data[i]);
}

void WriteBang() { WriteConsoleMark("!"); }

void WriteFailed() { WriteText(DebugSink(), "FAILED\r\n"); }

void WriteHardwareFailure(const char* what, uint32_t address, uint8_t result) {
  TextSink info = InfoSink();
  WriteText(info, "\r\nUnit reported hardware failure, cannot write to ");
  WriteText(info, what);
  WriteText(info, ". Address=$");
  WriteHex(info, address, 8);
  WriteText(info, ", Result=");
  WriteHex(info, result, 2);
  WriteText(info, "\r\n");
}

void WriteKeyedAckMissing(int keyDigits, const Slot& oldest, const Ack& ack) {
  TextSink debug = DebugSink();
  WriteText(debug, "ACK MISSING FOR ");
  WriteHex(debug, oldest.key, keyDigits);
  WriteGotEcho(debug, ack.echo);
  WriteText(debug, " $");
  WriteHex(debug, ack.key, keyDigits);
  WriteText(debug, " ");
  WriteInt(debug, ack.status);
  WriteText(debug, "\r\n");
}

}  // namespace window

using window::RingOf;

void SetWindowLimit(WindowRing id, int limit) {
  window::Ring& ring = RingOf(id);
  // Lowering the limit below what is outstanding retires nothing now; the next Queue waits until
  // there is room.
  ring.limit = std::clamp(limit, 1, ring.kind->slots - 1);
}

int WindowLimit(WindowRing id) { return RingOf(id).limit; }

int WindowOutstanding(WindowRing id) { return RingOf(id).outstanding; }

void EmptyWindow(WindowRing id) { window::Clear(RingOf(id)); }

// The loop ends at kStringsBlocks, so that must remain the last enumerator for every ring to be
// reset.
void ResetWindows() {
  for (int id = 0; id <= static_cast<int>(WindowRing::kStringsBlocks); ++id) {
    window::Ring& ring = RingOf(static_cast<WindowRing>(id));
    window::Clear(ring);
    ring.limit = window::kDefaultWindowLimit;
    ring.target = window::Target{};
  }
}

}  // namespace firmcaster
