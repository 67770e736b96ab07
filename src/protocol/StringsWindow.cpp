// Strings-file blocks in duplex mode, acknowledged one by one in any order; a non-zero status
// is a failed write of the unit's EEPROM.
//
//   request:         [BootAddress] 0x45 0x10 0x59, offset (32), length (8), data
//   acknowledgement: address, 0x45, 0x10 0x59, offset (32), length (8), status (8)
#include "QuillSub/QuillSub.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/WindowRing.h"

namespace firmcaster {

namespace window {

namespace {

uint8_t StringsCommand(const Target&) { return kCmdWriteStringsBlock; }

int32_t PutStringsBlockRequest(const Target&, const Slot& slot) {
  PutCommandHead(RunLink.BootAddress, kCmdWriteStringsBlock);
  PutRequestLong(slot.key);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return kCommandHeadLength + 5 + slot.length;
}

void ReadStringsBlockAck(Ack& ack) {
  ack.echo = ReadReplyEcho();
  ack.key = GetReplyLong();
  ack.extra = GetReplyByte();
  ack.status = GetReplyByte();
}

// The strings ring marks a missing acknowledgement with "!" only.
void WriteBareAckMissing(const Slot&, const Ack&) { WriteText(DebugSink(), "!"); }

}  // namespace

const RingKind kStringsBlockKind = {.slots = 9,
                                    .ackLength = 10,
                                    .lengthFramed = false,
                                    .statusFailure = kFlashDrive,
                                    .ackCommand = StringsCommand,
                                    .putRequest = PutStringsBlockRequest,
                                    .readAck = ReadStringsBlockAck,
                                    .waitOldest = WaitSelective,
                                    .writeAckMissing = WriteBareAckMissing};

}  // namespace window

using window::RingOf;

bool SendStringsBlock(uint32_t offset, const uint8_t* data, int32_t length) {
  return window::Queue(RingOf(WindowRing::kStringsBlocks), window::Target{}, offset, offset, data,
                       length);
}

bool WaitStringsBlock() {
  return window::WaitOldest(RingOf(WindowRing::kStringsBlocks), window::Target{});
}

bool FinishStringsBlocks() {
  return window::Drain(RingOf(WindowRing::kStringsBlocks), window::Target{});
}

}  // namespace firmcaster
