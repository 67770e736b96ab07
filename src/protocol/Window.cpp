/*
 * Writes blocks of data to a unit and makes sure they arrive, resending what is lost. With duplex
 * communication a block is sent at once and copied into a ring; Queue waits for the oldest block
 * only when the window is full, and a drain waits for the rest. Without it, a programmer or MCU
 * record goes out either as chunks followed by a commit or as one request confirmed before the
 * call returns. The rings share one waiting front, WaitOldest, which picks the acknowledgement
 * rules from the ring's kind and empties the ring on failure. Rings, limits, the MCU sequence
 * number and the file framing choice are process-wide, so a transfer must start from a clean ring.
 */
#include "protocol/Window.h"

#include <algorithm>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"

// Number of the next MCU block, 15 bits wide: after 0x7FFF it returns to 0. WriteMcuBlock advances
// it only once the block has been queued.
uint16_t McuBlockSequence = 0;

namespace {

// Size of the slot array in every ring, so no kind may have more slots than this. One slot stays
// empty, so 17 slots hold at most 16 blocks.
constexpr int kMaxSlots = 17;
constexpr int kDefaultWindowLimit = 8;
// Replies read for one block before the transfer gives up.
constexpr int kAckAttempts = 20;
// Attempts of a stop-and-wait write or a commit.
constexpr int kWriteAttempts = 8;

constexpr uint8_t kRpcFunction = 0x45;
constexpr uint8_t kRpcGroup = 0x10;
constexpr uint8_t kFileFunction = 'G';
constexpr uint8_t kLongFileFunction = 'H';
constexpr uint8_t kLongFileForm = 0x04;
constexpr uint8_t kFileWrite = '2';
constexpr uint8_t kFileAcknowledge = '3';
constexpr uint8_t kFileRefuse = '4';

constexpr uint8_t kChunkCommand = 0x38;
constexpr uint8_t kProgrammerCommitCommand = 0x39;
constexpr uint8_t kMcuCommitCommand = 0x3A;
constexpr uint8_t kProgrammerBlockCommand = 0x20;
constexpr uint8_t kProgrammerLongCommand = 0x24;
constexpr uint8_t kMcuWindowCommand = 0x41;
constexpr uint8_t kMcuWindowCommandH8S2145 = 0x31;
constexpr uint8_t kMcuBlockCommand = 0x40;
constexpr uint8_t kMcuBlockCommandH8S2145 = 0x30;
constexpr uint8_t kMcuLongCommand = 0x42;
constexpr uint8_t kStringsCommand = 0x59;

// An MCU sequence word holds the number in its low 15 bits and the first-piece flag in the top
// one: 0x8005 is block 5, starting a piece. Comparisons mask the flag off.
constexpr uint16_t kSequenceMask = 0x7FFF;
constexpr uint16_t kFirstPieceFlag = 0x8000;

constexpr const char* kMcuFlash = "MCU flash memory";
constexpr const char* kFlashDrive = "flash drive";

// A block as sent, with its own copy of the data, so it can be sent again after the caller has
// reused its buffer.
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
  // Used by file requests only; the other rings address BootAddress.
  uint8_t unitAddress = 0;
  uint8_t driveNo = 0;
  uint16_t fileNo = 0;
  bool h8s2145 = false;
};

// One acknowledgement as read from the reply (fields a ring does not carry stay 0).
struct Ack {
  bool good = false;  // FinishReply passed
  uint8_t address = 0;
  uint8_t function = 0;
  uint16_t echo = 0;  // command echo; the code byte of a file acknowledgement
  uint32_t key = 0;
  uint32_t flashAddress = 0;
  uint8_t extra = 0;  // the byte before the status
  uint8_t status = 0;
  uint8_t driveNo = 0;
  uint16_t fileNo = 0;
};

enum class Matching {
  kSelective,   // each block acknowledged by its key, in any order; resend the oldest
  kCumulative,  // a sequence number retires every block up to it; resend all (go-back-N)
  kFile,        // an offset retires every block up to it, or refuses; recovery procedure
};

// What differs between the rings.
struct RingKind {
  // Ring size in slots, one more than the number of blocks it can hold.
  int slots;
  Matching matching;
  // Bytes in one acknowledgement; it must equal what readAck takes from the reply.
  int32_t ackLength;
  // Chooses SendLengthFramePacket instead of SendPacket for the ring's requests.
  bool lengthFramed;
  int keyDigits;  // hex digits of keys in the ACK MISSING line
  // What a non-zero acknowledgement status means ("flash drive"); null: not examined.
  const char* statusFailure;
  int32_t (*putRequest)(const Target& target, const Slot& slot);  // returns its length
  void (*readAck)(Ack& ack);
  uint16_t (*ackEcho)(const Target& target);
  // Called by the selective and cumulative waits. The file ring leaves it null because WaitFile
  // writes its own lines.
  void (*writeAckMissing)(const RingKind& kind, const Slot& oldest, const Ack& ack);
};

// --- Request and acknowledgement layouts ----------------------------------------------------

void PutData(const Slot& slot) {
  for (int32_t i = 0; i < slot.length; ++i) PutRequestByte(slot.data[i]);
}

void PutRpcHead(uint8_t command) {
  PutRequestByte(BootAddress);
  PutRequestByte(kRpcFunction);
  PutRequestByte(kRpcGroup);
  PutRequestByte(command);
}

// Seven bytes come before the data: four of head, two of offset, one of length. The offset fits 16
// bits because BufferedWrite refuses records above 0xFFFF bytes.
int32_t PutChunkRequest(const Target&, const Slot& slot) {
  PutRpcHead(kChunkCommand);
  PutRequestWord(static_cast<uint16_t>(slot.key));
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return 7 + slot.length;
}

int32_t PutProgrammerBlockRequest(const Target&, const Slot& slot) {
  PutRpcHead(kProgrammerBlockCommand);
  PutRequestLong(slot.key);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return 9 + slot.length;
}

// The key goes out with its first-piece flag, which is why the slot keeps the whole sequence word.
// Before the data: four bytes of head, two of sequence, four of address and one of length, 11 in
// all.
int32_t PutMcuBlockRequest(const Target& target, const Slot& slot) {
  PutRpcHead(target.h8s2145 ? kMcuWindowCommandH8S2145 : kMcuWindowCommand);
  PutRequestWord(static_cast<uint16_t>(slot.key));
  PutRequestLong(slot.address);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return 11 + slot.length;
}

// Set by StartFileRing. It is combined with LongFramesAllowed at each send, so a resent block
// takes the form in force at that moment, not the one it first went out in.
bool FileWindowFrames = false;

// The short form takes 11 bytes before the data: address, function, operation, drive, two of file
// number, four of offset and one of length. The long form adds its form byte, making 12.
int32_t PutFileBlockRequest(const Target& target, const Slot& slot) {
  const bool longForm = FileWindowFrames && LongFramesAllowed;
  PutRequestByte(target.unitAddress);
  if (longForm) {
    PutRequestByte(kLongFileFunction);
    PutRequestByte(kLongFileForm);
  } else {
    PutRequestByte(kFileFunction);
  }
  PutRequestByte(kFileWrite);
  PutRequestByte(target.driveNo);
  PutRequestWord(target.fileNo);
  PutRequestLong(slot.key);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return (longForm ? 12 : 11) + slot.length;
}

int32_t PutStringsBlockRequest(const Target&, const Slot& slot) {
  PutRpcHead(kStringsCommand);
  PutRequestLong(slot.key);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return 9 + slot.length;
}

// Takes the four leading bytes; the ring's own fields must be read after this, in reply order.
void ReadRpcHead(Ack& ack) {
  ack.address = GetReplyByte();
  ack.function = GetReplyByte();
  ack.echo = GetReplyWord();
}

void ReadChunkAck(Ack& ack) {
  ReadRpcHead(ack);
  ack.key = GetReplyWord();
  ack.status = GetReplyByte();
}

// StopAndWaitWrite compares the last byte of the reply to this same command with the block length.
// A non-zero value here is therefore normal, and the ring's kind leaves statusFailure null.
void ReadProgrammerBlockAck(Ack& ack) {
  ReadRpcHead(ack);
  ack.key = GetReplyLong();
  ack.status = GetReplyByte();
}

void ReadMcuBlockAck(Ack& ack) {
  ReadRpcHead(ack);
  ack.key = GetReplyWord();
  ack.flashAddress = GetReplyLong();
  ack.extra = GetReplyByte();
  ack.status = GetReplyByte();
}

// A file acknowledgement has a one-byte operation code where the other replies have a two-byte
// echo, so it does not go through ReadRpcHead.
void ReadFileBlockAck(Ack& ack) {
  ack.address = GetReplyByte();
  ack.function = GetReplyByte();
  ack.echo = GetReplyByte();
  ack.driveNo = GetReplyByte();
  ack.fileNo = GetReplyWord();
  ack.key = GetReplyLong();
  ack.extra = GetReplyByte();
  ack.status = GetReplyByte();
}

void ReadStringsBlockAck(Ack& ack) {
  ReadRpcHead(ack);
  ack.key = GetReplyLong();
  ack.extra = GetReplyByte();
  ack.status = GetReplyByte();
}

// The group fills the high byte and the command code the low one: 0x10 and 0x38 give 0x1038.
uint16_t Echo(uint8_t command) { return static_cast<uint16_t>(kRpcGroup << 8 | command); }
uint16_t ChunkEcho(const Target&) { return Echo(kChunkCommand); }
uint16_t ProgrammerBlockEcho(const Target&) { return Echo(kProgrammerBlockCommand); }
// Must make the same choice as PutMcuBlockRequest; otherwise good acknowledgements would be taken
// for answers to another command.
uint16_t McuBlockEcho(const Target& target) {
  return Echo(target.h8s2145 ? kMcuWindowCommandH8S2145 : kMcuWindowCommand);
}
uint16_t StringsEcho(const Target&) { return Echo(kStringsCommand); }
// Fills the table entry for the file ring, whose acknowledgements are checked in ReadFileAck and
// not by echo.
uint16_t NoEcho(const Target&) { return 0; }

// --- Messages ---------------------------------------------------------------------------

void WriteBang() { WriteConsoleMark("!"); }

void WriteFailed() { WriteText(DebugSink(), "FAILED\r\n"); }

// The address shown is whatever the caller passes: a flash address for MCU writes, but the offset
// within the file or the strings for the flash drive.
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

// "ACK MISSING FOR 0080 - GOT 1 FC45 $1038 $0000 0"
void WriteKeyedAckMissing(const RingKind& kind, const Slot& oldest, const Ack& ack) {
  TextSink debug = DebugSink();
  WriteText(debug, "ACK MISSING FOR ");
  WriteHex(debug, oldest.key, kind.keyDigits);
  WriteText(debug, " - GOT ");
  WriteInt(debug, ack.address);
  WriteText(debug, " FC");
  WriteHex(debug, ack.function, 2);
  WriteText(debug, " $");
  WriteHex(debug, ack.echo, 4);
  WriteText(debug, " $");
  WriteHex(debug, ack.key, kind.keyDigits);
  WriteText(debug, " ");
  WriteInt(debug, ack.status);
  WriteText(debug, "\r\n");
}

// "ACK MISSING FOR 0003 - GOT 1 FC45 $1041 0002 $00001000 128"
void WriteMcuAckMissing(const RingKind&, const Slot& oldest, const Ack& ack) {
  TextSink debug = DebugSink();
  WriteText(debug, "ACK MISSING FOR ");
  WriteHex(debug, oldest.key & kSequenceMask, 4);
  WriteText(debug, " - GOT ");
  WriteInt(debug, ack.address);
  WriteText(debug, " FC");
  WriteHex(debug, ack.function, 2);
  WriteText(debug, " $");
  WriteHex(debug, ack.echo, 4);
  WriteText(debug, " ");
  WriteHex(debug, ack.key & kSequenceMask, 4);
  WriteText(debug, " $");
  WriteHex(debug, ack.flashAddress, 8);
  WriteText(debug, " ");
  WriteInt(debug, ack.extra);
  WriteText(debug, "\r\n");
}

// The strings ring marks a missing acknowledgement with "!" only.
void WriteBareAckMissing(const RingKind&, const Slot&, const Ack&) { WriteText(DebugSink(), "!"); }

// "ACK MISSING FOR 00000080 - GOT 01.0131 $00000000" (and the NACK form).
void WriteFileAckLine(const char* lead, const Slot& oldest, const Target& target,
                      uint32_t lastOffset) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteHex(debug, oldest.key, 8);
  WriteText(debug, " - GOT ");
  WriteHex(debug, target.driveNo, 2);
  WriteText(debug, ".");
  WriteHex(debug, target.fileNo, 4);
  WriteText(debug, " $");
  WriteHex(debug, lastOffset, 8);
  WriteText(debug, "\r\n");
  WriteBang();
}

// --- The rings ----------------------------------------------------------------------------

const RingKind kChunkKind = {.slots = 17,
                             .matching = Matching::kSelective,
                             .ackLength = 7,
                             .lengthFramed = false,
                             .keyDigits = 4,
                             .statusFailure = nullptr,
                             .putRequest = PutChunkRequest,
                             .readAck = ReadChunkAck,
                             .ackEcho = ChunkEcho,
                             .writeAckMissing = WriteKeyedAckMissing};
const RingKind kProgrammerBlockKind = {.slots = 17,
                                       .matching = Matching::kSelective,
                                       .ackLength = 9,
                                       .lengthFramed = false,
                                       .keyDigits = 8,
                                       .statusFailure = nullptr,
                                       .putRequest = PutProgrammerBlockRequest,
                                       .readAck = ReadProgrammerBlockAck,
                                       .ackEcho = ProgrammerBlockEcho,
                                       .writeAckMissing = WriteKeyedAckMissing};
// Cumulative matching relies on the sequence numbers rising from one queued block to the next.
const RingKind kMcuBlockKind = {.slots = 17,
                                .matching = Matching::kCumulative,
                                .ackLength = 12,
                                .lengthFramed = false,
                                .keyDigits = 4,
                                .statusFailure = kMcuFlash,
                                .putRequest = PutMcuBlockRequest,
                                .readAck = ReadMcuBlockAck,
                                .ackEcho = McuBlockEcho,
                                .writeAckMissing = WriteMcuAckMissing};
// Nine slots allow eight outstanding blocks, which is also the default limit. The acknowledgement
// is 12 bytes for both request forms.
const RingKind kFileBlockKind = {.slots = 9,
                                 .matching = Matching::kFile,
                                 .ackLength = 12,
                                 .lengthFramed = true,
                                 .keyDigits = 8,
                                 .statusFailure = kFlashDrive,
                                 .putRequest = PutFileBlockRequest,
                                 .readAck = ReadFileBlockAck,
                                 .ackEcho = NoEcho,
                                 .writeAckMissing = nullptr};
const RingKind kStringsBlockKind = {.slots = 9,
                                    .matching = Matching::kSelective,
                                    .ackLength = 10,
                                    .lengthFramed = false,
                                    .keyDigits = 8,
                                    .statusFailure = kFlashDrive,
                                    .putRequest = PutStringsBlockRequest,
                                    .readAck = ReadStringsBlockAck,
                                    .ackEcho = StringsEcho,
                                    .writeAckMissing = WriteBareAckMissing};

// Outstanding blocks lie from `oldest` up to but not including `next`, wrapping at the kind's slot
// count. Equal indexes mean an empty ring, and `outstanding` must move together with them.
struct Ring {
  const RingKind* kind;
  Slot slots[kMaxSlots];
  int oldest = 0;
  int next = 0;
  int outstanding = 0;
  int limit = kDefaultWindowLimit;
};

// RingOf uses the numeric value of WindowRing as the index, so the rows must stay in the order of
// that enumeration. The two chunk rings share a kind but keep separate slots and limits.
Ring Rings[] = {
    {&kChunkKind, {}, 0, 0, 0, kDefaultWindowLimit},
    {&kChunkKind, {}, 0, 0, 0, kDefaultWindowLimit},
    {&kProgrammerBlockKind, {}, 0, 0, 0, kDefaultWindowLimit},
    {&kMcuBlockKind, {}, 0, 0, 0, kDefaultWindowLimit},
    {&kFileBlockKind, {}, 0, 0, 0, kDefaultWindowLimit},
    {&kStringsBlockKind, {}, 0, 0, 0, kDefaultWindowLimit},
};

Ring& RingOf(WindowRing id) { return Rings[static_cast<int>(id)]; }

bool Empty(const Ring& ring) { return ring.oldest == ring.next; }
// One slot is left unused so that a full ring differs from an empty one: with 17 slots, oldest 0
// and next 16, (16 + 1) % 17 is 0, so the ring is full with 16 blocks.
bool Full(const Ring& ring) { return (ring.next + 1) % ring.kind->slots == ring.oldest; }
int Advance(const Ring& ring, int index) { return (index + 1) % ring.kind->slots; }
Slot& Oldest(Ring& ring) { return ring.slots[ring.oldest]; }

// Leaves the limit and the slot contents alone; Queue overwrites a slot before it is used again.
void Clear(Ring& ring) {
  ring.oldest = 0;
  ring.next = 0;
  ring.outstanding = 0;
}

// The ring must not be empty, or the indexes and the count would no longer agree.
void Retire(Ring& ring) {
  ring.oldest = Advance(ring, ring.oldest);
  --ring.outstanding;
}

// The length returned by putRequest must match the bytes it put, because the packet is sent with
// that length. Nothing is reported back: a lost block shows only as a missing acknowledgement.
void SendSlot(const Ring& ring, const Target& target, const Slot& slot) {
  StartRequest();
  const int32_t n = ring.kind->putRequest(target, slot);
  if (ring.kind->lengthFramed) {
    SendLengthFramePacket(RunPort, n);
  } else {
    SendPacket(RunPort, n);
  }
}

void ResendAll(Ring& ring, const Target& target) {
  for (int i = ring.oldest; i != ring.next; i = Advance(ring, i)) {
    SendSlot(ring, target, ring.slots[i]);
  }
}

// The result of RecvPacket is not needed here, since `good` carries the verdict of FinishReply.
// The fields are read even from a bad reply so that the trace line can show them, and must be
// tested together with `good`.
Ack ReadAck(const Ring& ring) {
  Ack ack;
  RecvPacket(RunPort, ring.kind->ackLength);
  ring.kind->readAck(ack);
  ack.good = FinishReply(RunPort);
  return ack;
}

bool IsRpcAck(const Ring& ring, const Target& target, const Ack& ack) {
  return ack.good && ack.address == BootAddress && ack.function == kRpcFunction &&
         ack.echo == ring.kind->ackEcho(target);
}

// Acknowledgements may come out of order. With blocks 0, 128 and 256 outstanding, an
// acknowledgement of 128 marks the second slot and the wait for 0 goes on; when 128 becomes the
// oldest, its wait ends without reading a reply. An early acknowledgement still counts as one of
// the attempts.
bool WaitSelective(Ring& ring, const Target& target) {
  int attempts = 0;
  while (!Oldest(ring).acknowledged) {
    const Ack ack = ReadAck(ring);
    // Only silence or a damaged reply causes a resend. An intact reply to something else leaves
    // the block possibly still on its way, so the loop just reads again.
    if (!ack.good) {
      SendSlot(ring, target, Oldest(ring));
    } else if (IsRpcAck(ring, target, ack)) {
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
    ring.kind->writeAckMissing(*ring.kind, Oldest(ring), ack);
    WriteBang();
    if (++attempts >= kAckAttempts) {
      WriteFailed();
      return false;
    }
  }
  // The status may have been recorded during an earlier wait. It is examined only now, so a
  // failure is reported when its block's turn comes.
  const Slot done = Oldest(ring);
  Retire(ring);
  if (ring.kind->statusFailure != nullptr && done.status != 0) {
    WriteHardwareFailure(ring.kind->statusFailure, done.key, done.status);
    return false;
  }
  return true;
}

// With blocks 3, 4 and 5 outstanding, an acknowledgement of 4 retires 3 and 4 and the call
// succeeds with 5 still in the ring. One successful wait can therefore free several slots.
bool WaitCumulative(Ring& ring, const Target& target) {
  int attempts = 0;
  for (;;) {
    const Ack ack = ReadAck(ring);
    if (!ack.good) {
      ResendAll(ring, target);
    } else if (IsRpcAck(ring, target, ack)) {
      const uint32_t last = ack.key & kSequenceMask;
      // An acknowledgement older than the oldest block, such as 4 when 5 is the oldest, retires
      // nothing and counts as a failed attempt.
      if ((Oldest(ring).key & kSequenceMask) <= last) {
        while (!Empty(ring) && (Oldest(ring).key & kSequenceMask) <= last) Retire(ring);
        if (ack.status == 0) return true;
        // Shows the address from the reply, since the block that failed need not be the oldest
        // one.
        WriteHardwareFailure(ring.kind->statusFailure, ack.flashAddress, ack.status);
        return false;
      }
    }
    ring.kind->writeAckMissing(*ring.kind, Oldest(ring), ack);
    WriteBang();
    if (++attempts >= kAckAttempts) {
      WriteFailed();
      return false;
    }
  }
}

// Reads replies until one is an acknowledgement or refusal of this file, or ReplyTimeout
// has passed. lastOffset follows every reply read.
bool ReadFileAck(const Ring& ring, const Target& target, Ack& ack, uint32_t& lastOffset) {
  // Returns false in two cases: a receive brings nothing, or replies keep coming but none belongs
  // to this file within the time limit. The elapsed time is an unsigned difference, so it stays
  // right when the tick count wraps.
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (!RecvPacket(RunPort, ring.kind->ackLength)) {
      WriteText(DebugSink(), "no data received from comm port\r\n");
      return false;
    }
    // Starts from zeros so that nothing from the previous reply remains in the fields.
    ack = Ack{};
    ring.kind->readAck(ack);
    ack.good = FinishReply(RunPort);
    lastOffset = ack.key;
    // The short function code is expected even when the block went out in the long form.
    // Acknowledgements and refusals both pass; the caller tells them apart by `echo`.
    if (ack.good && ack.function == kFileFunction && ack.driveNo == target.driveNo &&
        ack.fileNo == target.fileNo && (ack.echo == kFileAcknowledge || ack.echo == kFileRefuse)) {
      return true;
    }
    // A negative limit counts as 0, because the cast would otherwise turn it into a very long
    // wait. At 0 the first unrelated reply ends the search.
    if (platform::TickCount() - start >= static_cast<uint32_t>(std::max(ReplyTimeout, 0))) {
      return false;
    }
  }
}

// An acknowledgement retires every block up to its offset.
bool CoversOldest(Ring& ring, const Ack& ack) {
  // A refusal does not confirm a block, whatever offset it carries.
  return ack.echo == kFileAcknowledge && ack.key >= Oldest(ring).key;
}

// Relies on offsets rising through the ring: with 0, 128 and 256 outstanding, offset 128 retires
// the first two and stops at the third.
void RetireCovered(Ring& ring, uint32_t offset) {
  while (!Empty(ring) && Oldest(ring).key <= offset) Retire(ring);
}

// The unit refused a block or went silent: resend the oldest block until it is confirmed,
// reopening the port once on a direct link, and then confirm the rest one at a time.
bool RecoverFileBlocks(Ring& ring, const Target& target) {
  while (!Empty(ring)) {
    // The count starts again for each block that has to be confirmed, so a long ring may take many
    // more than kAckAttempts sends in total.
    int attempts = 0;
    bool retired = false;
    while (!retired) {
      if (attempts >= kAckAttempts) {
        WriteFailed();
        return false;
      }
      // The first attempt is a plain resend; the port is reopened only when that brought no
      // answer, and not through a proxy.
      if (attempts == 1 && !ProxyMode) ChangeBaudRate();
      SendSlot(ring, target, Oldest(ring));
      // From the third attempt on, the block goes out twice, so one lost copy does not cost the
      // attempt. A second acknowledgement then lies below the next block's offset and is read
      // past.
      if (attempts >= 2) SendSlot(ring, target, Oldest(ring));
      // Refusals and acknowledgements of earlier blocks are skipped without a resend and without
      // using an attempt. Sending again for each of them would draw still more late replies.
      for (;;) {
        Ack ack;
        uint32_t lastOffset = 0;
        if (!ReadFileAck(ring, target, ack, lastOffset)) {
          ++attempts;
          break;
        }
        if (ack.status != 0) {
          WriteHardwareFailure(kFlashDrive, ack.key, ack.status);
          return false;
        }
        if (CoversOldest(ring, ack)) {
          RetireCovered(ring, ack.key);
          retired = true;
          break;
        }
      }
    }
  }
  return true;
}

// Normal flow ends at the first acknowledgement that covers the oldest block. Silence or a refusal
// hands the whole ring to RecoverFileBlocks, which returns true only when it is empty, so success
// here can mean more than one block confirmed.
bool WaitFile(Ring& ring, const Target& target) {
  uint32_t lastOffset = 0;
  for (int replies = 0;;) {
    Ack ack;
    if (!ReadFileAck(ring, target, ack, lastOffset)) {
      WriteFileAckLine("ACK MISSING FOR ", Oldest(ring), target, lastOffset);
      return RecoverFileBlocks(ring, target);
    }
    // Checked before the offset: a reported write failure ends the transfer whichever block it
    // names, and no resend is tried.
    if (ack.status != 0) {
      WriteHardwareFailure(kFlashDrive, ack.key, ack.status);
      return false;
    }
    if (CoversOldest(ring, ack)) {
      RetireCovered(ring, ack.key);
      return true;
    }
    if (ack.echo == kFileRefuse) {
      WriteFileAckLine("NACK FOR ", Oldest(ring), target, lastOffset);
      return RecoverFileBlocks(ring, target);
    }
    // Counts acknowledgements of blocks already retired; silence and refusals have left the loop
    // before this.
    if (++replies >= kAckAttempts) {
      WriteFailed();
      return false;
    }
  }
}

// Waits for the oldest block of a ring; a failure empties the ring.
bool WaitOldest(Ring& ring, const Target& target) {
  // Nothing outstanding counts as success, so a caller may wait without first checking the count.
  if (Empty(ring)) return true;
  bool ok = false;
  switch (ring.kind->matching) {
    case Matching::kSelective:
      ok = WaitSelective(ring, target);
      break;
    case Matching::kCumulative:
      ok = WaitCumulative(ring, target);
      break;
    case Matching::kFile:
      ok = WaitFile(ring, target);
      break;
  }
  // The remaining blocks are forgotten, not resent, so after a failure the caller has to restart
  // its transfer rather than go on queueing.
  if (!ok) Clear(ring);
  return ok;
}

// Ends because a successful wait retires at least one block and a failed one leaves the loop.
bool Drain(Ring& ring, const Target& target) {
  while (!Empty(ring)) {
    if (!WaitOldest(ring, target)) return false;
  }
  return true;
}

// Protects the fixed array in a slot and keeps the length within its one-byte field. Zero is a
// valid length.
bool CheckBlockLength(int32_t length) {
  if (length >= 0 && length <= kWindowBlockSize) return true;
  TextSink info = InfoSink();
  WriteText(info, "ERROR: window block too long (");
  WriteInt(info, length);
  WriteText(info, ")\r\n");
  return false;
}

// Sends a block and keeps it in the ring, first waiting for the oldest block while the
// window is full.
bool Queue(Ring& ring, const Target& target, uint32_t key, uint32_t address, const uint8_t* data,
           int32_t length) {
  if (!CheckBlockLength(length)) {
    Clear(ring);
    return false;
  }
  // The limit may be set below the ring's capacity, so both are tested. The loop allows for a
  // limit lowered while more blocks than that were outstanding.
  while (ring.outstanding >= ring.limit || Full(ring)) {
    if (!WaitOldest(ring, target)) return false;
  }
  Slot& slot = ring.slots[ring.next];
  slot.key = key;
  slot.address = address;
  // Skipped for an empty block, so `data` may then be null.
  if (length > 0) std::memcpy(slot.data, data, length);
  slot.length = length;
  slot.acknowledged = false;
  slot.status = 0;
  SendSlot(ring, target, slot);
  ring.next = Advance(ring, ring.next);
  ++ring.outstanding;
  return true;
}

// --- Writes without a window --------------------------------------------------------------

bool CheckRequestFits(int32_t length, int32_t head) {
  // Leaves room for the bytes ahead of the data, so the whole request stays within the request
  // buffer.
  if (length >= 0 && length <= kRequestBufferSize - head) return true;
  TextSink info = InfoSink();
  WriteText(info, "ERROR: block too long for one request (");
  WriteInt(info, length);
  WriteText(info, ")\r\n");
  return false;
}

// One record written and confirmed before the next is sent. Records above 128 bytes use the
// long command with a 16-bit length; the program waits until the request is on the wire
// before it starts the reply time limit. MCU commands carry a result byte in the reply.
bool StopAndWaitWrite(uint8_t shortCommand, uint8_t longCommand, bool withResult, uint32_t address,
                      const uint8_t* data, int32_t length) {
  const bool wide = length > kWindowBlockSize;
  // Four bytes of head and four of address, then one or two of length. The reply repeats these
  // fields without the data, so its length is the same plus the result byte: a 200-byte MCU record
  // sends 210 bytes and expects 11 back.
  const int32_t head = wide ? 10 : 9;
  if (!CheckRequestFits(length, head)) return false;
  const uint8_t command = wide ? longCommand : shortCommand;
  const int32_t replyLength = head + (withResult ? 1 : 0);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    StartRequest();
    PutRpcHead(command);
    PutRequestLong(address);
    if (wide) {
      PutRequestWord(static_cast<uint16_t>(length));
    } else {
      PutRequestByte(static_cast<uint8_t>(length));
    }
    for (int32_t i = 0; i < length; ++i) PutRequestByte(data[i]);
    SendPacket(RunPort, head + length);
    if (wide) FlushWrites(RunPort);

    RecvPacket(RunPort, replyLength);
    const uint8_t replyAddress = GetReplyByte();
    const uint8_t function = GetReplyByte();
    const uint16_t echo = GetReplyWord();
    const uint32_t flashAddress = GetReplyLong();
    const uint32_t count = wide ? GetReplyWord() : GetReplyByte();
    const uint8_t result = withResult ? GetReplyByte() : 0;
    const bool good = FinishReply(RunPort);
    // Address and count must match too, so a late reply to another record is not taken as
    // confirmation of this one.
    if (good && replyAddress == BootAddress && function == kRpcFunction && echo == Echo(command) &&
        flashAddress == address && count == static_cast<uint32_t>(length)) {
      // A matching reply with a non-zero result is the unit's final answer: it is reported and not
      // retried, unlike a missing or wrong reply.
      if (result == 0) return true;
      WriteHardwareFailure(kMcuFlash, address, result);
      return false;
    }
    TextSink debug = DebugSink();
    WriteText(debug, "BAD REPLY FOR ");
    WriteHex(debug, address, 8);
    WriteText(debug, " - GOT ");
    WriteInt(debug, replyAddress);
    WriteText(debug, " FC");
    WriteHex(debug, function, 2);
    WriteText(debug, " $");
    WriteHex(debug, echo, 4);
    WriteText(debug, " $");
    WriteHex(debug, flashAddress, 8);
    WriteText(debug, " ");
    WriteInt(debug, count);
    WriteText(debug, "\r\n");
    WriteBang();
  }
  WriteFailed();
  return false;
}

// Through a buffering proxy: the record goes out in numbered chunks of up to 128 bytes,
// which the proxy collects; the commit then has it written.
bool BufferedWrite(Ring& chunks, uint8_t commitCommand, bool withResult, uint32_t address,
                   const uint8_t* data, int32_t length) {
  // The chunk offset and the commit length are both 16-bit fields. A length of zero passes: no
  // chunk is sent, only the commit.
  if (length < 0 || length > 0xFFFF) {
    TextSink info = InfoSink();
    WriteText(info, "ERROR: block too long for the buffered protocol (");
    WriteInt(info, length);
    WriteText(info, ")\r\n");
    return false;
  }
  const Target target;
  for (int32_t offset = 0; offset < length; offset += kWindowBlockSize) {
    // The last chunk takes what is left: 300 bytes go out as 128, 128 and 44 at offsets 0, 128 and
    // 256.
    const int32_t chunk = std::min(kWindowBlockSize, length - offset);
    if (!Queue(chunks, target, static_cast<uint32_t>(offset), 0, data + offset, chunk)) {
      return false;
    }
  }
  // All chunks must be confirmed before the commit, which carries only the address and total
  // length and could not tell which chunk was lost.
  if (!Drain(chunks, target)) return false;

  const int32_t replyLength = withResult ? 11 : 10;
  // A retry repeats only the commit; the chunks were confirmed above and are not sent again.
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    StartRequest();
    PutRpcHead(commitCommand);
    PutRequestLong(address);
    PutRequestWord(static_cast<uint16_t>(length));
    SendPacket(RunPort, 10);
    RecvPacket(RunPort, replyLength);
    const uint8_t replyAddress = GetReplyByte();
    const uint8_t function = GetReplyByte();
    const uint16_t echo = GetReplyWord();
    const uint32_t flashAddress = GetReplyLong();
    const uint16_t committed = GetReplyWord();
    const uint8_t result = withResult ? GetReplyByte() : 0;
    const bool good = FinishReply(RunPort);
    if (good && replyAddress == BootAddress && function == kRpcFunction &&
        echo == Echo(commitCommand) && flashAddress == address &&
        committed == static_cast<uint16_t>(length)) {
      if (result == 0) return true;
      WriteHardwareFailure(kMcuFlash, address, result);
      return false;
    }
  }
  WriteFailed();
  return false;
}

Target McuTarget(const Unit& unit) {
  Target target;
  target.h8s2145 = unit.McuType == kMcuH8S2145;
  return target;
}

// The target is not stored in the ring. Resends and acknowledgement checks use the target of the
// waiting call, so a wait or drain must name the same unit, drive and file as the queued blocks.
Target FileTarget(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo) {
  Target target;
  target.unitAddress = unitAddress;
  target.driveNo = driveNo;
  target.fileNo = fileNo;
  return target;
}

}  // namespace

// The upper bound is the ring's real capacity, 16 or 8 blocks; the lower bound of 1 keeps Queue
// from waiting on an empty ring forever. Blocks already outstanding stay, and the next Queue waits
// until there is room.
void SetWindowLimit(WindowRing id, int limit) {
  Ring& ring = RingOf(id);
  ring.limit = std::clamp(limit, 1, ring.kind->slots - 1);
}

int WindowLimit(WindowRing id) { return RingOf(id).limit; }

int WindowOutstanding(WindowRing id) { return RingOf(id).outstanding; }

// Drops the blocks without waiting, so their acknowledgements may still arrive and be read by a
// later wait.
void EmptyWindow(WindowRing id) { Clear(RingOf(id)); }

void ResetWindows() {
  for (Ring& ring : Rings) {
    Clear(ring);
    ring.limit = kDefaultWindowLimit;
  }
  McuBlockSequence = 0;
  FileWindowFrames = false;
}

// Duplex takes precedence over the buffered protocol. In duplex mode true means only that the
// block was sent and queued, so the caller must drain before relying on it; the other two paths
// return after confirmation.
bool WriteProgrammerBlock(uint32_t address, const uint8_t* data, int32_t length) {
  if (DuplexComms) {
    return Queue(RingOf(WindowRing::kProgrammerBlocks), Target{}, address, address, data, length);
  }
  if (BufferedProtocol) {
    return BufferedWrite(RingOf(WindowRing::kProgrammerChunks), kProgrammerCommitCommand, false,
                         address, data, length);
  }
  return StopAndWaitWrite(kProgrammerBlockCommand, kProgrammerLongCommand, false, address, data,
                          length);
}

// Only duplex writes fill this ring, so with it empty in the other modes this returns true at
// once.
bool WaitProgrammerBlock() { return WaitOldest(RingOf(WindowRing::kProgrammerBlocks), Target{}); }

bool DrainProgrammerBlocks() { return Drain(RingOf(WindowRing::kProgrammerBlocks), Target{}); }

bool WriteMcuBlock(const Unit& unit, uint32_t address, const uint8_t* data, int32_t length,
                   bool firstPiece) {
  if (DuplexComms) {
    // The flag shares the word with the number: sequence 5 gives 0x8005 for a first piece and
    // 0x0005 otherwise.
    const uint16_t word = static_cast<uint16_t>((McuBlockSequence & kSequenceMask) |
                                                (firstPiece ? kFirstPieceFlag : 0));
    if (!Queue(RingOf(WindowRing::kMcuBlocks), McuTarget(unit), word, address, data, length)) {
      return false;
    }
    // Advanced only after Queue succeeds, so a block that was not queued leaves no gap in the
    // numbering.
    McuBlockSequence = static_cast<uint16_t>((McuBlockSequence + 1) & kSequenceMask);
    return true;
  }
  if (BufferedProtocol) {
    return BufferedWrite(RingOf(WindowRing::kMcuChunks), kMcuCommitCommand, true, address, data,
                         length);
  }
  const bool h8s2145 = unit.McuType == kMcuH8S2145;
  // The unit type selects only the short command; records above 128 bytes use the same long
  // command for both types.
  return StopAndWaitWrite(h8s2145 ? kMcuBlockCommandH8S2145 : kMcuBlockCommand, kMcuLongCommand,
                          true, address, data, length);
}

bool WaitMcuBlock(const Unit& unit) {
  return WaitOldest(RingOf(WindowRing::kMcuBlocks), McuTarget(unit));
}

bool DrainMcuBlocks(const Unit& unit) {
  return Drain(RingOf(WindowRing::kMcuBlocks), McuTarget(unit));
}

// Call it before queueing a new file. The ring does not record which file a block belongs to, so
// leftovers would be resent under the new file's number.
void StartFileRing(bool windowFrames) {
  Clear(RingOf(WindowRing::kFileBlocks));
  FileWindowFrames = windowFrames;
}

// Sends from a temporary slot without touching the ring: the block is not counted as outstanding,
// WaitFileBlock does not wait for it, and it is not resent. A wrong length is reported on the
// console sink and nothing is sent.
void SendFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                   const uint8_t* data, int32_t length) {
  if (!CheckBlockLength(length)) return;
  Slot slot;
  slot.key = offset;
  if (length > 0) std::memcpy(slot.data, data, length);
  slot.length = length;
  SendSlot(RingOf(WindowRing::kFileBlocks), FileTarget(unitAddress, driveNo, fileNo), slot);
}

// Blocks must be queued in rising offset order, because an acknowledgement retires everything up
// to its offset.
bool QueueFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                    const uint8_t* data, int32_t length) {
  return Queue(RingOf(WindowRing::kFileBlocks), FileTarget(unitAddress, driveNo, fileNo), offset,
               offset, data, length);
}

bool WaitFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo) {
  return WaitOldest(RingOf(WindowRing::kFileBlocks), FileTarget(unitAddress, driveNo, fileNo));
}

// Confirms the blocks still outstanding; until this returns true, the last queued blocks may not
// have been written.
bool OverlappedWriteFinish(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo) {
  return Drain(RingOf(WindowRing::kFileBlocks), FileTarget(unitAddress, driveNo, fileNo));
}

// True means sent and queued. A write failure of this block shows up in a later send, wait or
// finish call, when the block has become the oldest.
bool SendStringsBlock(uint32_t offset, const uint8_t* data, int32_t length) {
  return Queue(RingOf(WindowRing::kStringsBlocks), Target{}, offset, offset, data, length);
}

bool WaitStringsBlock() { return WaitOldest(RingOf(WindowRing::kStringsBlocks), Target{}); }

bool FinishStringsBlocks() { return Drain(RingOf(WindowRing::kStringsBlocks), Target{}); }
