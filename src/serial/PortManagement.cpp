#include "serial/PortManagement.h"

#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"
#include "serial/PortIo.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"

bool HardwareHandshaking = false;
String LockFilePath;

namespace {

constexpr int kOpenAttempts = 100;  // about 10 s while another program holds the port
constexpr uint32_t kBusyRetryMs = 100;
constexpr int kReopenAttempts = 20;
constexpr uint32_t kReopenRetryMs = 25;
constexpr int kStopBits = 2;
constexpr size_t kMaxSystemText = 255;

// The system text of the last failed open, for the messages that follow it.
std::string last_open_error_text;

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

// The line that explains a failed open, on the debug output.
void WriteOpenFailure(int port, int error) {
  TextSink debug = DebugSink();
  WriteText(debug, "COM");
  WriteNumber(debug, port);
  switch (error) {
    case platform::kErrorNotPresent:
      WriteText(debug, " is not present on this computer\r\n");
      return;
    case platform::kErrorAccessDenied:
    case platform::kErrorSharingViolation:
      WriteText(debug, " is being used by another application\r\n");
      return;
    case platform::kErrorInvalidParameter:
      WriteText(debug, " does not support requested baud rate\r\n");
      return;
    default:
      WriteText(debug, ":");
      WriteNumber(debug, error);
      WriteText(debug, ":");
      WriteString(debug, PortErrorText(RunPort));
      WriteText(debug, "\r\n");
      return;
  }
}

bool HeldByAnotherProgram(int error) {
  return error == platform::kErrorAccessDenied || error == platform::kErrorSharingViolation;
}

// The port's own open with the current line settings.
bool OpenAt(int port, int32_t rate, int* error) {
  return OpenPortDevice(RunPort, port, rate, kStopBits, RunSettings.EvenParity, RunSettings.EvenParity,
                        HardwareHandshaking, 0, error);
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

void CreateLock(int port) {
  const String folder = LockFilePath;
  TextSink detail = DetailSink();
  WriteText(detail, "OpenPort creating lock file: ");
  WriteString(detail, folder);
  WriteText(detail, "\r\n");
  LockFilePath = LockFileName(folder, port);
  int error = 0;
  if (platform::CreateLockFile(LockFilePath.str(), &error)) return;
  // The file only tells other software that the port is taken: opening goes on.
  platform::SetLastErrorText(platform::SystemErrorText(error));
  TextSink debug = DebugSink();
  WriteText(debug, "Cannot create lock file ");
  WriteString(debug, LockFilePath);
  WriteText(debug, "\r\nError: ");
  WriteText(debug, platform::LastErrorText().c_str());
  WriteText(debug, "\r\n");
}

void DeleteLock(const char* who) {
  TextSink detail = DetailSink();
  WriteText(detail, who);
  WriteText(detail, " deleting lock file: ");
  WriteString(detail, LockFilePath);
  WriteText(detail, "\r\n");
  if (!DeleteFileChecked(LockFilePath)) {
    TextSink debug = DebugSink();
    WriteText(debug, "Cannot delete lock file ");
    WriteString(debug, LockFilePath);
    WriteText(debug, "\r\n");
    WriteText(debug, platform::LastErrorText().c_str());
    WriteText(debug, "\r\n");
  }
  LockFilePath = String();
}

String ErrorText(const std::string& system_text) {
  return String("Error: ") + String(std::string_view(system_text).substr(0, kMaxSystemText));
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
    last_open_error_text = failure.text;
    // A device that opened but refused its settings is reported here; a device that did not
    // open is left to the caller, which explains the error code.
    if (failure.configuring) ReportCommError(ErrorText(failure.text).c_str());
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
  LockFilePath = String(platform::GetEnv("TOLVENORLOCKDIR"));
  if (!LockFilePath.empty()) CreateLock(port);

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
      opened = true;
      break;
    }
    if (!HeldByAnotherProgram(error)) {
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
    CloseOpenPort("OpenPort");
    TraceOpening("OpenPort", port, RunSettings.InitialBaudRate);
    opened = OpenAt(port, RunSettings.InitialBaudRate, &error);
    if (!opened) WriteOpenFailure(port, error);
  }
  if (openError != nullptr) *openError = opened ? 0 : error;
  if (opened) return true;
  if (!LockFilePath.empty()) DeleteLock("OpenPort");
  return false;
}

void ClosePort() {
  if (RunPort.IsOpen()) CloseOpenPort("ClosePort");
  if (!LockFilePath.empty()) DeleteLock("ClosePort");
}

bool ChangeBaudRate() {
  const int port = RunSettings.PortNumber;
  if (RunPort.IsOpen()) CloseOpenPort("ChangeBaudRate");
  for (int attempt = 1;; ++attempt) {
    TraceOpening("ChangeBaudRate", port, RunSettings.InitialBaudRate);
    int error = 0;
    if (OpenAt(port, RunSettings.InitialBaudRate, &error)) return true;
    WriteText(DebugSink(), "Error re-opening port: ");
    WriteOpenFailure(port, error);
    if (error == platform::kErrorInvalidParameter) return false;
    if (attempt == kReopenAttempts) FatalError(PortErrorText(RunPort));
    platform::Sleep(kReopenRetryMs);
  }
}

const char* LineErrorText(uint32_t errors) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kLineErrorTexts[] = {
      {platform::kLineFraming, "Comm port framing error"},
      {platform::kLineOverrun, "Comm port overrun"},
      {platform::kLineParity, "Comm port parity error"},
      {platform::kLineBreak, "Comm port break"},
  };
  if (errors == 0) return nullptr;
  for (const auto& entry : kLineErrorTexts) {
    if ((errors & entry.bit) != 0) return entry.text;
  }
  return "Comm port error";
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

String PortErrorText(const PortRecord& port) {
  if (port.IsOpen()) return ErrorText(port.handle->LastErrorText());
  if (last_open_error_text.empty()) return String(kPortNotOpenText);
  return ErrorText(last_open_error_text);
}

void InstallPortCloser() { SetPortCloser(&ClosePort); }
