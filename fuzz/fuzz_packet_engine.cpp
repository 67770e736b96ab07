// The frame finder and reply reader of the packet engine (protocol/PacketEngine): replies
// of known length collected from whatever arrives, length and proxy headers dropped, the
// CRC checked, a damaged reply resynchronised by sliding, the fields read and the end of the
// reply checked. Head: flags, then six ops of two bytes (kind, reply length); then the
// replies (ReplyLine.h), which may flood the line past the reply buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ReplyLine.h"
#include "ReplyRecorder.h"
#include "protocol/PacketEngine.h"
#include "serial/PortIo.h"

using namespace firmcaster;

namespace {

using fuzzing::Bytes;

constexpr int kOps = 6;

struct Op {
  uint8_t kind;
  uint8_t size;
};

// The reply length an op asks for: up to 127 bytes, or in steps of 160 up to past the end
// of the reply buffer.
int32_t ReplyLength(uint8_t size) { return size & 0x80 ? (size & 0x7F) * 160 : size; }

void CheckExchange() {
  const PacketEngineState& e = CurrentExchange;
  if (e.replyCount < 0 || e.replyCount > kReplyBufferSize || e.receivedCount < 0 ||
      e.receivedCount > kReplyBufferSize || e.readPosition < 0 ||
      e.requestLength < 0 || e.requestLength > kRequestBufferSize) {
    __builtin_trap();
  }
}

void Request(uint8_t kind) {
  // An RPC head, or a longer request (a file block, say) of up to 15 more bytes.
  StartRequest();
  PutRequestByte(5);
  PutRequestByte(0x45);
  PutRequestByte(0x10);
  PutRequestByte(0x15);
  for (int i = 0; i < (kind >> 4); ++i) PutRequestByte(static_cast<uint8_t>(i * 29));
  const int32_t n = CurrentExchange.requestLength;
  if (kind & 0x08) {
    SendLengthFramePacket(RunPort, n);
  } else {
    SendPacket(RunPort, n);
  }
}

void ReadFields(int32_t count, uint8_t kind) {
  for (int32_t i = 0; i < count; ++i) {
    switch ((kind + i) % 3) {
      case 0: GetReplyByte(); break;
      case 1: GetReplyWord(); ++i; break;
      default: GetReplyLong(); i += 3; break;
    }
  }
}

void RunOp(const Op& op) {
  const int32_t n = ReplyLength(op.size);
  switch (op.kind & 0x07) {
    case 0:  // a whole reply of known length
    case 1:
      Request(op.kind);
      if (RecvPacket(RunPort, n)) {
        ReadFields(n, op.kind);
        FinishReply(RunPort);
      }
      break;
    case 2:  // a reply in two parts, the second sized by the first
    case 3: {
      Request(op.kind);
      const int32_t first = n / 2;
      if (!RecvPartialPacket(RunPort, first)) break;
      ReadFields(first, op.kind);
      const int32_t second = GetReplyByte() % 64;
      if (!RecvPartialPacket(RunPort, second)) break;
      ReadFields(second, op.kind);
      FinishReply(RunPort);
      break;
    }
    case 4:  // the same request once more: a reply may already be waiting
      Request(op.kind);
      RecvPacket(RunPort, n);
      FinishReply(RunPort);
      break;
    case 5:  // fields read past the end of the reply
      Request(op.kind);
      if (RecvPacket(RunPort, n)) {
        ReadFields(n + 8, op.kind);
        FinishReply(RunPort);
      }
      break;
    case 6:  // resynchronisation on what is there
      SlidePacket(RunPort);
      break;
    default:  // stale bytes discarded
      FlushWrites(RunPort);
      StartRequest();
      break;
  }
  CheckExchange();
}

// The head: flags, then the ops.
void RunOps(const uint8_t* head) {
  fuzzing::RunGuarded([&] {
    for (int i = 0; i < kOps; ++i) RunOp(Op{head[1 + 2 * i], head[2 + 2 * i]});
  });
}

void WriteSeeds(const std::string& folder) {
  using fuzzing::kFlagDebug;
  using fuzzing::kFlagDetail;
  // ReadExtendedInfo answers with 26 data bytes after the echo.
  fuzzing::WriteReplySeeds(
      folder,
      {
          {"whole", "ta1.bus", {0, 0, 30, 1, 30, 5, 30, 4, 30, 0, 30, 2, 30}},
          {"trace", "da2-remotes.bus", {kFlagDetail, 0, 30, 2, 30, 3, 30, 0x08, 30, 6, 0, 7, 0}},
          {"short", "ta1.bus", {kFlagDebug, 0, 4, 0, 40, 0, 200, 0, 0x81, 4, 30, 6, 0}},
      },
      RunOps);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A flooded line makes the slide after a damaged reply run over the whole reply buffer for
  // every byte; a millisecond a clock reading keeps it to about a hundred steps.
  fuzzing::ReplyLine::Get().SetClockStep(1000);
  return fuzzing::StartTarget(WriteSeeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RunReplyInput(data, size, 2 * kOps, RunOps, true);
  return 0;
}
