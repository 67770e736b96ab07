#include "units/Discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "protocol/UnitRequest.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/FatalExit.h"
#include "shell/Prompts.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"

namespace firmcaster {

namespace {

// The registry value that remembers the port a unit was last found on, as one path that
// is split at its last backslash into key and value name.
constexpr char kPortSettingPath[] = "SOFTWARE\\Orvanex\\Tolvenor\\CommPort";

constexpr uint8_t kDefaultUnitId = 0xF0;
constexpr int kLastSearchedPort = 99;

// Checking a given unit ID: boot loader query at 9600 and 115200 by turns, ping at the
// connection speed.
constexpr int kUnitIdPasses = 4;
// Speeds of the default-address search, tried in this order, each twice.
constexpr int32_t kDefaultSearchRates[] = {19200, 9600, 115200, 57600, 38400};
constexpr int kDefaultSearchTries = 10;
constexpr int kSpecifiedRatePings = 2;

// The serial programming handshake of a blank NXP LPC chip.
constexpr int32_t kLpcRate = 115200;
constexpr int32_t kLpcReplyLimit = 80;
constexpr std::string_view kLpcSynchronized = "Synchronized\r\n";
constexpr std::string_view kLpcOk = "OK\r\n";

// The operator's power cycle: about a minute at 9600 baud, then half a minute at 115200.
constexpr int32_t kPowerCycleWaitMs = 60000;
constexpr int32_t kFastPowerCycleWaitMs = 30000;
// A boot loader that answers the search but not ReadUnitInfo would be found again and again:
// the connection gives up after this many rounds through the boot loader, or once a failed
// round ends later than the two power-cycle waits after the start.
constexpr int kConnectRounds = 3;
constexpr uint32_t kConnectWaitMs = kPowerCycleWaitMs + kFastPowerCycleWaitMs;

// Restarting a unit into its boot loader.
constexpr int kInitialisePasses = 4;
constexpr int32_t kGotoBootLoaderMs = 800;
constexpr int32_t kBootLoaderAnswerMs = 1000;
constexpr int16_t kSetUnitRateVersion = 600;
constexpr int kBootLoaderStillAnswersTries = 3;

// Software from this version takes long remote-file frames.
constexpr int16_t kLongFramesVersion = 604;

constexpr int kEscapeKey = 27;

// A port where nothing else answered: a boot loader may also listen at the speeds its unit's
// software uses (the boot loader then keeps the software's speed), a flash programmer left
// running by a stopped run listens at 115200 or at the programming rate of that run, and a
// boot loader that a run stopped in its programmer download had moved to its programming
// rate listens there (asked last: the programmer is the likelier of the two).
constexpr int32_t kOtherBootLoaderRates[] = {19200, 57600, 38400};
constexpr int32_t kProgrammingBootLoaderRates[] = {128000, 230400, 460800, 921600};
constexpr int32_t kLeftProgrammerRates[] = {115200, 128000, 230400, 460800, 921600};
// After the programmer's Reset the unit restarts into its boot loader or its software: the
// port is searched again this many times while it comes back.
constexpr int kRestartSearchRounds = 3;
// A test jig that reports no target on its port is asked again after this pause.
constexpr uint32_t kProxyTargetPauseMs = 500;

void WritePort(TextSink sink, int port, const char* tail) {
  WriteText(sink, "COM");
  WriteInt(sink, port);
  WriteText(sink, tail);
}

String PortMessage(int port, const char* tail) {
  String message;
  WritePort(StringSink(&message), port, tail);
  return message;
}

// Splits the registry path at its last backslash.
void PortSettingName(std::string* key, std::string* valueName) {
  const std::string path = kPortSettingPath;
  const size_t split = path.rfind('\\');
  *key = path.substr(0, split);
  *valueName = path.substr(split + 1);
}

int16_t RegisteredPort() {
  std::string key;
  std::string name;
  PortSettingName(&key, &name);
  std::string value;
  if (!platform::ReadUserSetting(key, name, &value)) return 0;
  const int32_t port = ParsePortNumber(value.c_str());
  return static_cast<int16_t>(port < 0 ? 0 : port);
}

void RegisterPort(int port) {
  std::string key;
  std::string name;
  PortSettingName(&key, &name);
  platform::WriteUserSetting(key, name, std::to_string(port));
}

void WriteProgrammerRate() {
  TextSink debug = DebugSink();
  WriteText(debug, "-- programmer baud rate = ");
  WriteInt(debug, RunSettings.ProgrammingBaudRate);
  WriteText(debug, "\r\n");
}

// Opens the port again with the run's line settings; a port that cannot ends the run.
void ReopenLine() {
  if (!ChangeBaudRate()) FatalError("Unable to change baudrate");
}

// A key pressed during a long search is read at once (the console shows it as typed): Esc
// ends the run, anything else is ignored.
void CheckForEscape() {
  const int key = platform::GetConsole().PollKey();
  if (key == kEscapeKey) FatalError("Aborted");
}

// What a failed open of a port means, after "COM" and the number; null for an error
// without a text of its own (the system's text is shown then).
const char* OpenFailureText(int error) {
  switch (error) {
    case platform::kErrorNotPresent:
      return " is not present on this computer";
    case platform::kErrorAccessDenied:
    case platform::kErrorSharingViolation:
      return " is being used by another application";
    case platform::kErrorInvalidParameter:
      return " does not support requested baud rate";
    default:
      return nullptr;
  }
}

// Explains a failed open of a listed or registered port on the information output.
void ReportOpenFailure(int port, int error) {
  TextSink info = InfoSink();
  if (error == platform::kErrorNoPermission) {  // the reason with what would help
    WriteString(info, firmcaster::OpenFailureText(port, error));
    WriteText(info, "\r\n");
    return;
  }
  if (const char* text = OpenFailureText(error)) {
    WritePort(info, port, text);
    WriteText(info, "\r\n");
    return;
  }
  WritePort(info, port, " ERROR: ");
  WriteString(info, PortErrorText(RunPort));
  WriteText(info, "\r\n");
}

// Opens the port in RunSettings.PortNumber and identifies what answers on it. True with
// the port left open when a unit answered; otherwise the port is closed again. *error is
// the open's error code (0 when it opened).
bool TryPort(Unit& unit, int* error) {
  *error = 0;
  if (!OpenPort(error)) return false;
  WritePort(InfoSink(), RunSettings.PortNumber, " opened\r\n");
  if (CheckUnitId(unit)) return true;
  ClosePort();
  return false;
}

// The system's text of the port's last error, without the "Error: " lead of the messages.
std::string PortSystemText() {
  if (RunPort.IsOpen()) return RunPort.handle->LastErrorText();
  return PortErrorText(RunPort).str();
}

bool Contains(const uint8_t* bytes, int32_t count, std::string_view text) {
  std::string_view data(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  return data.find(text) != std::string_view::npos;
}

void WriteFoundBootLoader(Unit& unit) {
  SaveConnectionBaudRate();
  unit.Address = RunLink.BootAddress;
  RunSettings.UnitId = RunLink.BootAddress;
  unit.Mode = modeTolvenorBootLoader;
  WriteText(DebugSink(), "-- found unit (tolvenor boot loader)\r\n");
}

// A unit answered at $F0: its Modbus address becomes the address to use, when it tells it.
void TakeModbusAddress(Unit& unit) {
  uint8_t modbusAddress = 0;
  if (GetModbusAddress(unit, modbusAddress)) {
    RunSettings.UnitId = modbusAddress;
    unit.Address = modbusAddress;
  }
}

enum class ProbeResult { kFound, kFailed, kNothing };

// A failed write or read of the LPC probe: the trace line (lead and text), and the line-error
// counter raised for the probe lowered again.
ProbeResult ProbeFailed(const char* lead, const std::string& text) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteText(debug, text.c_str());
  WriteText(debug, "\r\n");
  --ErrorReportCounter;
  return ProbeResult::kFailed;
}

// The serial programming handshake of an LPC chip without boot loader (blank, or started
// with its boot button pressed). Line errors during the probe reach the log.
ProbeResult ProbeLpcChip(Unit& unit) {
  TextSink debug = DebugSink();
  WriteText(debug,
            "Checking for LPC chip firmware (blank chip or started with boot button pressed)\r\n");
  SwitchLine(kLpcRate, false, BaseReplyTimeout);
  ++ErrorReportCounter;
  const uint8_t question = '?';
  if (WriteCommPortOverlapped(RunPort, &question, 1) < 0) {
    return ProbeFailed("<ERROR> ", PortErrorText(RunPort).str());
  }
  uint8_t reply[kLpcReplyLimit];
  int32_t got = ReadBlockTimed(RunPort, reply, kLpcReplyLimit);
  if (got < 0) return ProbeFailed("[ERROR]", PortSystemText());
  if (got == 0) {
    WriteText(debug, "[NO DATA]\r\n");
  } else if (Contains(reply, got, kLpcSynchronized)) {
    WriteText(InfoSink(), "-- LPC chip firmware found\r\n");
    WriteCommPortOverlapped(RunPort, reinterpret_cast<const uint8_t*>(kLpcSynchronized.data()),
                            static_cast<int32_t>(kLpcSynchronized.size()));
    got = ReadBlockTimed(RunPort, reply, kLpcReplyLimit);
    if (got < 0) return ProbeFailed("[ERROR]", PortSystemText());
    if (Contains(reply, got, kLpcOk)) {
      WriteText(debug, "-- synchronization succeeded\r\n");
      --ErrorReportCounter;
      SaveConnectionBaudRate();
      unit.Mode = modeLpcIsp;
      return ProbeResult::kFound;
    }
    WriteText(InfoSink(), "-- synchronization failed\r\n");
  }
  --ErrorReportCounter;
  return ProbeResult::kNothing;
}

// Waits for the boot loader to answer at the rate while the operator cycles the power.
bool AwaitBootLoader(Unit& unit, int32_t rate, int32_t waitMs, const char* request) {
  WriteText(InfoSink(), request);
  SwitchLine(rate, false, RunLink.ShortReplyTimeout);
  SaveConnectionBaudRate();
  WriteText(DebugSink(), "RPC: ReadBootLoaderVersion\r\n");
  const int32_t tries = waitMs / RunLink.ShortReplyTimeout;
  for (int32_t i = 0; i < tries; ++i) {
    CheckForEscape();
    if (ReadBootLoaderVersion(unit)) return true;
  }
  return false;
}

// A unit recorded in its boot loader may since have been sent into a programmer of its
// own (the strings programmer): only a boot loader that answers at the connection speed
// is taken as it is.
bool BootLoaderStillAnswers(Unit& unit) {
  RestoreConnectionBaudRate(RunLink.ShortReplyTimeout);
  TextSink debug = DebugSink();
  WriteText(debug, "RPC: ReadBootLoaderVersion\r\n");
  for (int i = 0; i < kBootLoaderStillAnswersTries; ++i) {
    if (ReadBootLoaderVersion(unit)) {
      WriteText(debug, "COMPLETE\r\n");
      return true;
    }
  }
  return false;
}

// The boot loader has answered: its release and buffer size complete the record.
bool IdentifyBootLoader(Unit& unit) {
  unit.Mode = modeTolvenorBootLoader;
  SetPacketTimeout(BaseReplyTimeout);
  TextSink debug = DebugSink();
  WriteText(debug, "RPC: ReadBootLoaderRelease\r\n");
  if (ReadBootLoaderRelease(unit)) WriteText(debug, "COMPLETE\r\n");
  GetBufferSize(unit);
  return true;
}

}  // namespace

void FindUnit(Unit& unit) {
  TextSink info = InfoSink();
  TextSink debug = DebugSink();
  // The lock folder itself is read by OpenPort on every open.
  const std::string lockFolder = platform::GetEnv("TOLVENORLOCKDIR");
  if (!lockFolder.empty()) {
    WriteText(info, "   TOLVENORLOCKDIR : ");
    WriteText(info, lockFolder.c_str());
    WriteText(info, "\r\n");
  }
  if (!RunSettings.BaudRateGiven) {
    const std::string rate = platform::GetEnv("TOLVENORBAUDRATE");
    if (!rate.empty()) {
      WriteText(info, "   TOLVENORBAUDRATE: ");
      WriteText(info, rate.c_str());
      WriteText(info, "\r\n");
      RunSettings.InitialBaudRate = static_cast<int32_t>(ReadDecimal(rate.c_str()));
      RunSettings.BaudRateGiven = true;
      if (RunSettings.ProgrammingBaudRate == 0) {
        RunSettings.ProgrammingBaudRate = std::max<int32_t>(RunSettings.InitialBaudRate, 115200);
      }
    }
  }

  SaveConnectionBaudRate();
  WriteProgrammerRate();

  bool found = false;
  if (RunSettings.PortNumber == 0) {
    found = SearchEnvironmentPorts(unit) || SearchAllPorts(unit);
    if (!found) {
      WriteText(info, "-- cannot find a Tolvenor unit\r\n");
      // No one is there to answer the question on an unattended run.
      if (RunSettings.YesToPrompts || RunSettings.ManufacturingMode) {
        FatalError("Unable to connect to Tolvenor unit");
      }
      TextSink console = ConsoleSink();
      WriteText(console, "Please enter COM port number (1,2,3...): ");
      RunSettings.PortNumber = ReadPortNumber();
      WriteText(console, "\r\n");
      WriteText(debug, "-- ");
      WritePort(debug, RunSettings.PortNumber, " entered by user\r\n");
    }
  }

  if (!found) {
    const int port = RunSettings.PortNumber;
    int error = 0;
    if (!OpenPort(&error)) {
      // A port that is not there is reported; the connection step then ends the run.
      if (error == platform::kErrorNotPresent) {
        ReportOpenFailure(port, error);
        return;
      }
      if (error == platform::kErrorNoPermission) FatalError(firmcaster::OpenFailureText(port, error));
      const char* text = OpenFailureText(error);
      FatalError(text != nullptr ? PortMessage(port, text)
                                 : PortMessage(port, " ERROR:") + PortErrorText(RunPort));
    }
    WritePort(info, port, " opened\r\n");
    CheckUnitId(unit);
  }

  if (RunSettings.OverlappedWrites && WaitForCts()) RunLink.SetDuplexComms(true);
}

bool SearchEnvironmentPorts(Unit& unit) {
  TextSink debug = DebugSink();
  WriteText(debug, "Searching environment ports\r\n");
  // The list line is traced even when neither variable is set (then empty).
  std::string list = platform::GetEnv("TOLVENORPORTLIST");
  const char* lead = "   TOLVENORPORTLIST: ";
  if (list.empty()) {
    list = platform::GetEnv("TOLVENORPORT");
    if (!list.empty()) lead = "   TOLVENORPORT    : ";
  }
  WriteText(debug, lead);
  WriteText(debug, list.c_str());
  WriteText(debug, "\r\n");
  WriteProgrammerRate();

  while (!list.empty()) {
    if (list.size() > 3) {
      std::string head = list.substr(0, 3);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (head == "COM") list.erase(0, 3);
    }
    const int64_t entry = ReadDecimal(list.c_str());
    if (entry == 0) return false;
    if (CheckedPortNumber(entry) < 0) {
      // No such port; the number is shown as it was given, never cut to 16 bits.
      TextSink info = InfoSink();
      WriteText(info, "COM");
      WriteInt(info, entry);
      WriteText(info, " is not present on this computer\r\n");
    } else {
      RunSettings.PortNumber = static_cast<int16_t>(CheckedPortNumber(entry));
      int error = 0;
      if (TryPort(unit, &error)) return true;
      if (error != 0) ReportOpenFailure(RunSettings.PortNumber, error);
    }
    // The entry ends at the first blank, ',' or ';'.
    const size_t separator = list.find_first_of(" ,;");
    list.erase(0, separator == std::string::npos ? list.size() : separator + 1);
  }
  return false;
}

bool SearchAllPorts(Unit& unit) {
  TextSink debug = DebugSink();
  WriteText(debug, "Searching all ports\r\n");
  const int16_t registered = RegisteredPort();
  WriteProgrammerRate();

  int error = 0;
  if (registered != 0) {
    WritePort(debug, registered, " loaded from registry\r\n");
    RunSettings.PortNumber = registered;
    // Found where it was last time: the value stays as it is.
    if (TryPort(unit, &error)) return true;
    if (error != 0) ReportOpenFailure(registered, error);
  }

  for (int port = 1; port <= kLastSearchedPort; ++port) {
    if (port == registered) continue;
    RunSettings.PortNumber = static_cast<int16_t>(port);
    if (TryPort(unit, &error)) {
      RegisterPort(port);
      return true;
    }
    // A port that does not exist, or fails without a text of its own, passes silently.
    if (error != platform::kErrorNotPresent && OpenFailureText(error) != nullptr) {
      ReportOpenFailure(port, error);
    }
  }
  return false;
}

namespace {

// The usual search of the open port: a given unit ID, a blank chip, the default address at
// a given speed, a boot loader at its two speeds, the default address at the usual speeds.
ProbeResult SearchPort(Unit& unit) {
  unit.Mode = modeUnknown;
  RunLink.BootAddress = 1;
  TextSink debug = DebugSink();

  // A given unit ID: its boot loader at 9600 and 115200 by turns, or its software at the
  // connection speed.
  if (RunSettings.UnitIdGiven) {
    WriteText(debug, "Checking Unit ID...\r\n");
    for (int pass = 0; pass < kUnitIdPasses; ++pass) {
      SwitchLine(pass % 2 == 0 ? 9600 : 115200, false, BaseReplyTimeout);
      WriteText(debug, "RPC: ReadBootLoaderVersion\r\n");
      if (ReadBootLoaderVersion(unit)) {
        WriteText(debug, "COMPLETE\r\n");
        WriteFoundBootLoader(unit);
        return ProbeResult::kFound;
      }
      RestoreConnectionBaudRate(BaseReplyTimeout);
      WriteText(debug, "RPC: Ping address $");
      WriteHex(debug, RunSettings.UnitId, 2);
      WriteText(debug, "\r\n");
      if (Ping(RunSettings.UnitId)) {
        WriteText(debug, "COMPLETE\r\n");
        SaveConnectionBaudRate();
        unit.Address = RunSettings.UnitId;
        unit.Mode = modeTolvenorSoftware;
        WriteText(debug, "-- found unit ID = ");
        WriteHex(debug, RunSettings.UnitId, 2);
        WriteText(debug, "\r\n");
        return ProbeResult::kFound;
      }
    }
  }

  const ProbeResult chip = ProbeLpcChip(unit);
  if (chip != ProbeResult::kNothing) return chip;

  // A speed given on the command line or in the environment: the default address there.
  if (RunSettings.BaudRateGiven) {
    RestoreConnectionBaudRate(BaseReplyTimeout);
    WriteText(debug, "RPC: Ping address $F0 at specified baud rate\r\n");
    for (int i = 0; i < kSpecifiedRatePings; ++i) {
      if (!Ping(kDefaultUnitId)) continue;
      WriteText(debug, "COMPLETE\r\n");
      RunSettings.UnitId = kDefaultUnitId;
      unit.Address = kDefaultUnitId;
      unit.Mode = modeTolvenorSoftware;
      TakeModbusAddress(unit);
      WriteText(debug, "-- found unit ($F0)\r\n");
      return ProbeResult::kFound;
    }
  }

  // A boot loader waiting at one of its two speeds.
  WriteText(debug, "RPC: ReadBootLoaderVersion\r\n");
  for (int32_t rate : {9600, 115200}) {
    SwitchLine(rate, false, RunLink.ShortReplyTimeout);
    if (ReadBootLoaderVersion(unit)) {
      WriteText(debug, "COMPLETE\r\n");
      WriteFoundBootLoader(unit);
      return ProbeResult::kFound;
    }
  }

  // Unit software at the default address, at each of the usual speeds.
  WriteText(debug, "Searching for unit ID...\r\n");
  RunSettings.UnitId = kDefaultUnitId;
  WriteText(debug, "Unit ID=");
  WriteText(debug, "F0");
  WriteText(debug, "\r\n");
  for (int j = 0; j < kDefaultSearchTries; ++j) {
    CheckForEscape();
    SwitchLine(kDefaultSearchRates[j % 5], false, RunLink.ShortReplyTimeout);
    if (Ping(RunSettings.UnitId)) {
      WriteText(debug, "-- found unit ($F0)\r\n");
      SaveConnectionBaudRate();
      unit.Address = RunSettings.UnitId;
      unit.Mode = modeTolvenorSoftware;
      TakeModbusAddress(unit);
      return ProbeResult::kFound;
    }
  }
  WriteText(debug, "-- unable to find unit\r\n");
  return ProbeResult::kNothing;
}

// A boot loader at one of these speeds: true, with the line at its speed, when one answers.
bool FindBootLoaderAt(Unit& unit, std::span<const int32_t> rates) {
  WriteText(DebugSink(), "RPC: ReadBootLoaderVersion\r\n");
  for (int32_t rate : rates) {
    SwitchLine(rate, false, RunLink.ShortReplyTimeout);
    if (!ReadBootLoaderVersion(unit)) continue;
    WriteText(DebugSink(), "COMPLETE\r\n");
    WriteFoundBootLoader(unit);
    return true;
  }
  return false;
}

// A boot loader that keeps the speed of its unit's software, or one at the speed given for
// the run.
bool FindBootLoaderAtOtherRates(Unit& unit, int32_t givenRate) {
  if (FindBootLoaderAt(unit, kOtherBootLoaderRates)) return true;
  const bool searched = givenRate == 9600 || givenRate == 115200 ||
                        std::find(std::begin(kOtherBootLoaderRates), std::end(kOtherBootLoaderRates),
                                  givenRate) != std::end(kOtherBootLoaderRates);
  const int32_t given[] = {givenRate};
  return givenRate > 0 && !searched && FindBootLoaderAt(unit, given);
}

// A flash programmer still running in the unit's RAM: true, with the line at its speed,
// when one answers.
bool FindLeftProgrammer() {
  TextSink debug = DebugSink();
  WriteText(debug, "RPC: GetProgrammerVersion\r\n");
  for (int32_t rate : kLeftProgrammerRates) {
    SwitchLine(rate, false, RunLink.ShortReplyTimeout);
    uint8_t version[2];
    if (!ExchangeCommand({RunLink.BootAddress, kCmdGetProgrammerVersion, nullptr, 0}, version,
                         sizeof version)) {
      continue;
    }
    WriteText(debug, "-- found flash programmer ");
    WriteInt(debug, version[0]);
    WriteText(debug, ".");
    WriteInt(debug, version[1]);
    WriteText(debug, " at ");
    WriteInt(debug, rate);
    WriteText(debug, " baud\r\n");
    return true;
  }
  return false;
}

// Behind a test jig's proxy the jig itself knows where its target is: asked again (with
// packets to the jig itself), it reports the target's ID, speed and whether it is in its
// boot loader, as after the target's restart.
bool FindProxyTarget(Unit& unit) {
  unit.Mode = modeUnknown;
  RunLink.BootAddress = 1;
  ProxySearchResult found;
  RunLink.ProxyMode = false;
  const bool answered = SearchFirmcasterProxy(RunLink.ProxyAddress, found);
  RunLink.ProxyMode = true;
  if (!answered || found.PortNumber != RunLink.ProxyPort) {
    // The target is still restarting: ask again no faster than a search of the port would.
    platform::Sleep(kProxyTargetPauseMs);
    return false;
  }
  SwitchLine(found.BaudRate, false, RunLink.ShortReplyTimeout);
  SaveConnectionBaudRate();
  RunSettings.UnitId = found.UnitId;
  unit.Address = found.UnitId;
  unit.Mode = found.BootLoader ? modeTolvenorBootLoader : modeTolvenorSoftware;
  TextSink debug = DebugSink();
  WriteText(debug, "-- found unit behind the proxy, ID = ");
  WriteHex(debug, found.UnitId, 2);
  WriteText(debug, "\r\n");
  return true;
}

}  // namespace

bool CheckUnitId(Unit& unit) {
  if (RunLink.ProxyMode) return FindProxyTarget(unit);
  // The speed given for the run, before the search moves the line.
  const int32_t givenRate = RunSettings.BaudRateGiven ? SavedConnectionBaudRate() : 0;
  const ProbeResult usual = SearchPort(unit);
  if (usual != ProbeResult::kNothing) return usual == ProbeResult::kFound;
  // Nothing answered in its software or in its boot loader at its usual speeds: a unit
  // stopped or cut off in the middle of an update.
  if (FindBootLoaderAtOtherRates(unit, givenRate)) return true;
  if (!FindLeftProgrammer()) return FindBootLoaderAt(unit, kProgrammingBootLoaderRates);
  WriteText(InfoSink(), "Restarting the unit's flash programmer left by an earlier run\r\n");
  unit.Mode = modeFlashProgrammer;
  Reset(unit);
  unit.Mode = modeUnknown;
  // The unit comes back in its software, or in its boot loader when its software is
  // damaged, after its restart.
  for (int round = 0; round < kRestartSearchRounds; ++round) {
    const ProbeResult again = SearchPort(unit);
    if (again == ProbeResult::kFound) return true;
    if (again == ProbeResult::kFailed) return false;
    if (FindBootLoaderAtOtherRates(unit, givenRate)) return true;
  }
  return false;
}

bool ConnectToUnit(Unit& unit) {
  WriteText(DebugSink(), "Connecting to Tolvenor unit...\r\n");
  // Nothing can answer on a port that did not open (the search found none and the port
  // asked for is not there).
  if (!RunPort.IsOpen()) return false;
  const uint32_t start = platform::TickCount();
  for (int round = 0;; ++round) {
    RestoreConnectionBaudRate(BaseReplyTimeout);
    if (unit.Mode == modeTolvenorSoftware) Ping(RunSettings.UnitId);  // answer not needed
    if (ReadUnitInfo(unit)) break;
    if (round >= kConnectRounds || platform::TickCount() - start > kConnectWaitMs) {
      WriteText(DebugSink(), "-- unit does not answer ReadUnitInfo\r\n");
      return false;
    }
    if (!ConnectToBootLoader(unit)) return false;
  }
  if (unit.Mode == modeTolvenorBootLoader) ReadBootLoaderRelease(unit);
  if (unit.Mode == modeUnknown) WriteText(DebugSink(), "-- software mode of unit is unknown\r\n");
  RunLink.LongFramesAllowed = unit.SoftwareVersion >= kLongFramesVersion;
  RestoreConnectionBaudRate(LongReplyTimeout);
  return true;
}

bool ConnectToBootLoader(Unit& unit) {
  // A unit recorded in its boot loader was last heard at the saved connection speed: after
  // the power cycle its boot loader comes back there.
  const int32_t heard =
      unit.Mode == modeTolvenorBootLoader && !RunLink.ProxyMode ? SavedConnectionBaudRate() : 0;
  unit.Address = 1;
  RunSettings.UnitId = 1;
  RunLink.BootAddress = 1;
  bool answered = false;
  if (heard != 0 && heard != 9600 && heard != 115200) {
    String request;
    TextSink text = StringSink(&request);
    WriteText(text, "Attempting to connect to boot loader at ");
    WriteInt(text, heard);
    WriteText(text, " baud, please turn the unit power off and on now\r\n");
    answered = AwaitBootLoader(unit, heard, kPowerCycleWaitMs, request.c_str());
  }
  const bool fastFirst = heard == 115200;
  for (int step = 0; step < 2 && !answered; ++step) {
    if ((step == 0) != fastFirst) {
      answered = AwaitBootLoader(
          unit, 9600, kPowerCycleWaitMs,
          "Attempting to connect to boot loader, please turn the unit power off and on now\r\n");
    } else {
      answered = AwaitBootLoader(unit, 115200, kFastPowerCycleWaitMs,
                                 "Attempting to connect to boot loader at 115200 baud, please "
                                 "turn the unit power off and on now\r\n");
    }
  }
  if (!answered) return false;
  WriteText(DebugSink(), "COMPLETE\r\n");
  unit.Address = RunLink.BootAddress;
  RunSettings.UnitId = RunLink.BootAddress;
  unit.Mode = modeTolvenorBootLoader;
  WriteText(InfoSink(), "\r\n-- Found Unit (tolvenor boot loader)\r\n");
  return true;
}

bool InitialiseForUpdate(Unit& unit) {
  TextSink debug = DebugSink();
  WriteText(debug, "InitialiseForUpdate: Rebooting unit\r\n");
  if (RunSerialLink.HardwareHandshaking) {
    WriteText(debug, "-- hardware handshaking disabled\r\n");
    RunSerialLink.HardwareHandshaking = false;
    // The port was opened with CTS flow control: reopen it without.
    if (RunPort.IsOpen()) ReopenLine();
  }

  // Found in its boot loader (an earlier update stopped, or its software damaged): it is
  // where the update needs it, at the speed it answered.
  if (unit.Mode == modeTolvenorBootLoader && BootLoaderStillAnswers(unit)) {
    return IdentifyBootLoader(unit);
  }

  for (int pass = 0; pass < kInitialisePasses; ++pass) {
    SetPacketTimeout(BaseReplyTimeout);
    if (unit.Mode == modeTolvenorSoftware && unit.SoftwareVersion >= kSetUnitRateVersion) {
      if (!SetUnitBaudRate(unit, pass < 2 ? 9600 : 115200)) {
        FatalError("Unable to change baud rate");
      }
      SetPacketTimeout(BaseReplyTimeout);
    }

    WriteText(debug, "RPC: GotoBootLoader\r\n");
    bool restarting = false;
    for (int i = 0; i < kGotoBootLoaderMs / BaseReplyTimeout && !restarting; ++i) {
      restarting = GotoBootLoader();
    }
    if (!restarting) break;
    WriteText(debug, "COMPLETE\r\n");

    // The boot loader comes up at 9600 or 115200; passes 2 and 3 start from a fresh open
    // of the port.
    const int32_t rate = pass % 2 == 0 ? 9600 : 115200;
    if (pass >= 2 && !RunLink.ProxyMode) {
      RunSettings.InitialBaudRate = rate;
      RunSettings.EvenParity = false;
      ReopenLine();
    }
    SwitchLine(rate, false, RunLink.ShortReplyTimeout);

    WriteText(debug, "RPC: ReadBootLoaderVersion\r\n");
    for (int i = 0; i < kBootLoaderAnswerMs / RunLink.ShortReplyTimeout; ++i) {
      if (ReadBootLoaderVersion(unit)) {
        WriteText(debug, "COMPLETE\r\n");
        return IdentifyBootLoader(unit);
      }
    }

    // The unit may not have restarted at all, or may be in its boot loader at another
    // speed: find it again.
    if (!CheckUnitId(unit)) break;
    if (unit.Mode == modeTolvenorBootLoader) return IdentifyBootLoader(unit);
  }

  if (!ConnectToBootLoader(unit)) return false;
  return IdentifyBootLoader(unit);
}

}  // namespace firmcaster
