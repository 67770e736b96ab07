#include "protocol/LineSpeed.h"

#include "QuillSub/QuillSub.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/UnitRequest.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"

namespace firmcaster {

const int32_t kProgrammerRates[kProgrammerRateCount] = {9600,   19200,  38400,  57600,
                                                        115200, 230400, 460800, 921600};
// The extra entry moves the faster rates up by one: 230400 is index 6 in the newer table and 7
// here. An index therefore means something only together with the table the far end uses.
const int32_t kOlderProgrammerRates[kOlderProgrammerRateCount] = {
    9600, 19200, 38400, 57600, 115200, 128000, 230400, 460800, 921600};
const int32_t kUnitSoftwareRates[kUnitSoftwareRateCount] = {9600,   19200,  38400,  57600,
                                                            115200, 230400, 460800, 921600};

namespace {

constexpr int kDefaultRateIndex = 5;  // 115200 in every table
constexpr int32_t kFallbackRate = 115200;
constexpr int32_t kOlderSoftwareMaxRate = 230400;

// Four full rounds of the four line settings that SetProgrammerBaudRate cycles through.
constexpr int kProgrammerRateAttempts = 16;
// An even count, so the entry rate and the new rate get four tries each.
constexpr int kUnitRateAttempts = 8;
constexpr int kPingAttempts = 4;
constexpr int kFallbackAttempts = 150;
constexpr int kProxyRateAttempts = 8;

// Pieces of one output line are chained by passing an empty closing until the last piece, which
// carries the line end.
void WriteRate(TextSink sink, const char* leading, int32_t rate, const char* closing) {
  WriteText(sink, leading);
  WriteInt(sink, rate);
  WriteText(sink, closing);
}

// Index (from 1) of the rate in the table; an unknown rate is reported with the rates the
// table offers and gives the 115200 entry.
int RateIndex(int32_t rate, const int32_t* table, int count) {
  // The position plus one is what goes on the wire, so callers subtract one to read the table
  // again: 57600 is found at i = 3 and gives 4.
  for (int i = 0; i < count; ++i) {
    if (table[i] == rate) return i + 1;
  }
  TextSink info = InfoSink();
  WriteRate(info, "Unknown baudrate: ", rate, "\r\n");
  WriteText(info, "Available baudrates are:");
  for (int i = 0; i < count; ++i) WriteRate(info, " ", table[i], "");
  WriteText(info, "\r\nUsing 115200\r\n");
  return kDefaultRateIndex;
}

// The rate travels as a single index byte, and the request goes to BootAddress, not to the unit's
// own address. True means the exchange succeeded, not that the far end has been heard at the new
// rate.
bool RequestProgrammerRate(uint8_t command, int index) {
  const uint8_t parameters[] = {static_cast<uint8_t>(index)};
  return ExchangeCommand({RunLink.BootAddress, command, parameters, sizeof parameters}, nullptr, 0);
}

// The rate itself travels as four bytes, high byte first: 115200 goes out as 00 01 C2 00.
bool RequestUnitRate(uint8_t address, int32_t rate) {
  uint8_t parameters[4];
  StoreBigEndianLong(parameters, static_cast<uint32_t>(rate));
  return ExchangeCommand({address, kCmdSetUnitBaudRate, parameters, sizeof parameters}, nullptr, 0);
}

}  // namespace

void SwitchLine(int32_t rate, bool evenParity, int32_t replyTimeoutMs) {
  if (!ChangePacketBaudRate(rate, evenParity, replyTimeoutMs)) {
    FatalError("Unable to change baudrate");
  }
}

// The new settings are recorded before the switch because ChangeBaudRate has no parameters and
// works from RunSettings.
bool ChangePacketBaudRate(int32_t baudRate, bool evenParity, int32_t replyTimeoutMs) {
  // A parity change alone does not reopen the port.
  bool changed = baudRate != RunSettings.InitialBaudRate;
  // Kept for a refusal by the port, since the next assignments overwrite both values.
  const int32_t formerRate = RunSettings.InitialBaudRate;
  const bool formerEvenParity = RunSettings.EvenParity;
  RunSettings.InitialBaudRate = baudRate;
  RunSettings.EvenParity = evenParity;
  RunSerialLink.ReplyTimeout = replyTimeoutMs;
  // What the last exchange left behind is dropped even when the rate stays the same.
  CurrentExchange.previousLength = 0;
  CurrentExchange.replyCount = 0;
  CurrentExchange.proxyHeaderSeen = false;

  TextSink detail = DetailSink();
  if (RunLink.ProxyMode) {
    if (!changed) {
      WriteRate(detail, "proxy baud rate = ", baudRate, " (no change)");
      WriteRate(detail, " timeout=", replyTimeoutMs, "ms\r\n");
      return true;
    }
    WriteText(detail, "ChangePacketBaudRate");
    WriteText(detail, ": using proxy to change baud rate");
    WriteText(detail, "\r\n");
    // The rate request goes to the proxy itself, without a proxy header.
    RunLink.ProxyMode = false;
    // The result is held rather than returned at once, so that ProxyMode is turned on again after
    // a failure too.
    bool switched = SetProxyBaudRate(RunLink.ProxyAddress, RunLink.ProxyPort, baudRate);
    RunLink.ProxyMode = true;
    WriteRate(detail, "proxy baud rate = ", baudRate, "");
    WriteRate(detail, " timeout=", replyTimeoutMs, "ms\r\n");
    return switched;
  }

  if (!changed) {
    WriteRate(detail, "baud rate = ", baudRate, " (no change)");
    WriteRate(detail, " timeout=", replyTimeoutMs, "ms\r\n");
    return true;
  }
  WriteText(detail, "ChangePacketBaudRate");
  WriteText(detail, ": re-opening comm port to change baud rate");
  WriteText(detail, "\r\n");
  bool reopened = ChangeBaudRate();
  WriteRate(detail, "baud rate = ", baudRate, "");
  WriteRate(detail, " timeout=", replyTimeoutMs, "ms");
  WriteText(detail, RunSettings.EvenParity ? " (even parity)\r\n" : "\r\n");
  if (!reopened) {
    // The port refused the settings and runs on at its former line: say so.
    RunSettings.InitialBaudRate = formerRate;
    RunSettings.EvenParity = formerEvenParity;
  }
  // The reply limit is not rolled back: after a refusal it is still the one passed in.
  return reopened;
}

// Unlike ChangePacketBaudRate, this keeps previousLength and clears receivedCount.
void SetPacketTimeout(int32_t replyTimeoutMs) {
  RunSerialLink.ReplyTimeout = replyTimeoutMs;
  CurrentExchange.replyCount = 0;
  CurrentExchange.receivedCount = 0;
  CurrentExchange.proxyHeaderSeen = false;
  TextSink detail = DetailSink();
  WriteRate(detail, "baud rate = ", RunSettings.InitialBaudRate, " (no change)");
  WriteRate(detail, " timeout=", replyTimeoutMs, "ms\r\n");
}

bool SetProgrammerBaudRate(const Unit& unit, int32_t wantedRate, bool olderTable) {
  const int32_t* table = olderTable ? kOlderProgrammerRates : kProgrammerRates;
  int count = olderTable ? kOlderProgrammerRateCount : kProgrammerRateCount;
  TextSink debug = DebugSink();
  int index = kDefaultRateIndex;
  if (wantedRate != 0) {
    int32_t rate = wantedRate;
    rate = LimitLineRate(unit.McuType, rate);
    WriteRate(debug, "Programmer baud rate ", rate, " specified\r\n");
    index = RateIndex(rate, table, count);
  }
  int32_t newRate = table[index - 1];
  if (newRate == RunSettings.InitialBaudRate) {
    WriteRate(debug, "No change - already at the specified baud rate ", newRate, "\r\n");
    SetPacketTimeout(LongReplyTimeout);
    return true;
  }
  WriteRate(debug, "Changing programmer baud rate to ", newRate, "\r\n");
  const int32_t entryRate = RunSettings.InitialBaudRate;
  const bool entryEvenParity = RunSettings.EvenParity;
  const uint8_t command =
      unit.BootLoaderRelease > 10 ? kCmdSetProgrammerBaudRate : kCmdOlderSetProgrammerBaudRate;

  // The unit may already have switched on an earlier attempt whose reply was lost, or may
  // have fallen back to one of its standard rates: cycle through them.
  for (int attempt = 0; attempt < kProgrammerRateAttempts; ++attempt) {
    switch (attempt % 4) {
      case 0: SwitchLine(entryRate, entryEvenParity, RunLink.ShortReplyTimeout); break;
      case 1: SwitchLine(newRate, false, RunLink.ShortReplyTimeout); break;
      case 2: SwitchLine(115200, false, RunLink.ShortReplyTimeout); break;
      default: SwitchLine(9600, false, RunLink.ShortReplyTimeout); break;
    }
    if (RequestProgrammerRate(command, index)) {
      WriteText(debug, "COMPLETE\r\n");
      SwitchLine(newRate, false, LongReplyTimeout);
      return true;
    }
  }
  WriteText(debug, "FAILED\r\n");
  return false;
}

bool SetUnitBaudRate(const Unit& unit, int32_t wantedRate) {
  if (unit.Mode != modeTolvenorSoftware) return false;
  TextSink debug = DebugSink();
  int index = kDefaultRateIndex;
  if (wantedRate != 0) {
    int32_t rate = wantedRate;
    bool olderSoftware = unit.SoftwareVersion < 606 ||
                         (unit.SoftwareVersion == 606 && unit.SoftwareRelease < 35);
    if (HasLineRateLimit(unit.McuType)) {
      rate = LimitLineRate(unit.McuType, rate);
    } else if (rate > kOlderSoftwareMaxRate && olderSoftware) {
      rate = kOlderSoftwareMaxRate;
    }
    WriteRate(debug, "Tolvenor baud rate ", rate, " specified\r\n");
    index = RateIndex(rate, kUnitSoftwareRates, kUnitSoftwareRateCount);
  }
  int32_t newRate = kUnitSoftwareRates[index - 1];
  if (newRate == RunSettings.InitialBaudRate) {
    WriteText(debug, "No change - already at the specified baud rate\r\n");
    SetPacketTimeout(LongReplyTimeout);
    return true;
  }
  WriteRate(debug, "Changing Tolvenor baud rate to ", newRate, "\r\n");
  const int32_t entryRate = RunSettings.InitialBaudRate;
  const bool entryEvenParity = RunSettings.EvenParity;

  bool accepted = false;
  for (int attempt = 0; attempt < kUnitRateAttempts && !accepted; ++attempt) {
    if (attempt % 2 == 0) {
      SwitchLine(entryRate, entryEvenParity, BaseReplyTimeout);
    } else {
      SwitchLine(newRate, false, BaseReplyTimeout);
    }
    accepted = RequestUnitRate(unit.Address, newRate);
  }
  if (!accepted) {
    WriteText(debug, "FAILED\r\n");
    return false;
  }

  SwitchLine(newRate, false, BaseReplyTimeout);
  for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
    if (Ping(unit.Address)) {
      WriteText(debug, "COMPLETE\r\n");
      SwitchLine(newRate, false, LongReplyTimeout);
      return true;
    }
  }

  // The unit took the rate but cannot be reached at it: bring it back to 115200.
  WriteRate(InfoSink(), "-- could not connect at ", newRate, " - falling back to 115200\r\n");
  SwitchLine(kFallbackRate, false, BaseReplyTimeout);
  for (int attempt = 0; attempt < kFallbackAttempts; ++attempt) {
    if (RequestUnitRate(unit.Address, kFallbackRate)) {
      WriteText(debug, "COMPLETE\r\n");
      SwitchLine(kFallbackRate, false, LongReplyTimeout);
      return true;
    }
  }
  WriteText(debug, "FAILED\r\n");
  return false;
}

bool SetProxyBaudRate(uint8_t proxyAddress, uint8_t proxyPort, int32_t baudRate) {
  uint8_t parameters[5];
  parameters[0] = proxyPort;
  // The port is at offset 0 and the rate at 1 to 4, the same places where the reply echoes them.
  StoreBigEndianLong(parameters + 1, static_cast<uint32_t>(baudRate));
  const CommandRequest request{proxyAddress, kCmdSetProxyBaudRate, parameters, sizeof parameters};
  for (int attempt = 0; attempt < kProxyRateAttempts; ++attempt) {
    // The reply echoes the port and the rate, then the proxy's status.
    uint8_t reply[6];
    // A lost reply or a wrong echo is tried again. A matching echo ends the loop whatever the
    // status, because the proxy has then answered this very request.
    if (!ExchangeCommand(request, reply, sizeof reply)) continue;
    if (reply[0] != proxyPort || BigEndianLong(reply + 1) != static_cast<uint32_t>(baudRate)) {
      continue;
    }
    return reply[5] == 0;
  }
  WriteText(DebugSink(), "FAILED\r\n");
  return false;
}

void SaveConnectionBaudRate() {
  RunLink.SavedBaudRate = RunSettings.InitialBaudRate;
  RunLink.SavedEvenParity = RunSettings.EvenParity;
  WriteRate(DebugSink(), "-- saved connection baud rate = ", RunLink.SavedBaudRate, "\r\n");
}

// Needs an earlier SaveConnectionBaudRate, as the saved rate is 0 until then. If the line already
// runs at the saved rate, the port is left as it is and only the parity setting and the limit are
// recorded.
void RestoreConnectionBaudRate(int32_t replyTimeoutMs) {
  WriteRate(DebugSink(), "-- restoring saved connection baud rate = ", RunLink.SavedBaudRate,
            "\r\n");
  SwitchLine(RunLink.SavedBaudRate, RunLink.SavedEvenParity, replyTimeoutMs);
}

int32_t SavedConnectionBaudRate() { return RunLink.SavedBaudRate; }
bool SavedConnectionEvenParity() { return RunLink.SavedEvenParity; }

bool Ping(uint8_t address) {
  StartRequest();
  PutRequestByte(address);
  PutRequestByte(kFunctionPing);
  SendPacket(RunPort, 2);
  if (!RecvPacket(RunPort, 2)) return false;
  uint8_t replyAddress = GetReplyByte();
  uint8_t function = GetReplyByte();
  if (!FinishReply(RunPort)) return false;
  if (function != kFunctionPingReply) return false;
  if (replyAddress != address) {
    CountForeignReply(address, replyAddress);
    return false;
  }
  WatchForSecondReply(RunPort);
  return true;
}

}  // namespace firmcaster
