#include "serial/PortManagement.h"

#include <cerrno>
#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"
#include "serial/PortErrors.h"
#include "serial/PortIo.h"
#include "shell/FatalExit.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

constexpr int kOpenAttempts = 100;  // about 10 s while another program holds the port
constexpr uint32_t kBusyRetryMs = 100;
constexpr int kStopBits = 2;

void WriteNumber(TextSink sink, int64_t value) { WriteInt(sink, value); }

void TraceOpening(const char* who, int port, int32_t rate) {
  TextSink detail = DetailSink();
  WriteText(detail, who);
  WriteText(detail, " opening comm port: ");
  WriteNumber(detail, port);
  WriteText(detail, " ");
  WriteNumber(detail, rate);
  WriteText(detail, "\r\n");
}

void TraceClosing(const char* who, int port) {
  TextSink detail = DetailSink();
  WriteText(detail, who);
  WriteText(detail, " closing comm port: ");
  WriteNumber(detail, port);
  WriteText(detail, "\r\n");
}

// The line that explains a failed open, on the debug output. The advice for a port the
// user may not open is left to the report of whoever asked for the port, so it is given once.
void WriteOpenFailure(int port, int error) {
  TextSink debug = DebugSink();
  WriteString(debug, OpenFailureText(port, error, false));
  WriteText(debug, "\r\n");
}

// The port's own open with the current line settings.
bool OpenAt(int port, int32_t rate, int* error) {
  return OpenPortDevice(RunPort, port, rate, kStopBits, RunSettings.EvenParity,
                        RunSettings.EvenParity, RunSerialLink.HardwareHandshaking, 0, error);
}

// Switches the open port to the run's line settings; on failure *error holds the code and
// the port keeps its former settings.
bool SetLine(int* error) {
  platform::SerialSettings settings;
  settings.baud_rate = RunSettings.InitialBaudRate;
  settings.stop_bits = kStopBits;
  settings.parity_on = RunSettings.EvenParity;
  settings.even_parity = RunSettings.EvenParity;
  settings.cts_flow = RunSerialLink.HardwareHandshaking;
  settings.timeout_ms = RunPort.timeoutMs;
  DebuggerTrace("COM%d:Speed=%d StopBits=%d Parity=%d", RunPort.portNumber,
                static_cast<int>(settings.baud_rate), kStopBits, settings.parity_on ? 1 : 0);
  if (RunPort.handle->ChangeSettings(settings)) {
    *error = 0;
    return true;
  }
  *error = RunPort.handle->LastError();
  RememberOpenErrorText(RunPort.handle->LastErrorText());
  return false;
}

// Finishes the writes, reports line errors and closes the open port.
void CloseOpenPort(const char* who) {
  TraceClosing(who, RunPort.portNumber);
  FlushWrites(RunPort);
  ReportLineErrors(RunPort);
  RunPort.Reset();
}

String LockFileName(const String& folder, int port) {
  String name = folder;
  const int n = folder.length();
  const char last = n > 0 ? folder[n - 1] : 0;
  if (n > 0 && last != '/' && last != ':' && last != '\\') name += platform::PathSeparator();
  name += "lockTolvenorCommPort";
  name += String(std::to_string(port));
  return name;
}

// Takes the port's lock file. False only when another run holds it (the port is then
// taken, as when that run holds the device itself).
bool CreateLock(const String& folder, int port) {
  const String name = LockFileName(folder, port);
  if (!RunSerialLink.LockFilePath.empty() && RunSerialLink.LockFilePath == name) {
    return true;  // kept across the boot tool's run
  }
  TextSink detail = DetailSink();
  WriteText(detail, "OpenPort creating lock file: ");
  WriteString(detail, folder);
  WriteText(detail, "\r\n");
  int error = 0;
  const int held = platform::HoldLockFile(name.str(), &error);
  if (held >= 0) {
    RunSerialLink.LockFilePath = name;  // ours to remove when the port is closed
    RunSerialLink.LockFile = held;
    return true;
  }
  if (error == EBUSY) return false;
  // The file only tells other software that the port is taken: the run goes on, and a file
  // it did not make is never removed by it.
  platform::SetLastErrorText(platform::SystemErrorText(error));
  TextSink debug = DebugSink();
  WriteText(debug, "Cannot create lock file ");
  WriteString(debug, name);
  WriteText(debug, "\r\nError: ");
  WriteText(debug, platform::LastErrorText().c_str());
  WriteText(debug, "\r\n");
  return true;
}

void DeleteLock(const char* who) {
  TextSink detail = DetailSink();
  WriteText(detail, who);
  WriteText(detail, " deleting lock file: ");
  WriteString(detail, RunSerialLink.LockFilePath);
  WriteText(detail, "\r\n");
  if (!DeleteFileChecked(RunSerialLink.LockFilePath)) {
    TextSink debug = DebugSink();
    WriteText(debug, "Cannot delete lock file ");
    WriteString(debug, RunSerialLink.LockFilePath);
    WriteText(debug, "\r\n");
    WriteText(debug, platform::LastErrorText().c_str());
    WriteText(debug, "\r\n");
  }
  RunSerialLink.LockFilePath = String();
  platform::LetGoOfLockFile(RunSerialLink.LockFile);
  RunSerialLink.LockFile = -1;
}

}  // namespace

bool OpenPortDevice(PortRecord& port, int portNumber, int32_t baudRate, int stopBits, bool parityOn,
                    bool evenParity, bool ctsFlow, int16_t timeoutMs, int* error) {
  port.Reset();
  port.timeoutMs = timeoutMs;
  DebuggerTrace("COM%d:Speed=%d StopBits=%d Parity=%d", portNumber, static_cast<int>(baudRate),
                stopBits, parityOn ? 1 : 0);
  platform::SerialSettings settings;
  settings.baud_rate = baudRate;
  settings.stop_bits = stopBits;
  settings.parity_on = parityOn;
  settings.even_parity = evenParity;
  settings.cts_flow = ctsFlow;
  settings.timeout_ms = timeoutMs;
  platform::SerialOpenError failure;
  std::unique_ptr<platform::SerialDevice> device =
      platform::OpenSerialPort(portNumber, settings, &failure);
  if (device == nullptr) {
    RememberOpenFailure(failure);
    // A device that opened but refused its settings is reported here; a device that did not
    // open is left to the caller, which explains the error code.
    if (failure.configuring) ReportCommError(SystemErrorLine(failure.text).c_str());
    port.Reset();
    if (error != nullptr) *error = failure.code;
    return false;
  }
  port.handle = std::move(device);
  port.portNumber = static_cast<int16_t>(portNumber);
  port.timeoutMs = timeoutMs;
  if (error != nullptr) *error = 0;
  return true;
}

bool OpenPort(int* openError) {
  const int port = RunSettings.PortNumber;
  // The lock file tells other software that the port is taken, so it is made only once this
  // run holds the port: a run that fails to get the port never touches the holder's lock.
  // Another run that holds the lock file (across its boot tool's run) holds the port.
  const String lockFolder(platform::GetEnv("TOLVENORLOCKDIR"));
  if (!RunSerialLink.LockFilePath.empty() &&
      (lockFolder.empty() || RunSerialLink.LockFilePath != LockFileName(lockFolder, port))) {
    DeleteLock("OpenPort");
  }

  // A programming rate above 115200 is tried first: the port must accept it.
  int32_t rate = RunSettings.InitialBaudRate;
  const bool probe = RunSettings.ProgrammingBaudRate > 115200 &&
                     RunSettings.ProgrammingBaudRate != RunSettings.InitialBaudRate;
  if (probe) {
    rate = RunSettings.ProgrammingBaudRate;
    TextSink detail = DetailSink();
    WriteText(detail, "OpenPort using programmer baud rate ");
    WriteNumber(detail, rate);
    WriteText(detail, "\r\n");
  }
  TraceOpening("OpenPort", port, rate);

  bool opened = false;
  bool dots = false;
  int error = 0;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (OpenAt(port, rate, &error)) {
      if (lockFolder.empty() || CreateLock(lockFolder, port)) {
        opened = true;
        break;
      }
      RunPort.Reset();
      error = platform::kErrorSharingViolation;
    }
    if (!PortHeldByAnotherProgram(error)) {
      WriteOpenFailure(port, error);
      break;
    }
    WriteText(InfoSink(), ".");
    dots = true;
    if (attempt == kOpenAttempts) break;
    platform::Sleep(kBusyRetryMs);
    TraceOpening("OpenPort", port, rate);
  }
  if (dots) WriteText(InfoSink(), "\r\n");

  if (opened && probe) {
    // The port took the programming rate; it now runs at the connection rate, without being
    // let go in between (another run could take it).
    TraceOpening("OpenPort", port, RunSettings.InitialBaudRate);
    opened = SetLine(&error);
    if (!opened) {
      WriteOpenFailure(port, error);
      CloseOpenPort("OpenPort");
    }
  }
  if (openError != nullptr) *openError = opened ? 0 : error;
  if (!opened && !RunSerialLink.LockFilePath.empty()) DeleteLock("OpenPort");
  return opened;
}

void ClosePortKeepingLock() {
  if (RunPort.IsOpen() && RunPort.handle->Lost()) {
    // Nothing can be finished on a port that has gone.
    TraceClosing("ClosePort", RunPort.portNumber);
    RunPort.Reset();
  }
  if (RunPort.IsOpen()) CloseOpenPort("ClosePort");
}

void ClosePort() {
  ClosePortKeepingLock();
  if (!RunSerialLink.LockFilePath.empty()) DeleteLock("ClosePort");
}

bool ChangeBaudRate() {
  const int port = RunSettings.PortNumber;
  TraceOpening("ChangeBaudRate", port, RunSettings.InitialBaudRate);
  runreport::NoteLineRate(RunSettings.InitialBaudRate);
  if (!RunPort.IsOpen()) {
    int error = 0;
    if (OpenAt(port, RunSettings.InitialBaudRate, &error)) return true;
    WriteText(DebugSink(), "Error re-opening port: ");
    WriteOpenFailure(port, error);
    return false;
  }
  // The line is switched on the open port: the run keeps its port until it closes it for
  // good, so no other run can take it in between.
  FlushWrites(RunPort);
  ReportLineErrors(RunPort);
  int error = 0;
  if (SetLine(&error)) return true;
  WriteText(DebugSink(), "Error re-opening port: ");
  WriteOpenFailure(port, error);
  return false;
}

void ReportLineErrors(PortRecord& port) {
  if (!port.IsOpen()) {
    ReportCommError(kPortNotOpenText);
    return;
  }
  if (!port.handle->Purge()) ReportCommError(PortErrorText(port).c_str());
  uint32_t errors = 0;
  if (!port.handle->ClearErrors(&errors)) {
    ReportCommError(PortErrorText(port).c_str());
    return;
  }
  if (const char* text = LineErrorText(errors)) ReportCommError(text);
}

std::vector<ComPortListing> ListComPorts() {
  std::vector<ComPortListing> listing;
  platform::SerialSettings settings;
  settings.baud_rate = 19200;
  settings.stop_bits = kStopBits;
  for (const platform::SerialPortName& port : platform::ListSerialPortNames()) {
    platform::SerialOpenError failure;
    // Opened once and let go at once: no wait for a busy port, no lock file.
    const bool opened = platform::OpenSerialPort(port.number, settings, &failure) != nullptr;
    if (!opened && failure.code == platform::kErrorNotPresent) continue;
    ComPortListing entry;
    entry.number = port.number;
    entry.device = port.device;
    if (opened) {
      entry.state = ComPortState::kFree;
    } else if (PortHeldByAnotherProgram(failure.code)) {
      entry.state = ComPortState::kInUse;
    } else {
      entry.state = ComPortState::kNotAccessible;
      entry.reason = failure.text;
      if (failure.code == platform::kErrorNotASerialDevice) {
        entry.reason = "not a serial port (" + failure.text + ")";
      }
      if (failure.code == platform::kErrorNoPermission && failure.access.known) {
        entry.reason += "; " + AccessAdvice(failure.access);
      }
    }
    listing.push_back(std::move(entry));
  }
  return listing;
}

void ResetSerialLink() {
  RunPort.Reset();
  RunSerialLink = SerialLinkState{};
}

void InstallPortCloser() { SetPortCloser(&ClosePort); }

}  // namespace firmcaster
