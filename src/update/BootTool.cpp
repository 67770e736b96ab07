#include "update/BootTool.h"

#include <cstdio>
#include <memory>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"
#include "serial/PortManagement.h"
#include "shell/FatalExit.h"
#include "shell/ParameterFile.h"
#include "shell/Prompts.h"
#include "shell/RunSettings.h"

namespace firmcaster {

#ifdef _WIN32
const char* const kDefaultInstallationFolder = "F:\\EPROM\\Tolvenor\\Current";
#else
const char* const kDefaultInstallationFolder = "/opt/Tolvenor/Current";
#endif

namespace {

std::string Parameter(const char* key) {
  if (RunSettings.ParameterFileName.empty()) return std::string();
  return ReadParameter(RunSettings.ParameterFileName, String::Constant(key)).str();
}

std::string InstallationFolder() {
  std::string folder = platform::GetEnv("TOLVENORPATH");
  if (folder.empty()) folder = Parameter("TolvenorHomeDir");
  if (folder.empty()) folder = kDefaultInstallationFolder;
  return folder;
}

// The folder and the name as the station's tools expect them: one separator between, also
// after a folder that ends in one.
std::string Join(const std::string& folder, const char* name) {
  return folder + platform::PathSeparator() + name;
}

[[noreturn]] void CannotRun(const std::string& path) {
  FatalError(String("FAILURE - cannot run Loadsmith: ") + String(path));
}

void Trace(const std::string& text) {
  TextSink debug = DebugSink();
  WriteString(debug, String(text));
  WriteText(debug, "\r\n");
}

}  // namespace

std::string FindBootTool() {
  std::string named = Parameter("LoadsmithEXE");
  if (!named.empty()) return named;
  const std::string folder = Join(InstallationFolder(), "bin");
#ifdef _WIN32
  const std::string path = Join(folder, "Loadsmith.exe");
  if (platform::FileExists(path)) return path;
#else
  const std::string path = Join(folder, "Loadsmith");
  if (platform::FileExists(path)) return path;
  const std::string windowsName = Join(folder, "Loadsmith.exe");
  if (platform::FileExists(windowsName)) return windowsName;
#endif
  FatalError(String("Cannot find Loadsmith in ") + String(folder));
}

namespace {

std::vector<std::string> RunOptions() {
  std::vector<std::string> options;
  if (RunSettings.DetailedDebug) {
    options.push_back("-dd");
  } else if (RunSettings.DebugOn) {
    options.push_back("-d");
  }
  options.push_back("-y");
  if (RunSettings.Silence) options.push_back("-s");
  return options;
}

}  // namespace

std::string BootToolCommandLine(const std::string& path, const std::vector<std::string>& arguments) {
  std::string line = "\"" + path + "\"";
  for (const std::string& argument : arguments) {
    line += ' ';
    line += argument.find(' ') != std::string::npos ? "\"" + argument + "\"" : argument;
  }
  for (const std::string& option : RunOptions()) line += " " + option;
  return line;
}

std::vector<std::string> BootToolArguments(const std::string& path,
                                           const std::vector<std::string>& arguments) {
  std::vector<std::string> all{path};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> options = RunOptions();
  all.insert(all.end(), options.begin(), options.end());
  if (all.size() > kMaxBootToolArguments) all.resize(kMaxBootToolArguments);
  return all;
}

void RunBootTool(const std::string& path, const std::vector<std::string>& arguments) {
  Trace("-- execute " + BootToolCommandLine(path, arguments));
  WriteText(ConsoleSink(), "\r\n");
  if (path.empty() || path.size() >= kMaxBootToolPathLength) CannotRun(path);
  int exitCode = 0;
  if (!platform::GetChildProcesses().Run(BootToolArguments(path, arguments), &exitCode)) {
    CannotRun(path);
  }
  if (exitCode == 0) return;
  TextSink info = InfoSink();
  WriteText(info, "Loadsmith returned an error: ");
  WriteInt(info, exitCode);
  WriteText(info, "\r\n");
  ClosingPrompt();
  EndFatally(exitCode);
}

namespace {

// The tool splits its -g argument at ';' and ','.
bool HoldsSeparator(const std::string& folder) {
  return folder.find_first_of(";,") != std::string::npos;
}

}  // namespace

std::string BootToolTemporaryName() {
  std::string folder = platform::GetEnv("TEMP");
  // A folder the tool would cut short at a separator would have it write somewhere else.
  if (folder.empty() || HoldsSeparator(folder)) folder = platform::TemporaryFolder();
  if (HoldsSeparator(folder)) {
    FatalError(String("The temporary folder ") + String(folder) +
               String(" holds ';' or ',', which Loadsmith cannot take in a file name"));
  }
  const char last = folder.empty() ? '\0' : folder.back();
  if (last != '\\' && last != '/' && last != ':') folder += platform::PathSeparator();
  char name[64];
  std::snprintf(name, sizeof name, "Firmcatser%08X-%lu.tmp",
                static_cast<unsigned>(platform::TickCount()), platform::ProcessId());
  return folder + name;
}

namespace {

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// The -g argument: the file and the unit's description.
std::string ProgrammerRequest(const Unit& unit, const std::string& file) {
  return "-g" + file + ";mcu=" + std::to_string(unit.McuType) +
         ",bootversion=" + std::to_string(unit.BootLoaderVersion) +
         ",bootflags=" + Hex(unit.BootFlags, 2) + ",unitflags=" + Hex(unit.UnitFlags, 2) +
         ",cardnumber=" + Hex(unit.CardNumber, 4) + ",buffersize=" + std::to_string(unit.BufferSize);
}

// Reads the file into buffer: the byte count, or -1 with the last error text set (-2 when
// it was never opened).
int32_t ReadWhole(const std::string& file, uint8_t* buffer, int32_t maxBytes) {
  // Whatever the tool left under the name is only read when it is a plain file: a FIFO
  // would hold the run in the open, a link would read another file.
  const int handle = platform::FileOpen(file, platform::OpenMode::kReadPlainFile);
  if (handle < 0) return -2;
  int32_t total = 0;
  while (total < maxBytes) {
    const long got = platform::FileRead(handle, buffer + total, static_cast<size_t>(maxBytes - total));
    if (got < 0) {
      total = -1;
      break;
    }
    if (got == 0) break;
    total += static_cast<int32_t>(got);
  }
  platform::FileClose(handle);
  return total;
}

void RemoveTemporary(const std::string& file) {
  if (platform::RemoveFile(file)) return;
#ifdef _WIN32
  // A read-only file cannot be deleted on Windows; on POSIX the folder decides, and a
  // change of mode would follow a link the tool left under the name.
  platform::MakeWritable(file);
  platform::RemoveFile(file);
#endif
}

// The temporary file this run made and has not deleted yet: deleted on every way out, the
// fatal ends and the stops included (the exit-time clean-up), not only after reading it.
std::string pendingTemporary;

void RemovePendingTemporary() {
  if (pendingTemporary.empty()) return;
  RemoveTemporary(pendingTemporary);
  pendingTemporary.clear();
}

class PendingTemporary {
 public:
  explicit PendingTemporary(const std::string& file) {
    static const bool hooked = (platform::AtExit(RemovePendingTemporary), true);
    (void)hooked;
    pendingTemporary = file;
  }
  ~PendingTemporary() { RemovePendingTemporary(); }
  PendingTemporary(const PendingTemporary&) = delete;
  PendingTemporary& operator=(const PendingTemporary&) = delete;
};

}  // namespace

int32_t FetchProgrammerFromBootTool(const Unit& unit, uint8_t* buffer, int32_t maxBytes) {
  const std::string path = FindBootTool();
  const std::string file = BootToolTemporaryName();
  // The file is made here, new: a name planted in a shared temporary folder (a link above
  // all) is never written through by the tool.
  int error = 0;
  const int made = platform::CreateNewFile(file, &error);
  if (made < 0) {
    FatalError(String("Cannot create ") + String(file) + String(": ") +
               String(platform::LastErrorText()));
  }
  platform::FileClose(made);
  PendingTemporary pending(file);

  RunBootTool(path, {ProgrammerRequest(unit, file)});
  const int32_t length = ReadWhole(file, buffer, maxBytes);
  const std::string reason = platform::LastErrorText();
  RemovePendingTemporary();
  if (length < 0) {
    FatalError(String("Cannot read the flash programmer from Loadsmith: ") + String(file) +
               String(": ") + String(reason));
  }
  if (length == 0) {
    FatalError(String("Loadsmith wrote no flash programmer: ") + String(file));
  }
  if (length >= maxBytes) {
    FatalError(String("The flash programmer from Loadsmith is too large: ") + String(file));
  }
  return length;
}

uint8_t* BootToolProgrammerBuffer() {
  static std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBootToolProgrammerBufferSize]);
  return buffer.get();
}

void ProgramBlankChip() {
  Trace("-- programming blank chip with Loadsmith");
  const std::string path = FindBootTool();
  // The tool needs the port; the lock file stays, so no other run takes the unit meanwhile.
  ClosePortKeepingLock();
  RunBootTool(path, {"COM" + std::to_string(RunSettings.PortNumber), "-l", "-s"});
  OpenPort();
}

}  // namespace firmcaster
