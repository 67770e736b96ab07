#include "units/Rpc.h"

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/UnitRequest.h"
#include "serial/PortRecord.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

// Attempts per call.
constexpr int kUnitInfoAttempts = 4;
constexpr int kBootLoaderReleaseAttempts = 4;
constexpr int kAdvancedInfoAttempts = 8;
constexpr int kExtendedInfoAttempts = 2;
constexpr int kInformationTextAttempts = 8;
constexpr int kRemoteUnitsAttempts = 8;
// ResetSystem goes out once: a repeat would restart units that are already applying their
// update files. What the units run afterwards tells whether it was heard.
constexpr int kResetSystemAttempts = 1;
constexpr int kModbusAddressAttempts = 4;
constexpr int kVComPortAttempts = 8;
constexpr int kBufferSizeAttempts = 2;
constexpr int kSoftwareResetAttempts = 8;
constexpr int kBootResetAttempts = 4;
constexpr int kDebugLogsAttempts = 8;
constexpr int kProxySearchAttempts = 8;
constexpr int kProxyOpenAttempts = 2;
constexpr int kProxyCloseAttempts = 8;

// The software answers the advanced and ready queries from version 6.00, the extended
// information from 2.20 and the virtual-port query from 6.06.
constexpr int16_t kAdvancedSoftware = 600;
constexpr int16_t kExtendedSoftware = 220;
constexpr int16_t kVComSoftware = 606;

// ReadAdvancedInfo: the length byte counts 33 fixed bytes, then the optional ones.
constexpr int kAdvancedHeadData = 33;
constexpr uint8_t kAdvancedFixedCount = 33;
// ReadExtendedInfo: the count byte announces 24 bytes after the flag byte.
constexpr int kExtendedHeadData = 26;
constexpr uint8_t kExtendedFixedCount = 24;
// ReadBootLoaderRelease takes one parameter byte.
constexpr uint8_t kBootLoaderReleaseSelector = 0x01;
// GetBufferSize: boot loaders before release 10 know no such command.
constexpr uint8_t kFirstBufferSizeRelease = 10;
constexpr uint8_t kNewerBufferSizeRelease = 11;
// IsUnitReady polls for this long, pausing between polls.
constexpr uint32_t kReadyWaitMs = 10000;
constexpr uint32_t kReadyPollPauseMs = 200;
// A unit lists at most 255 of anything behind one count byte.
constexpr int kMaxCounted = 255;

void Line(TextSink sink, const char* text) {
  WriteText(sink, text);
  WriteText(sink, "\r\n");
}

void TraceRpc(const char* name) {
  TextSink debug = DebugSink();
  WriteText(debug, "RPC: ");
  Line(debug, name);
}

uint16_t Word(const uint8_t* data) { return BigEndianWord(data); }
uint32_t Long(const uint8_t* data) { return BigEndianLong(data); }

// One exchange of a command whose reply has a fixed length: the echo and dataLength bytes.
// data is filled only from an accepted reply.
bool Exchange(uint8_t address, uint8_t command, uint8_t* data, int dataLength,
              const uint8_t* params = nullptr, int paramCount = 0) {
  return ExchangeCommand({address, command, params, paramCount}, data, dataLength);
}

// Sends a command without parameters whose reply is count-driven.
void SendBareCommand(uint8_t address, uint8_t command) {
  StartCommand(address, command);
  SendCommand(0);
}

void ReadBytes(uint8_t* data, int count) {
  for (int i = 0; i < count; ++i) data[i] = GetReplyByte();
}

void WriteMcuLine(TextSink sink, uint8_t mcuType) {
  WriteText(sink, "MCUType=");
  WriteInt(sink, mcuType);
  WriteText(sink, " ");
  WriteString(sink, McuName(mcuType));
  WriteText(sink, "\r\n");
}

void WriteNumberLine(TextSink sink, const char* label, int64_t value) {
  WriteText(sink, label);
  WriteInt(sink, value);
  WriteText(sink, "\r\n");
}

void WriteBootLoaderLines(TextSink sink, const Unit& unit) {
  WriteMcuLine(sink, unit.McuType);
  WriteNumberLine(sink, "Boot loader version=", unit.BootLoaderVersion);
  WriteNumberLine(sink, "Boot loader release=", unit.BootLoaderRelease);
}

// The conditions the boot loader's flags report, in the order they are shown.
struct FlagLine {
  uint8_t bit;
  bool whenSet;
  const char* text;
};
constexpr FlagLine kBootFlagLines[] = {
    {kBootFlagNoSoftware, true, "- No tolvenor software present"},
    {kBootFlagChecksumEnabled, false, "- Flash checksum is disabled"},
    {kBootFlagChecksumFailed, true, "- Flash checksum has failed"},
    {kBootFlagRamTestFailed, true, "- RAM test has failed"},
    {kBootFlagJtagUnlocked, true, "- JTAG interface is unlocked"},
};

// Whether a unit's software is running at the version or later.
bool SoftwareFrom(const Unit& unit, int16_t version) {
  return unit.Mode == modeTolvenorSoftware && unit.SoftwareVersion >= version;
}

// One Reset request and its echo reply; the trace line goes before every attempt.
bool ResetAttempts(uint8_t address, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    TraceRpc("Reset");
    if (Exchange(address, kCmdReset, nullptr, 0)) return true;
  }
  return false;
}

// Opening or closing a proxy: one result byte, 0 when done.
bool ProxyControl(uint8_t address, uint8_t command, const char* name, int attempts) {
  TraceRpc(name);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    uint8_t data[1];
    if (!Exchange(address, command, data, sizeof data)) continue;
    TraceResult(data[0]);
    return data[0] == 0;
  }
  TraceLine("FAILED");
  return false;
}

}  // namespace

bool ReadBasicInfo(Unit& unit) {
  uint8_t data[8];
  if (!Exchange(unit.Address, kCmdReadUnitInfo, data, sizeof data)) return false;
  unit.CardNumber = Word(data);
  unit.CircuitCode = Word(data + 2);
  unit.SoftwareVersion = static_cast<int16_t>(Word(data + 4));
  if (unit.SoftwareVersion >= kAdvancedSoftware) {
    unit.BuildIncrement = data[6];
    unit.SoftwareVariant = data[7] == 0xFF ? 0 : static_cast<char>(data[7]);
  } else {
    unit.ProductNumber = Word(data + 6);
  }
  return true;
}

bool ReadUnitInfo(Unit& unit) {
  TraceRpc("ReadUnitInfo");
  bool read = false;
  for (int attempt = 0; attempt < kUnitInfoAttempts && !read; ++attempt) {
    read = ReadBasicInfo(unit);
  }
  if (!read) return false;
  DeriveMcuAndClass(unit);
  TextSink debug = DebugSink();
  WriteText(debug, "Card Number=");
  WriteInt(debug, unit.CardNumber);
  WriteText(debug, " ");
  WriteString(debug, CardLongName(unit.CardNumber));
  WriteText(debug, "\r\n");
  WriteNumberLine(debug, "MCU Type=", unit.McuType);
  WriteText(debug, "Software Version=");
  WriteInt(debug, unit.SoftwareVersion, 0, 0, 0, 2);
  WriteText(debug, "\r\n");
  TraceLine("COMPLETE");
  return true;
}

bool GotoBootLoader() { return Exchange(RunSettings.UnitId, kCmdGotoBootLoader, nullptr, 0); }

bool ReadBootLoaderVersion(Unit& unit) {
  uint8_t data[1];
  if (!Exchange(RunLink.BootAddress, kCmdReadBootLoaderVersion, data, sizeof data)) return false;
  unit.BootLoaderVersionByte = data[0];
  return true;
}

bool ReadBootLoaderRelease(Unit& unit) {
  TextSink debug = DebugSink();
  const uint8_t params[1] = {kBootLoaderReleaseSelector};
  for (int attempt = 0; attempt < kBootLoaderReleaseAttempts; ++attempt) {
    uint8_t data[9];
    if (!Exchange(RunLink.BootAddress, kCmdReadBootLoaderRelease, data, sizeof data, params, 1)) {
      continue;
    }
    // data[0] is reserved.
    unit.McuType = data[1];
    unit.BootLoaderVersion = data[2];
    unit.BootLoaderRelease = data[3];
    unit.Checksum = Long(data + 4);
    unit.BootFlags = data[8];
    WriteBootLoaderLines(debug, unit);
    WriteText(debug, "BootFlags=");
    WriteHex(debug, unit.BootFlags, 2);
    WriteText(debug, "\r\n");
    if (unit.BootFlags != 0) {
      for (const FlagLine& flag : kBootFlagLines) {
        if (((unit.BootFlags & flag.bit) != 0) == flag.whenSet) Line(debug, flag.text);
      }
      Line(debug, (unit.BootFlags & kBootFlagPreProduction) != 0 ? "- pre-production boot loader"
                                                                 : "- production boot loader");
    }
    return true;
  }
  // No answer: what the version byte told earlier has to do.
  unit.McuType = unit.BootLoaderVersionByte >> 4;
  unit.BootLoaderVersion = unit.BootLoaderVersionByte & 0x0F;
  unit.BootLoaderRelease = unit.BootLoaderVersionByte & 0x0F;
  unit.BootFlags = 0;
  WriteBootLoaderLines(debug, unit);
  return false;
}

bool ReadAdvancedInfo(Unit& unit) {
  if (!SoftwareFrom(unit, kAdvancedSoftware)) return false;
  TraceRpc("ReadAdvancedInfo");
  for (int attempt = 0; attempt < kAdvancedInfoAttempts; ++attempt) {
    Unit copy;
    SendBareCommand(unit.Address, kCmdReadAdvancedInfo);
    if (!RecvPartialPacket(RunPort, kReplyEchoLength + kAdvancedHeadData)) continue;
    const ReplyEcho echo = ReadReplyEcho();
    uint8_t head[kAdvancedHeadData];
    ReadBytes(head, kAdvancedHeadData);
    // head[1] is ignored.
    copy.McuType = head[2];
    copy.BootLoaderVersion = head[3];
    copy.BootLoaderRelease = head[4];
    copy.CardNumber = Word(head + 5);
    copy.CircuitCode = Word(head + 7);
    copy.CardVariantLetter = head[9];
    copy.CardVariantNumber = head[10];
    copy.SoftwareVersion = static_cast<int16_t>(Word(head + 11));
    copy.SoftwareRelease = head[13];
    copy.BuildIncrement = head[14];
    for (int i = 0; i < 6; ++i) copy.BuildTime[i] = head[15 + i];
    copy.Checksum = Long(head + 21);
    copy.CheckWord = Word(head + 25);
    copy.SerialNumber = Long(head + 27);
    copy.ProductNumber = Word(head + 31);

    // The length byte announces optional bytes beyond the 33 fixed ones: the Modbus
    // address, the unit flags, the boot loader's flags and the software variant; newer
    // software may send more, which are skipped. The boot loader's flags are the one
    // meaning we give the third byte; a unit that does not send it reports only an enabled
    // flash checksum.
    const int optional = static_cast<int8_t>(head[0] - kAdvancedFixedCount);
    uint8_t bootFlags = kBootFlagChecksumEnabled;
    if (optional >= 1) {
      if (!RecvPartialPacket(RunPort, optional)) continue;
      for (int i = 0; i < optional; ++i) {
        const uint8_t b = GetReplyByte();
        switch (i) {
          case 0:
            copy.ModbusAddress = b;
            break;
          case 1:
            copy.UnitFlags = b;
            break;
          case 2:
            bootFlags = b;
            break;
          case 3:
            copy.SoftwareVariant = b == 0xFF ? 0 : static_cast<char>(b);
            break;
          default:
            break;
        }
      }
    }
    if (!AcceptReply(echo, unit.Address, kCmdReadAdvancedInfo)) continue;

    unit.McuType = copy.McuType;
    unit.BootLoaderVersion = copy.BootLoaderVersion;
    unit.BootLoaderRelease = copy.BootLoaderRelease;
    unit.CardNumber = copy.CardNumber;
    unit.CircuitCode = copy.CircuitCode;
    unit.CardVariantLetter = copy.CardVariantLetter;
    unit.CardVariantNumber = copy.CardVariantNumber;
    unit.SoftwareVersion = copy.SoftwareVersion;
    unit.SoftwareRelease = copy.SoftwareRelease;
    unit.BuildIncrement = copy.BuildIncrement;
    for (int i = 0; i < 6; ++i) unit.BuildTime[i] = copy.BuildTime[i];
    unit.Checksum = copy.Checksum;
    unit.CheckWord = copy.CheckWord;
    unit.SerialNumber = copy.SerialNumber;
    unit.ProductNumber = copy.ProductNumber;
    unit.ModbusAddress = copy.ModbusAddress;
    unit.UnitFlags = copy.UnitFlags;
    unit.SoftwareVariant = copy.SoftwareVariant;
    unit.BootFlags = bootFlags;

    TextSink debug = DebugSink();
    WriteNumberLine(debug, "Modbus Address=", unit.ModbusAddress);
    WriteBootLoaderLines(debug, unit);
    TraceLine("COMPLETE");
    return true;
  }
  return false;
}

bool ReadExtendedInfo(Unit& unit) {
  if (!SoftwareFrom(unit, kExtendedSoftware)) return false;
  TraceRpc("ReadExtendedInfo");
  for (int attempt = 0; attempt < kExtendedInfoAttempts; ++attempt) {
    SendBareCommand(unit.Address, kCmdReadExtendedInfo);
    if (!RecvPartialPacket(RunPort, kReplyEchoLength + kExtendedHeadData)) continue;
    const ReplyEcho echo = ReadReplyEcho();
    uint8_t head[kExtendedHeadData];
    ReadBytes(head, kExtendedHeadData);
    // Newer software appends bytes after the text length; they are skipped.
    const int further = static_cast<int>(head[0]) - kExtendedFixedCount;
    if (further >= 1) {
      if (!RecvPartialPacket(RunPort, further)) continue;
      for (int i = 0; i < further; ++i) GetReplyByte();
    }
    if (!AcceptReply(echo, unit.Address, kCmdReadExtendedInfo)) continue;

    const bool hasText = head[1] == 1;
    unit.MaskFt = Word(head + 2);
    unit.MaskRt = Word(head + 4);
    unit.MaskNew = Word(head + 6);
    unit.SerialNumber = Long(head + 8);
    // head[12] to head[18] are reserved.
    for (int i = 0; i < 6; ++i) unit.BuildTime[i] = head[19 + i];
    const uint8_t textLength = head[25];

    TextSink debug = DebugSink();
    WriteNumberLine(debug, "Serial Number=", unit.SerialNumber);
    TraceLine("COMPLETE");
    if (hasText) return ReadInformationText(unit, textLength);
    return true;
  }
  return false;
}

bool ReadInformationText(Unit& unit, uint8_t length) {
  TraceRpc("ReadInformationText");
  for (int attempt = 0; attempt < kInformationTextAttempts; ++attempt) {
    unit.InformationText = String();
    SendBareCommand(unit.Address, kCmdReadInformationText);
    if (!RecvPacket(RunPort, kReplyEchoLength + length)) continue;
    const ReplyEcho echo = ReadReplyEcho();
    // The length is one byte, so the text always fits.
    char text[kMaxCounted + 1];
    for (int i = 0; i < length; ++i) {
      const char c = static_cast<char>(GetReplyByte());
      // Control characters (tabs, line breaks) would break the report's lines.
      text[i] = static_cast<unsigned char>(c) <= 0x1F ? ':' : c;
    }
    if (!AcceptReply(echo, unit.Address, kCmdReadInformationText)) continue;
    unit.InformationText = String(std::string_view(text, length));
    TextSink debug = DebugSink();
    WriteText(debug, "Information=");
    WriteString(debug, unit.InformationText);
    WriteText(debug, "\r\n");
    TraceLine("COMPLETE");
    return true;
  }
  return false;
}

bool ListRemoteUnits(uint8_t ids[kMaxRemoteUnits], int& count) {
  count = 0;
  TraceRpc("ListRemoteUnits");
  const uint8_t address = RunSettings.UnitId;
  for (int attempt = 0; attempt < kRemoteUnitsAttempts; ++attempt) {
    SendBareCommand(address, kCmdListRemoteUnits);
    if (!RecvPartialPacket(RunPort, kReplyEchoLength + 1)) continue;
    const ReplyEcho echo = ReadReplyEcho();
    const int n = GetReplyByte();
    // The whole reply is collected so that nothing of it is left on the line; IDs beyond
    // the caller's room are not taken, which leaves the reply unread and so refused.
    if (n > 0 && !RecvPartialPacket(RunPort, n)) continue;
    uint8_t received[kMaxRemoteUnits];
    if (n < kMaxRemoteUnits) ReadBytes(received, n);
    if (!AcceptReply(echo, address, kCmdListRemoteUnits)) continue;
    for (int i = 0; i < n; ++i) ids[i] = received[i];
    count = n;
    TextSink debug = DebugSink();
    WriteText(debug, "COMPLETE: ");
    WriteInt(debug, n);
    WriteText(debug, " unit(s) found\r\n");
    return true;
  }
  TraceLine("FAILED");
  return false;
}

bool ResetSystem(Unit& unit) {
  if (unit.Mode != modeTolvenorSoftware) FatalError("Unable to restart system");
  bool done = false;
  for (int attempt = 0; attempt < kResetSystemAttempts && !done; ++attempt) {
    TraceRpc("ResetSystem");
    done = Exchange(unit.Address, kCmdResetSystem, nullptr, 0);
  }
  TraceLine(done ? "COMPLETE" : "FAILED");
  // Whether or not it answered, the unit has to be found again.
  unit.Mode = modeUnknown;
  return done;
}

bool GetModbusAddress(const Unit& unit, uint8_t& modbusAddress) {
  TraceRpc("GetModbusAddress");
  for (int attempt = 0; attempt < kModbusAddressAttempts; ++attempt) {
    uint8_t data[1];
    if (!Exchange(unit.Address, kCmdGetModbusAddress, data, sizeof data)) continue;
    modbusAddress = data[0];
    TextSink debug = DebugSink();
    WriteText(debug, "COMPLETE: ModbusAddress=");
    WriteInt(debug, modbusAddress);
    WriteText(debug, " (");
    WriteHex(debug, modbusAddress, 2);
    WriteText(debug, ")\r\n");
    return true;
  }
  TraceLine("FAILED");
  return false;
}

uint8_t IsVComPort(const Unit& unit) {
  if (!SoftwareFrom(unit, kVComSoftware)) return 0;
  TraceRpc("IsVComPort");
  for (int attempt = 0; attempt < kVComPortAttempts; ++attempt) {
    uint8_t data[1];
    if (!Exchange(unit.Address, kCmdIsVComPort, data, sizeof data)) continue;
    TraceLine(data[0] != 0 ? "COMPLETE: Result=1" : "COMPLETE: Result=0");
    return data[0];
  }
  TraceLine("FAILED");
  return 0;
}

bool GetBufferSize(Unit& unit) {
  unit.BufferSize = kDefaultBufferSize;
  if (LinkCarrier().Windowed() || !AnswersBufferSize(unit.McuType) ||
      unit.Mode == modeTolvenorSoftware ||
      (unit.Mode == modeTolvenorBootLoader && unit.BootLoaderRelease < kFirstBufferSizeRelease)) {
    return true;
  }
  TraceRpc("GetBufferSize");
  const uint8_t command = unit.BootLoaderRelease >= kNewerBufferSizeRelease
                              ? kCmdGetBufferSize
                              : kCmdOlderGetBufferSize;
  for (int attempt = 0; attempt < kBufferSizeAttempts; ++attempt) {
    uint8_t data[2];
    if (!Exchange(RunLink.BootAddress, command, data, sizeof data)) continue;
    unit.BufferSize = Word(data);
    WriteNumberLine(DebugSink(), "COMPLETE: Size=", unit.BufferSize);
    return true;
  }
  return false;
}

bool Reset(Unit& unit) {
  switch (unit.Mode) {
    case modeTolvenorSoftware: {
      const bool done = ResetAttempts(unit.Address, kSoftwareResetAttempts);
      TraceLine(done ? "COMPLETE" : "FAILED");
      // Only the unit on the port restarts out of reach; a remote unit is still listed
      // by its proxy and keeps its mode.
      if (unit.Address == RunSettings.UnitId) unit.Mode = modeUnknown;
      return done;
    }
    case modeTolvenorBootLoader:
    case modeFlashProgrammer:
    case modeLpcIsp: {
      // A chip in its serial programming mode is reset the boot loader's way; a blank one
      // cannot answer, and then keeps its mode.
      const bool done = ResetAttempts(RunLink.BootAddress, kBootResetAttempts);
      TraceLine(done ? "COMPLETE" : "FAILED");
      if (done) unit.Mode = modeUnknown;
      return done;
    }
    default:
      TraceLine("Unknown unit mode");
      return false;
  }
}

void IsUnitReady(const Unit& unit) {
  if (!SoftwareFrom(unit, kAdvancedSoftware)) return;
  TextSink info = InfoSink();
  WriteText(info, "Waiting for unit...");
  const uint32_t start = platform::TickCount();
  while (platform::TickCount() - start <= kReadyWaitMs) {
    uint8_t data[1];
    if (Exchange(unit.Address, kCmdIsUnitReady, data, sizeof data) && data[0] != 0) {
      WriteText(info, "\r\n");
      return;
    }
    platform::Sleep(kReadyPollPauseMs);
    WriteText(info, ".");
  }
  TraceLine("FAILED");
}

// GetDebugLogs is the one command whose reply layout we chose ourselves (the virtual unit
// speaks the same): a head whose byte 4 is the count n, then n file ids of 16 bits each,
// big-endian.
bool GetDebugLogs(const Unit& unit, uint16_t ids[kMaxDebugLogIds], int& count) {
  count = 0;
  TraceRpc("GetDebugLogs");
  for (int attempt = 0; attempt < kDebugLogsAttempts; ++attempt) {
    SendBareCommand(unit.Address, kCmdGetDebugLogs);
    if (!RecvPartialPacket(RunPort, kReplyEchoLength + 1)) continue;
    const ReplyEcho echo = ReadReplyEcho();
    const int n = GetReplyByte();
    if (n > 0 && !RecvPartialPacket(RunPort, 2 * n)) continue;
    // Read every id the unit sent, so that an intact list that is too long is told apart
    // from a damaged reply.
    uint16_t received[kMaxCounted];
    for (int i = 0; i < n; ++i) received[i] = GetReplyWord();
    if (!AcceptReply(echo, unit.Address, kCmdGetDebugLogs)) continue;
    if (n > kMaxDebugLogIds) {
      TraceLine("Too many file ids");
      return false;
    }
    for (int i = 0; i < n; ++i) ids[i] = received[i];
    count = n;
    TraceLine("COMPLETE");
    return true;
  }
  TraceLine("FAILED");
  return false;
}

void WriteResultHex(TextSink sink, uint8_t result) {
  WriteText(sink, "COMPLETE: Result=");
  WriteHex(sink, result, 2);
}

void TraceLine(const char* text) { Line(DebugSink(), text); }

void TraceResult(uint8_t result) {
  TextSink debug = DebugSink();
  WriteResultHex(debug, result);
  WriteText(debug, "\r\n");
}

bool SearchFirmcasterProxy(uint8_t address, ProxySearchResult& result) {
  TraceRpc("SearchFirmcasterProxy");
  for (int attempt = 0; attempt < kProxySearchAttempts; ++attempt) {
    uint8_t data[8];
    if (!Exchange(address, kCmdSearchFirmcasterProxy, data, sizeof data)) continue;
    const uint8_t found = data[0];
    const int8_t portNumber = static_cast<int8_t>(data[1]);
    const int32_t baudRate = static_cast<int32_t>(Long(data + 2));
    const uint8_t unitId = data[6];
    const bool bootLoader = data[7] != 0;
    TextSink debug = DebugSink();
    WriteResultHex(debug, found);
    WriteText(debug, " PortNumber=");
    WriteInt(debug, portNumber);
    WriteText(debug, " BaudRate=");
    WriteInt(debug, baudRate);
    WriteText(debug, " UnitID=");
    WriteInt(debug, unitId);
    WriteText(debug, bootLoader ? " BootLoader=1\r\n" : " BootLoader=0\r\n");
    if (found != 0) return false;
    result.PortNumber = portNumber;
    result.BaudRate = baudRate;
    result.UnitId = unitId;
    result.BootLoader = bootLoader;
    return true;
  }
  TraceLine("FAILED");
  return false;
}

bool OpenFirmcasterProxy(uint8_t address) {
  return ProxyControl(address, kCmdOpenFirmcasterProxy, "OpenFirmcasterProxy", kProxyOpenAttempts);
}

bool CloseFirmcasterProxy(uint8_t address) {
  return ProxyControl(address, kCmdCloseFirmcasterProxy, "CloseFirmcasterProxy",
                      kProxyCloseAttempts);
}

}  // namespace firmcaster
