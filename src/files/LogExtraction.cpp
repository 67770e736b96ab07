#include "files/LogExtraction.h"

#include <cstdint>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "files/FileTransfer.h"
#include "files/RemoteFileAccess.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "serial/PortIo.h"
#include "shell/FatalExit.h"
#include "shell/RunLogFile.h"
#include "shell/RunSettings.h"
#include "units/Report.h"
#include "units/Rpc.h"

namespace {

constexpr const char* kLogFolderName = "TolvenorLogFiles";
constexpr uint16_t kTestJigCard = 652;
// Software from this version lists its remote units.
constexpr int16_t kListingSoftwareVersion = 600;
// The listing shows addresses right-aligned in this many places.
constexpr int8_t kAddressWidth = 4;
// File offsets are 32-bit: a unit that sends data without end stops there.
constexpr uint64_t kMaxLogOffset = UINT64_C(0xFFFFFFFF);

std::string& FolderOverride() {
  static std::string folder;
  return folder;
}

void WriteLine(TextSink sink, const char* text) {
  WriteText(sink, text);
  WriteText(sink, "\r\n");
}

// The local file a log is copied into.
struct LocalFile {
  int handle = -1;
};

String LocalName(const char* kind, const Unit& unit) {
  char separator[2] = {platform::PathSeparator(), 0};
  return LogExtractionFolder() + String(separator) + String(kind) + UnitLabel(unit) +
         String(".txt");
}

void EnsureFolder() {
  const String folder = LogExtractionFolder();
  if (platform::FileExists(folder.str())) return;
  if (!MakeFolder(folder)) FatalError(String("Unable to create: ") + folder);
}

// Creates (or truncates) the local file and announces it; fatal when it cannot be created.
LocalFile CreateLocalFile(const String& name) {
  TextSink info = InfoSink();
  WriteText(info, "Saving to \"");
  WriteString(info, name);
  WriteText(info, "\"\r\n");
  int error = 0;
  LocalFile file;
  file.handle = platform::FileOpen(name.str(), platform::OpenMode::kCreate, &error);
  if (file.handle < 0) {
    platform::SetLastErrorText(platform::SystemErrorText(error));
    FatalError(String("Unable to create: ") + name);
  }
  return file;
}

// False (with the system's error text kept) when not every byte was written.
bool WriteLocal(LocalFile& file, const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const long written = platform::FileWrite(file.handle, data, size);
  return written == static_cast<long>(size);
}

void CloseLocal(LocalFile& file) {
  if (file.handle >= 0) platform::FileClose(file.handle);
  file.handle = -1;
}

// Copies the open remote file block by block into the local file: trailing zero bytes of
// each block are dropped (a block of zeros only leaves nothing), the offset advances by the
// whole block. Ends at the first empty block, a failed read or a failed write; then closes
// the remote file.
void CopyBlocks(uint8_t address, uint16_t fileNo, LocalFile& file) {
  TextSink debug = DebugSink();
  --TraceDepth;
  uint64_t offset = 0;
  uint8_t block[kFileBlockSize];
  for (;;) {
    int32_t count = kFileBlockSize;
    if (!ReadFileRemote(address, kLogDriveNo, fileNo, static_cast<uint32_t>(offset), block,
                        count)) {
      WriteLine(debug, "ReadFileRemote failed");
      break;
    }
    if (count <= 0) break;
    if (count > kFileBlockSize) count = kFileBlockSize;
    int32_t kept = count;
    while (kept > 0 && block[kept - 1] == 0) --kept;
    if (!WriteLocal(file, block, static_cast<size_t>(kept))) {
      WriteLine(debug, "OSWriteFile failed");
      break;
    }
    offset += static_cast<uint64_t>(count);
    if (offset > kMaxLogOffset) break;
  }
  ++TraceDepth;
  uint8_t result = 0;
  CloseFile(address, kLogDriveNo, fileNo, result);
}

// One log file of its own: the configuration log or the crash log.
void CopyLogFile(const Unit& unit, uint16_t fileNo, const char* kind) {
  TextSink info = InfoSink();
  WriteText(info, "Uploading file: ");
  WriteHex(info, fileNo, 4);
  WriteText(info, "\r\n");
  const uint32_t startTick = platform::TickCount();
  const int32_t startBytes = TotalBytesReceived;

  EnsureFolder();
  LocalFile file = CreateLocalFile(LocalName(kind, unit));
  CopyBlocks(unit.Address, fileNo, file);
  CloseLocal(file);

  const uint32_t bytes = static_cast<uint32_t>(TotalBytesReceived - startBytes);
  const uint32_t elapsed = platform::TickCount() - startTick;
  TextSink debug = DebugSink();
  WriteText(debug, "Bytes received = ");
  WriteInt(debug, bytes);
  WriteText(debug, " : Time = ");
  WriteInt(debug, elapsed);
  WriteText(debug, " mS : Data rate = ");
  WriteInt(debug, TransferDataRate(bytes, elapsed));
  WriteText(debug, " baud\r\n");
}

bool OpenLog(uint8_t address, uint16_t fileNo) {
  uint8_t result = 0;
  return OpenFile(address, kLogDriveNo, fileNo, false, result) && result == 0;
}

void ExtractSingleLog(const Unit& unit, uint16_t fileNo, const char* checking, const char* missing,
                      const char* kind) {
  TextSink info = InfoSink();
  WriteLine(info, checking);
  if (!OpenLog(unit.Address, fileNo)) {
    WriteLine(info, missing);
    return;
  }
  CopyLogFile(unit, fileNo, kind);
}

// Every debug log the unit lists, one after the other in one file, each followed by CR LF
// (a log that has gone since it was listed leaves only the CR LF).
void ExtractDebugLogs(const Unit& unit) {
  TextSink info = InfoSink();
  TextSink debug = DebugSink();
  WriteLine(info, "Checking for debug logs...");
  uint16_t ids[kMaxDebugLogIds];
  int count = 0;
  if (!GetDebugLogs(unit, ids, count)) return;
  if (count > kMaxDebugLogIds) count = kMaxDebugLogIds;
  if (count <= 0) {
    WriteLine(info, "-- no debug log found");
    EndProgress();
    return;
  }

  WriteText(info, "Uploading files: ");
  for (int i = 0; i < count; ++i) {
    WriteText(info, " ");
    WriteHex(info, ids[i], 4);
  }
  WriteText(info, "\r\n");

  EnsureFolder();
  LocalFile file = CreateLocalFile(LocalName("DebugLog_", unit));
  static const uint8_t kLineEnd[2] = {'\r', '\n'};
  for (int i = 0; i < count; ++i) {
    WriteText(debug, "Uploading file=");
    WriteHex(debug, ids[i], 4);
    WriteText(debug, "\r\n");
    ShowProgress(static_cast<uint32_t>(i), static_cast<uint32_t>(count));
    if (!OpenLog(unit.Address, ids[i])) {
      WriteLine(debug, "-- file not found");
    } else {
      CopyBlocks(unit.Address, ids[i], file);
    }
    if (!WriteLocal(file, kLineEnd, sizeof kLineEnd)) WriteLine(debug, "OSWriteFile failed");
  }
  CloseLocal(file);
  EndProgress();
}

void ListLine(uint8_t address, const String& information) {
  TextSink info = InfoSink();
  WriteText(info, "   ");
  WriteInt(info, address, 0, 0, kAddressWidth);
  WriteText(info, "  ");
  WriteString(info, information);
  WriteText(info, "\r\n");
}

}  // namespace

String LogExtractionFolder() {
  if (!FolderOverride().empty()) return String(FolderOverride());
  char separator[2] = {platform::PathSeparator(), 0};
  return ProgramDataFolder() + String(separator) + String(kLogFolderName);
}

void SetLogExtractionFolder(const String& folder) { FolderOverride() = folder.str(); }

void ExtractLogFilesFromUnit(Unit& unit) {
  TextSink debug = DebugSink();
  WriteText(debug, "ExtractLogFilesFromUnit=");
  WriteInt(debug, unit.Address);
  WriteText(debug, "\r\n");

  if (!ReadUnitInfo(unit)) return;
  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  ReportUnit(unit);
  if (unit.SoftwareVersion < kLogSoftwareVersion) return;

  ExtractSingleLog(unit, kConfigurationLogFileNo, "Checking for configuration log...",
                   "-- no configuration log found", "ConfigurationLog_");
  ExtractSingleLog(unit, kCrashLogFileNo, "Checking for crash log...", "-- no crash log found",
                   "CrashLog_");
  ExtractDebugLogs(unit);
}

void ListUnitsAndExtractLogs(Unit& unit) {
  const int32_t entryRate = RunSettings.InitialBaudRate;
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kListingSoftwareVersion) return;
  uint8_t ids[kMaxRemoteUnits];
  int count = 0;
  // A unit that cannot list its bus must not look like a bus without logs.
  if (!ListRemoteUnits(ids, count)) FatalError("Unable to list the units on the bus");

  if (!SetUnitBaudRate(unit, RunSettings.ProgrammingBaudRate)) {
    FatalError("Unable to change baud rate");
  }

  TextSink info = InfoSink();
  WriteLine(info, "Tolvenor Unit(s) found:");
  WriteLine(info, "Address  Information");

  // The connected unit takes its place by its Modbus address; a test jig is never listed.
  std::vector<uint8_t> listed;
  bool connectedDone = unit.CardNumber == kTestJigCard;
  auto listConnected = [&] {
    ListLine(unit.ModbusAddress, unit.InformationText);
    listed.push_back(unit.ModbusAddress);
    connectedDone = true;
  };
  for (int i = 0; i < count; ++i) {
    const uint8_t id = ids[i];
    if (!connectedDone && id > unit.ModbusAddress) listConnected();
    Unit remote;
    remote.Mode = modeTolvenorSoftware;
    remote.Address = id;
    // A unit that stops answering ends the job: the connected unit goes back to its own
    // speed first, so the next run finds it where it was.
    if (!ReadUnitInfo(remote)) {
      if (!SetUnitBaudRate(unit, entryRate)) FatalError("Unable to change baud rate");
      FatalError(String("Unit " + std::to_string(id) + " is not answering"));
    }
    if (remote.CardNumber == kTestJigCard) continue;
    ReadExtendedInfo(remote);
    ListLine(id, remote.InformationText);
    listed.push_back(id);
  }
  if (!connectedDone) listConnected();

  WriteText(info, "\r\n");
  for (uint8_t address : listed) {
    Unit target;
    target.Mode = modeTolvenorSoftware;
    target.Address = address;
    ExtractLogFilesFromUnit(target);
    WriteText(info, "\r\n");
  }

  if (!SetUnitBaudRate(unit, entryRate)) FatalError("Unable to change baud rate");
}
