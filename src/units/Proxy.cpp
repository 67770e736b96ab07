#include "units/Proxy.h"

#include "QuillSub/QuillSub.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Report.h"
#include "units/Rpc.h"
#include "units/UpdateFileCheck.h"

namespace firmcaster {

namespace {

// What a search looks for. A second MCU type of 0 means none.
struct WantedUnit {
  uint8_t UnitClass = 0;
  uint8_t McuType = 0;
  uint8_t OtherMcuType = 0;
  uint32_t SerialNumber = 0;
};

// Whether the candidate is of the wanted class and one of the wanted MCU types.
bool MatchesWanted(const Unit& candidate, const WantedUnit& wanted) {
  if (candidate.UnitClass != wanted.UnitClass || !McuReported(candidate.McuType)) return false;
  return McuIsOneOf(candidate.McuType, wanted.McuType, wanted.OtherMcuType);
}

// The jig's proxy service answers from this version of its software on.
constexpr int16_t kProxySoftware = 606;
// A jig's control display is at this address.
constexpr uint8_t kControlDisplayAddress = 60;
// Frames through a proxy take longer to come back.
constexpr int32_t kProxyShortReplyTimeout = 100;
// A remote unit can be updated over the bus from these releases on.
constexpr int16_t kRemoteUpdateSoftware = 600;
constexpr uint8_t kRemoteUpdateBootRelease = 14;

void TraceNumber(const char* text, int number) {
  TextSink debug = DebugSink();
  WriteText(debug, text);
  WriteInt(debug, number);
  WriteText(debug, "\r\n");
}

void TurnProxyOn(const ProxySearchResult& found, uint8_t jigAddress) {
  RunLink.ProxyMode = true;
  WriteText(DetailSink(), "Turning proxy ON\r\n");
  RunLink.DirectSaved = true;
  RunLink.DirectBaudRate = RunSettings.InitialBaudRate;
  RunLink.DirectEvenParity = RunSettings.EvenParity;
  RunLink.DirectSavedBaudRate = RunLink.SavedBaudRate;
  RunLink.DirectSavedEvenParity = RunLink.SavedEvenParity;
  RunLink.DirectUnitId = RunSettings.UnitId;
  RunLink.ShortReplyTimeout = kProxyShortReplyTimeout;
  // The unit behind the jig runs at its own rate, without parity; the jig relays at it.
  RunSettings.EvenParity = false;
  RunSettings.InitialBaudRate = found.BaudRate;
  SaveConnectionBaudRate();
  RunSettings.UnitId = found.UnitId;
  RunLink.ProxyAddress = jigAddress;
  RunLink.ProxyPort = static_cast<uint8_t>(found.PortNumber);
}

// Why a remote unit of the wanted kind cannot be updated over the bus; nullptr when it can.
const char* RemoteUpdateRefusal(const Unit& unit) {
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kRemoteUpdateSoftware) {
    return " must be running version 6.00 or later of the Tolvenor software for remote "
           "software update.";
  }
  if (unit.BootLoaderRelease < kRemoteUpdateBootRelease) {
    return " must have boot loader release 14 or later for remote software update. Please "
           "use Loadsmith to update boot loader (requires direct connection to COM1 RS232 "
           "port of unit).";
  }
  if (!CheckUpdateFiles(unit)) return " does not support remote software update.";
  return nullptr;
}

}  // namespace

bool ReadRemoteUnit(uint8_t id, Unit& unit) {
  unit = Unit{};
  unit.Mode = modeTolvenorSoftware;
  unit.Address = id;
  if (!ReadUnitInfo(unit)) return false;
  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  return true;
}

bool IsTestJigControlDisplay(const Unit& candidate, uint8_t address, uint32_t wantedSerial) {
  return address == kControlDisplayAddress && candidate.UnitClass == kClassDisplay &&
         candidate.SerialNumber != wantedSerial;
}

bool SearchForMatchingProxyUnit(Unit& connected, uint8_t wantedClass, uint8_t mcuType,
                                uint8_t otherMcuType, uint32_t serialNumber) {
  const WantedUnit wanted{wantedClass, mcuType, otherMcuType, serialNumber};
  if (connected.CardNumber != kTestJigCard || connected.Mode != modeTolvenorSoftware ||
      connected.SoftwareVersion < kProxySoftware) {
    return false;
  }
  TraceLine("SearchForMatchingProxyUnit");
  const uint8_t jig = connected.Address;
  if (!OpenFirmcasterProxy(jig)) return false;
  ProxySearchResult found;
  if (!SearchFirmcasterProxy(jig, found)) {
    CloseFirmcasterProxy(jig);
    return false;
  }

  TurnProxyOn(found, jig);
  Unit target;
  target.Mode = found.BootLoader ? modeTolvenorBootLoader : modeTolvenorSoftware;
  target.Address = found.UnitId;
  if (found.BootLoader) {
    TraceLine("-- found unit (boot loader)");
  } else {
    TextSink debug = DebugSink();
    WriteText(debug, "-- found unit ID = ");
    WriteHex(debug, found.UnitId, 2);
    WriteText(debug, "\r\n");
  }
  const bool connectedToTarget = ConnectToUnit(target);
  ReadExtendedInfo(target);
  ReadAdvancedInfo(target);
  if (connectedToTarget && MatchesWanted(target, wanted)) {
    if (!IsTestJigControlDisplay(target, target.ModbusAddress, wanted.SerialNumber)) {
      TraceLine("-- found");
      RunLink.SetBufferedProtocol(true);
      CopyIdentity(target, connected);
      return true;
    }
    TraceLine("-- TestJig control display");
  }
  TurnProxyOff();
  CloseFirmcasterProxy(jig);
  return false;
}

void TurnProxyOff() {
  RunLink.ProxyMode = false;
  WriteText(DetailSink(), "Turning proxy OFF\r\n");
  RunLink.ShortReplyTimeout = kDefaultShortReplyTimeout;
  // Chunks and commits are for the proxy's buffer only.
  RunLink.SetBufferedProtocol(false);
  if (!RunLink.DirectSaved) return;
  RunSettings.InitialBaudRate = RunLink.DirectBaudRate;
  RunSettings.EvenParity = RunLink.DirectEvenParity;
  RunSettings.UnitId = RunLink.DirectUnitId;
  // The next restore of the connection setting must not move the port to the proxy's rate.
  RunLink.SavedBaudRate = RunLink.DirectSavedBaudRate;
  RunLink.SavedEvenParity = RunLink.DirectSavedEvenParity;
  RunLink.DirectSaved = false;
}

bool SearchForMatchingRemoteUnit(Unit& connected, uint8_t wantedClass, uint8_t mcuType,
                                 uint8_t otherMcuType, uint32_t serialNumber) {
  const WantedUnit wanted{wantedClass, mcuType, otherMcuType, serialNumber};
  TraceLine("SearchForMatchingRemoteUnit");
  if (connected.Mode != modeTolvenorSoftware || connected.SoftwareVersion < kRemoteUpdateSoftware) {
    return false;
  }
  uint8_t ids[kMaxRemoteUnits];
  int count = 0;
  if (!ListRemoteUnits(ids, count)) return false;

  bool taken = false;
  for (int i = 0; i < count; ++i) {
    const uint8_t id = ids[i];
    TraceNumber("Checking Tolvenor Unit: ", id);
    Unit candidate;
    if (!ReadRemoteUnit(id, candidate) || !MatchesWanted(candidate, wanted)) continue;
    if (IsTestJigControlDisplay(candidate, candidate.ModbusAddress, wanted.SerialNumber)) {
      TraceLine("-- TestJig control display (ignored)");
      continue;
    }
    if (taken) {
      FatalError(
          "Found more than one unit that matches the product type, unable to complete "
          "update");
    }
    TextSink info = InfoSink();
    WriteText(info, "-- found matching remote unit: ");
    WriteInt(info, id);
    WriteText(info, "\r\n");
    if (const char* refusal = RemoteUpdateRefusal(candidate)) {
      ReportUnit(candidate);
      WriteText(info, "Tolvenor Unit ");
      WriteInt(info, id);
      WriteText(info, refusal);
      WriteText(info, "\r\n");
      WriteText(info, "Cannot update Tolvenor unit ");
      WriteInt(info, id);
      WriteText(info, "\r\n");
      return false;
    }
    CopyIdentity(candidate, connected);
    taken = true;
  }
  return taken;
}

}  // namespace firmcaster
