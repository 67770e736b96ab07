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
#include "shell/RunReport.h"
#include "shell/RunSettings.h"
#include "units/Report.h"
#include "units/Rpc.h"

namespace firmcaster {

namespace {

constexpr const char* kLogFolderName = "TolvenorLogFiles";
// Software from this version lists its remote units.
constexpr int16_t kListingSoftwareVersion = 600;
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

// The local file a log is copied into. The copy is written under the log's name with the
// partial suffix and takes the log's own name only once it is whole, so a run that ends in
// the middle of a copy (a fatal error, a signal, a crash) never leaves a short copy under
// the log's name.
struct LocalFile {
  String name;     // the log's own name
  String partial;  // the name the copy is written under
  int handle = -1;
  bool writeFailed = false;
  std::string writeError;  // the system's text of the failed write or close
  uint64_t bytes = 0;      // written so far
};

// A copy that did not end complete is kept under the log's name with the run's process ID
// and this suffix, so that it is never taken for a whole log and two runs copying logs of
// the same name never write into one file.
constexpr const char* kPartialSuffix = ".partial";

String LocalName(const char* kind, const Unit& unit) {
  char separator[2] = {platform::PathSeparator(), 0};
  return LogExtractionFolder() + String(separator) + String(kind) + UnitLabel(unit) +
         String(".txt");
}

// A folder that another run made meanwhile is as good as one made here.
void EnsureFolder() {
  const String folder = LogExtractionFolder();
  if (!MakeFolder(folder)) FatalError(String("Unable to create: ") + folder);
}

// Creates the local file and announces it under the log's name; fatal when it cannot be
// created. The copy goes into "<name>.<process ID>.partial", created exclusively (an
// earlier one of that name, left by a process with this ID, removed first), so nothing
// planted under the name (a link above all) is ever written through. The log of the
// name from an earlier run stays until this copy is whole and replaces it.
LocalFile CreateLocalFile(const String& name) {
  TextSink info = InfoSink();
  WriteText(info, "Saving to \"");
  WriteString(info, name);
  WriteText(info, "\"\r\n");
  LocalFile file;
  file.name = name;
  file.partial = name + String(".") + String(std::to_string(platform::ProcessId())) +
                 String(kPartialSuffix);
  platform::RemoveFile(file.partial.str());
  // A folder under the name would keep the copy from ever taking it.
  if (platform::GetPathKind(name.str()) == platform::PathKind::kFolder) {
    FatalError(String("Unable to create: ") + name);
  }
  int error = 0;
  file.handle = platform::CreateNewFile(file.partial.str(), &error);
  if (file.handle < 0) {
    platform::SetLastErrorText(platform::SystemErrorText(error));
    FatalError(String("Unable to create: ") + name);
  }
  return file;
}

void NoteWriteFailure(LocalFile& file) {
  if (file.writeFailed) return;
  file.writeFailed = true;
  file.writeError = platform::LastErrorText();
}

// Writes every byte, a short write continued where it stopped; false (the failure noted in
// the file) when the system takes no more.
bool WriteLocal(LocalFile& file, const uint8_t* data, size_t size) {
  if (file.writeFailed) return false;
  while (size > 0) {
    const long written = platform::FileWrite(file.handle, data, size);
    if (written <= 0) {
      NoteWriteFailure(file);
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    file.bytes += static_cast<uint64_t>(written);
  }
  return true;
}

// Closes the file; a failed close counts as a failed write (the data may not be on disk).
void CloseLocal(LocalFile& file) {
  if (file.handle >= 0 && !platform::FileClose(file.handle)) NoteWriteFailure(file);
  file.handle = -1;
}

void WriteQuoted(TextSink sink, const String& text) {
  WriteText(sink, "\"");
  WriteString(sink, text);
  WriteText(sink, "\"");
}

// Closes the file. A whole copy takes the log's own name; an incomplete copy (missing is
// true, or a write failed) is reported and stays under the partial name. True when the copy
// is whole.
bool FinishLocal(LocalFile& file, bool missing) {
  CloseLocal(file);
  TextSink info = InfoSink();
  if (!missing && !file.writeFailed) {
    if (platform::RenameReplacing(file.partial.str(), file.name.str())) {
      runreport::AddLogFile(file.name.str(), file.bytes, true);
      return true;
    }
    file.writeFailed = true;
    file.writeError = platform::LastErrorText();
  }
  if (file.writeFailed) {
    WriteText(info, "-- unable to write ");
    WriteQuoted(info, file.name);
    WriteText(info, ": ");
    WriteText(info, file.writeError.c_str());
    WriteText(info, "\r\n");
  }
  WriteText(info, "-- incomplete copy kept as ");
  WriteQuoted(info, file.partial);
  WriteText(info, "\r\n");
  runreport::AddLogFile(file.partial.str(), file.bytes, false);
  return false;
}

// "-- " + what + " of file 010F" + tail, on the information output.
void WriteFileProblem(const char* what, uint16_t fileNo, const char* tail) {
  TextSink info = InfoSink();
  WriteText(info, "-- ");
  WriteText(info, what);
  WriteText(info, " file ");
  WriteHex(info, fileNo, 4);
  WriteText(info, tail);
  WriteText(info, "\r\n");
}

// Copies the open remote file block by block into the local file: trailing zero bytes of
// each block are dropped (a block of zeros only leaves nothing), the offset advances by the
// whole block. Ends at the first empty block, a failed read or a failed write; then closes
// the remote file. True when the file was read to its end (a failed write is noted in the
// local file); a read that failed is reported on the information output.
bool CopyBlocks(uint8_t address, uint16_t fileNo, LocalFile& file) {
  TextSink debug = DebugSink();
  --TraceDepth;
  bool readToEnd = true;
  uint64_t offset = 0;
  uint8_t block[kFileBlockSize];
  for (;;) {
    int32_t count = kFileBlockSize;
    if (!ReadFileRemote(address, kLogDriveNo, fileNo, static_cast<uint32_t>(offset), block,
                        count)) {
      WriteLine(debug, "ReadFileRemote failed");
      readToEnd = false;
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
  if (!readToEnd) WriteFileProblem("unable to read", fileNo, " to its end");
  return readToEnd;
}

// One log file of its own: the configuration log or the crash log. True when the copy is
// whole.
bool CopyLogFile(const Unit& unit, uint16_t fileNo, const char* kind) {
  TextSink info = InfoSink();
  WriteText(info, "Uploading file: ");
  WriteHex(info, fileNo, 4);
  WriteText(info, "\r\n");
  const uint32_t startTick = platform::TickCount();
  const int32_t startBytes = RunSerialLink.TotalBytesReceived;

  EnsureFolder();
  LocalFile file = CreateLocalFile(LocalName(kind, unit));
  const bool readToEnd = CopyBlocks(unit.Address, fileNo, file);
  const bool whole = FinishLocal(file, !readToEnd);

  const uint32_t bytes = static_cast<uint32_t>(RunSerialLink.TotalBytesReceived - startBytes);
  const uint32_t elapsed = platform::TickCount() - startTick;
  TextSink debug = DebugSink();
  WriteText(debug, "Bytes received = ");
  WriteInt(debug, bytes);
  WriteText(debug, " : Time = ");
  WriteInt(debug, elapsed);
  WriteText(debug, " mS : Data rate = ");
  WriteInt(debug, TransferDataRate(bytes, elapsed));
  WriteText(debug, " baud\r\n");
  return whole;
}

// What the unit said when asked to open a log.
enum class LogOpen { kOpen, kAbsent, kNoAnswer };

LogOpen OpenLog(uint8_t address, uint16_t fileNo) {
  uint8_t result = 0;
  if (!OpenFile(address, kLogDriveNo, fileNo, false, result)) return LogOpen::kNoAnswer;
  return result == 0 ? LogOpen::kOpen : LogOpen::kAbsent;
}

// "no ... log found" only when the unit answered that the log is absent; a unit that did
// not answer leaves the log unread, which is reported. True unless the log could not be
// read whole.
bool ExtractSingleLog(const Unit& unit, uint16_t fileNo, const char* checking, const char* missing,
                      const char* kind) {
  TextSink info = InfoSink();
  WriteLine(info, checking);
  switch (OpenLog(unit.Address, fileNo)) {
    case LogOpen::kAbsent:
      WriteLine(info, missing);
      return true;
    case LogOpen::kNoAnswer:
      WriteFileProblem("no answer when opening", fileNo, ": not read");
      return false;
    case LogOpen::kOpen:
      break;
  }
  return CopyLogFile(unit, fileNo, kind);
}

// Every debug log the unit lists, one after the other in one file, each followed by CR LF
// (a log that has gone since it was listed leaves only the CR LF). True unless a log could
// not be read whole (the file is then kept as incomplete) or the list could not be had.
bool ExtractDebugLogs(const Unit& unit) {
  TextSink info = InfoSink();
  TextSink debug = DebugSink();
  WriteLine(info, "Checking for debug logs...");
  uint16_t ids[kMaxDebugLogIds];
  int count = 0;
  if (!GetDebugLogs(unit, ids, count)) {
    WriteLine(info, "-- unable to get the list of debug logs: not read");
    return false;
  }
  if (count > kMaxDebugLogIds) count = kMaxDebugLogIds;
  if (count <= 0) {
    WriteLine(info, "-- no debug log found");
    EndProgress();
    return true;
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
  bool missing = false;
  for (int i = 0; i < count; ++i) {
    WriteText(debug, "Uploading file=");
    WriteHex(debug, ids[i], 4);
    WriteText(debug, "\r\n");
    ShowProgress(static_cast<uint32_t>(i), static_cast<uint32_t>(count));
    switch (OpenLog(unit.Address, ids[i])) {
      case LogOpen::kAbsent:
        WriteLine(debug, "-- file not found");
        break;
      case LogOpen::kNoAnswer:
        WriteFileProblem("no answer when opening", ids[i], ": not read");
        missing = true;
        break;
      case LogOpen::kOpen:
        if (!CopyBlocks(unit.Address, ids[i], file)) missing = true;
        break;
    }
    if (!WriteLocal(file, kLineEnd, sizeof kLineEnd)) WriteLine(debug, "OSWriteFile failed");
  }
  EndProgress();
  return FinishLocal(file, missing);
}

}  // namespace

String LogExtractionFolder() {
  if (!FolderOverride().empty()) return String(FolderOverride());
  char separator[2] = {platform::PathSeparator(), 0};
  return ProgramDataFolder() + String(separator) + String(kLogFolderName);
}

void SetLogExtractionFolder(const String& folder) { FolderOverride() = folder.str(); }

bool ExtractLogFilesFromUnit(Unit& unit) {
  TextSink debug = DebugSink();
  WriteText(debug, "ExtractLogFilesFromUnit=");
  WriteInt(debug, unit.Address);
  WriteText(debug, "\r\n");

  if (!ReadUnitInfo(unit)) {
    TextSink info = InfoSink();
    WriteText(info, "-- unit ");
    WriteInt(info, unit.Address);
    WriteText(info, " is not answering: its logs are not read\r\n");
    return false;
  }
  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  ReportUnit(unit);
  if (unit.SoftwareVersion < kLogSoftwareVersion) return true;

  // Each log is tried, whatever became of the one before.
  bool whole = ExtractSingleLog(unit, kConfigurationLogFileNo,
                                "Checking for configuration log...",
                                "-- no configuration log found", "ConfigurationLog_");
  whole = ExtractSingleLog(unit, kCrashLogFileNo, "Checking for crash log...",
                           "-- no crash log found", "CrashLog_") &&
          whole;
  whole = ExtractDebugLogs(unit) && whole;
  return whole;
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

  // A unit that stops answering ends the job: the connected unit goes back to its own
  // speed first, so the next run finds it where it was.
  struct Entry {
    const Unit* unit;
    int32_t rate;
  } entry{&unit, entryRate};
  BusListing how;
  how.context = &entry;
  how.silent = [](uint8_t id, void* context) -> bool {
    const Entry& e = *static_cast<const Entry*>(context);
    if (!SetUnitBaudRate(*e.unit, e.rate)) FatalError("Unable to change baud rate");
    FatalError(String("Unit " + std::to_string(id) + " is not answering"));
  };
  uint8_t listedIds[kMaxRemoteUnits + 1];
  const int listedCount = ListBusUnits(unit, ids, count, how, listedIds);
  const std::vector<uint8_t> listed(listedIds, listedIds + listedCount);

  TextSink info = InfoSink();

  WriteText(info, "\r\n");
  bool whole = true;
  for (uint8_t address : listed) {
    Unit target;
    target.Mode = modeTolvenorSoftware;
    target.Address = address;
    whole = ExtractLogFilesFromUnit(target) && whole;
    WriteText(info, "\r\n");
  }

  if (!SetUnitBaudRate(unit, entryRate)) FatalError("Unable to change baud rate");
  // A run that could not read every log must not end as if it had.
  if (!whole) FatalError("Not every log could be read");
}

}  // namespace firmcaster
