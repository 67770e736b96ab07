// The request/reply engine: a request builder filled byte by byte, framing with the
// optional length and proxy headers and the CRC, replies of known length collected within
// the reply time limit, a reader for the reply's fields and the end-of-reply check, with
// resynchronisation after a damaged reply, suppression of a retried request whose reply is
// already waiting, and discard of stale reply bytes.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/LinkState.h"
#include "serial/PortRecord.h"

namespace firmcaster {

constexpr int32_t kRequestBufferSize = 20000;
constexpr int32_t kReplyBufferSize = 20004;

// Reply-time presets in ms (the short one, 50 or 100 while a proxy is in use, is
// RunLink.ShortReplyTimeout).
constexpr int32_t BaseReplyTimeout = 100;
constexpr int32_t LongReplyTimeout = 1000;

// The engine's process-wide state (one exchange at a time).
struct PacketEngineState {
  uint8_t request[kRequestBufferSize];
  int32_t requestLength;
  int32_t previousLength;
  uint8_t reply[kReplyBufferSize];
  int32_t replyCount;
  int32_t receivedCount;
  int32_t readPosition;
  bool proxyHeaderSeen;
};
extern PacketEngineState CurrentExchange;

void StartRequest();
void PutRequestByte(uint8_t b);
// Big-endian helpers over PutRequestByte.
void PutRequestWord(uint16_t value);
void PutRequestLong(uint32_t value);
void SendPacket(PortRecord& port, int32_t n);
void SendLengthFramePacket(PortRecord& port, int32_t n);
bool RecvPacket(PortRecord& port, int32_t n);
bool RecvPartialPacket(PortRecord& port, int32_t n);
uint8_t GetReplyByte();
uint16_t GetReplyWord();
uint32_t GetReplyLong();
bool FinishReply(PortRecord& port);
void SlidePacket(PortRecord& port);
// Clears the exchange in progress and the CRC (part of ResetLinkState).
void ResetPacketEngine();

// Replies that show another unit answering on the line, by the address asked, for the run:
// a second well-framed reply to one request (two units at one address), or a reply from an
// address other than the one asked.
struct StrayReplyRecord {
  int32_t secondReplies[256];
  int32_t foreignReplies[256];
  uint8_t foreignAddress[256];  // the address the last foreign reply came from
};
extern StrayReplyRecord StrayReplies;
void ClearStrayReplies();
// After an accepted reply to a request sent once: a second well-framed reply to it from the
// same address, already waiting or arriving before the next request goes out, is counted.
// Costs no wait: only bytes that have arrived are looked at.
void WatchForSecondReply(PortRecord& port);
// A well-framed reply to the request that came from another address.
void CountForeignReply(uint8_t asked, uint8_t answered);
// "Two units answer at address 9", "A reply to address 9 came from address 12", or empty
// when nothing stray was seen for the address.
std::string StrayReplyText(uint8_t address);

}  // namespace firmcaster
