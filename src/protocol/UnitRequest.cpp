#include "protocol/UnitRequest.h"

#include "protocol/PacketEngine.h"
#include "serial/PortRecord.h"

namespace firmcaster {

void PutCommandHead(uint8_t address, uint8_t command) {
  PutRequestByte(address);
  PutRequestByte(kFunctionCommand);
  PutRequestByte(kCommandGroup);
  PutRequestByte(command);
}

void StartCommand(uint8_t address, uint8_t command) {
  StartRequest();
  PutCommandHead(address, command);
}

// The count must equal the bytes put after the head, or SendPacket refuses the request.
void SendCommand(int32_t parameterLength) {
  SendPacket(RunPort, kCommandHeadLength + parameterLength);
}

ReplyEcho ReadReplyEcho() {
  // Separate statements fix the order in which the reply bytes are consumed.
  ReplyEcho echo;
  echo.address = GetReplyByte();
  echo.function = GetReplyByte();
  echo.command = GetReplyWord();
  return echo;
}

bool EchoAnswers(const ReplyEcho& echo, uint8_t address, uint8_t command) {
  return echo.address == address && echo.function == kFunctionCommand &&
         echo.command == CommandEcho(command);
}

bool AcceptReply(const ReplyEcho& echo, uint8_t address, uint8_t command) {
  if (!FinishReply(RunPort)) return false;
  if (echo.address != address && echo.function == kFunctionCommand &&
      echo.command == CommandEcho(command)) {
    // Another unit answered: not an answer, and counted against the address asked.
    CountForeignReply(address, echo.address);
  }
  return EchoAnswers(echo, address, command);
}

bool ExchangeCommand(const CommandRequest& request, uint8_t* reply, int32_t replyLength) {
  if (replyLength < 0 || replyLength > kMaxFixedReplyData) return false;
  StartCommand(request.address, request.command);
  for (int32_t i = 0; i < request.parameterLength; ++i) PutRequestByte(request.parameters[i]);
  SendCommand(request.parameterLength);
  if (!RecvPacket(RunPort, kReplyEchoLength + replyLength)) return false;
  const ReplyEcho echo = ReadReplyEcho();
  uint8_t received[kMaxFixedReplyData];
  for (int32_t i = 0; i < replyLength; ++i) received[i] = GetReplyByte();
  if (!AcceptReply(echo, request.address, request.command)) return false;
  for (int32_t i = 0; i < replyLength; ++i) reply[i] = received[i];
  WatchForSecondReply(RunPort);
  return true;
}

bool ExchangeCommand(const CommandRequest& request, uint8_t* reply, int32_t replyLength,
                     int attempts) {
  // Each attempt rebuilds the same request, so the engine can suppress a resend while its reply is
  // waiting.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (ExchangeCommand(request, reply, replyLength)) return true;
  }
  return false;
}

void WriteGotEcho(TextSink sink, const ReplyEcho& echo) {
  WriteText(sink, " - GOT ");
  WriteInt(sink, echo.address);
  WriteText(sink, " FC");
  WriteHex(sink, echo.function, 2);
  WriteText(sink, " $");
  WriteHex(sink, echo.command, 4);
}

}  // namespace firmcaster
