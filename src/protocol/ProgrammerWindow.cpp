// The flash programmer download: programmer blocks in the duplex window, acknowledged one by
// one in any order; through a buffering proxy as chunks plus a commit; otherwise stop-and-wait.
//
//   request:         [BootAddress] 0x45 0x10 0x20, address (32), length (8), data
//   acknowledgement: address, 0x45, 0x10 0x20, address (32), status (8)
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/WindowRing.h"

namespace firmcaster {

namespace window {

namespace {

uint8_t ProgrammerBlockCommand(const Target&) { return kCmdProgrammerBlock; }

int32_t PutProgrammerBlockRequest(const Target&, const Slot& slot) {
  PutCommandHead(RunLink.BootAddress, kCmdProgrammerBlock);
  PutRequestLong(slot.key);
  PutRequestByte(static_cast<uint8_t>(slot.length));
  PutData(slot);
  return kCommandHeadLength + 5 + slot.length;
}

void ReadProgrammerBlockAck(Ack& ack) {
  ack.echo = ReadReplyEcho();
  ack.key = GetReplyLong();
  ack.status = GetReplyByte();
}

void WriteProgrammerAckMissing(const Slot& oldest, const Ack& ack) {
  WriteKeyedAckMissing(8, oldest, ack);
}

}  // namespace

const RingKind kProgrammerBlockKind = {.slots = 17,
                                       .ackLength = 9,
                                       .lengthFramed = false,
                                       .statusFailure = nullptr,
                                       .ackCommand = ProgrammerBlockCommand,
                                       .putRequest = PutProgrammerBlockRequest,
                                       .readAck = ReadProgrammerBlockAck,
                                       .waitOldest = WaitSelective,
                                       .writeAckMissing = WriteProgrammerAckMissing};

}  // namespace window

using window::RingOf;

namespace {

const BlockLayout kProgrammerLayout = {.window = WindowRing::kProgrammerBlocks,
                                       .chunks = WindowRing::kProgrammerChunks,
                                       .commitCommand = kCmdProgrammerCommit,
                                       .longCommand = kCmdProgrammerLongBlock,
                                       .withResult = false,
                                       .sequenced = false};

}  // namespace

bool WriteProgrammerBlock(uint32_t address, const uint8_t* data, int32_t length) {
  return LinkCarrier().Write(kProgrammerLayout, window::Target{},
                             {kCmdProgrammerBlock, address, data, length, false});
}

bool WaitProgrammerBlock() {
  return window::WaitOldest(RingOf(WindowRing::kProgrammerBlocks), window::Target{});
}

bool FinishProgrammerBlocks() { return LinkCarrier().Finish(kProgrammerLayout, window::Target{}); }

bool DrainProgrammerBlocks() {
  return window::Drain(RingOf(WindowRing::kProgrammerBlocks), window::Target{});
}

}  // namespace firmcaster
