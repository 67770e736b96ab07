// One exchange of a unit command: the request head (address, function code, command group,
// command code) and its parameters, sent through the packet engine on the process-wide RunPort;
// the reply's echo (address, function code, command word) read and checked; the reply taken
// only when it is intact, read to its last byte and answers this command at this address.
//
// Commands whose reply has a fixed length use ExchangeCommand (once, or with an attempt
// count). Commands whose reply is count-driven, and the window rings that build several
// requests their own way, use the pieces: StartCommand / PutCommandHead, SendCommand,
// ReadReplyEcho and AcceptReply (or EchoAnswers after their own FinishReply).
#pragma once

#include <cstdint>

#include "QuillSub/QuillSub.h"
#include "wire/BigEndian.h"
#include "wire/WireCodes.h"

namespace firmcaster {

// The request head and the reply echo both take four bytes.
constexpr int32_t kCommandHeadLength = 4;
constexpr int32_t kReplyEchoLength = 4;
// The longest fixed reply data ExchangeCommand takes.
constexpr int32_t kMaxFixedReplyData = 255;

// Puts the command head into the request being built.
void PutCommandHead(uint8_t address, uint8_t command);
// Starts a new request with the command head; the caller appends the parameters.
void StartCommand(uint8_t address, uint8_t command);
// Sends the request begun with StartCommand; its parameters took parameterLength bytes.
void SendCommand(int32_t parameterLength);

// The echo at the head of every reply to a unit command.
struct ReplyEcho {
  uint8_t address = 0;
  uint8_t function = 0;
  uint16_t command = 0;  // 0x1000 + command code
};
ReplyEcho ReadReplyEcho();
// Whether the echo answers the command at the address.
bool EchoAnswers(const ReplyEcho& echo, uint8_t address, uint8_t command);
// Ends a reply: intact, read to its last byte, and answering the command at the address.
bool AcceptReply(const ReplyEcho& echo, uint8_t address, uint8_t command);
// " - GOT 1 FC45 $1020": the echo a trace line shows after what it waited for.
void WriteGotEcho(TextSink sink, const ReplyEcho& echo);

struct CommandRequest {
  uint8_t address = 0;
  uint8_t command = 0;
  const uint8_t* parameters = nullptr;
  int32_t parameterLength = 0;
};

// One exchange of a command whose reply is the echo and replyLength data bytes (0 to
// kMaxFixedReplyData). reply is filled only from an accepted reply.
bool ExchangeCommand(const CommandRequest& request, uint8_t* reply, int32_t replyLength);
// The same, up to `attempts` exchanges until one is accepted; no pause between them beyond
// the reply time limit.
bool ExchangeCommand(const CommandRequest& request, uint8_t* reply, int32_t replyLength,
                     int attempts);

}  // namespace firmcaster
