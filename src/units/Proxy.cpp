#include "units/Proxy.h"

#include "QuillSub/QuillSub.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "serial/SerialLinkState.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Report.h"
#include "units/Rpc.h"
#include "units/UpdateFileCheck.h"

namespace {

constexpr uint16_t kCardTestJig = 652;
// The jig's proxy service exists from this software version on.
constexpr int16_t kProxyVersion = 606;
// Remote units are listed, and updated by update files, from this version on.
constexpr int16_t kRemoteVersion = 600;
constexpr uint8_t kRemoteBootRelease = 14;
constexpr uint8_t kControlDisplayAddress = 60;
constexpr int32_t kProxyShortReplyTimeout = 100;

// The direct link's settings while the proxy is on.
struct DirectSettings {
  int32_t baudRate = 0;
  bool evenParity = false;
  uint8_t unitId = 0;
};
DirectSettings saved_direct;

bool KindMatches(const Unit& candidate, uint8_t unitClass, uint8_t mcuType1, uint8_t mcuType2) {
  return candidate.UnitClass == unitClass && candidate.McuType != 0 &&
         (candidate.McuType == mcuType1 || candidate.McuType == mcuType2);
}

// The control display of a test jig: a display at Modbus address 60 whose serial number is
// not the one wanted.
bool IsControlDisplay(const Unit& candidate, uint32_t serialNumber) {
  return candidate.ModbusAddress == kControlDisplayAddress && candidate.UnitClass == kClassDisplay &&
         candidate.SerialNumber != serialNumber;
}

void DebugId(const char* lead, int id) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteInt(debug, id);
  WriteText(debug, "\r\n");
}

// Why a matching remote unit cannot take a remote update, or nullptr.
const char* RemoteRefusal(const Unit& candidate) {
  if (candidate.Mode != modeTolvenorSoftware || candidate.SoftwareVersion < kRemoteVersion) {
    return " must be running version 6.00 or later of the Tolvenor software for remote software "
           "update.";
  }
  if (candidate.BootLoaderRelease < kRemoteBootRelease) {
    return " must have boot loader release 14 or later for remote software update. Please use "
           "Loadsmith to update boot loader (requires direct connection to COM1 RS232 port of "
           "unit).";
  }
  if (!CheckUpdateFiles(candidate)) return " does not support remote software update.";
  return nullptr;
}

}  // namespace

bool SearchForMatchingProxyUnit(Unit& connected, uint8_t unitClass, uint8_t mcuType1,
                                uint8_t mcuType2, uint32_t serialNumber) {
  if (connected.CardNumber != kCardTestJig || connected.Mode != modeTolvenorSoftware ||
      connected.SoftwareVersion < kProxyVersion) {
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

  RunLink.ProxyMode = true;
  WriteText(DetailSink(), "Turning proxy ON\r\n");
  saved_direct = {RunSettings.InitialBaudRate, RunSettings.EvenParity, RunSettings.UnitId};
  RunLink.ShortReplyTimeout = kProxyShortReplyTimeout;
  RunSettings.EvenParity = false;
  RunSettings.InitialBaudRate = found.BaudRate;
  SaveConnectionBaudRate();
  RunSettings.UnitId = found.UnitId;
  Unit scratch;
  scratch.Mode = found.BootLoader ? modeTolvenorBootLoader : modeTolvenorSoftware;
  scratch.Address = found.UnitId;
  if (found.BootLoader) {
    TraceLine("-- found unit (boot loader)");
  } else {
    TextSink debug = DebugSink();
    WriteText(debug, "-- found unit ID = ");
    WriteHex(debug, found.UnitId, 2);
    WriteText(debug, "\r\n");
  }
  RunLink.ProxyAddress = jig;
  RunLink.ProxyPort = static_cast<uint8_t>(found.PortNumber);

  const bool connectedToTarget = ConnectToUnit(scratch);
  if (connectedToTarget) {
    ReadExtendedInfo(scratch);
    ReadAdvancedInfo(scratch);
  }
  if (connectedToTarget && KindMatches(scratch, unitClass, mcuType1, mcuType2)) {
    if (!IsControlDisplay(scratch, serialNumber)) {
      TraceLine("-- found");
      RunLink.BufferedProtocol = true;
      CopyIdentity(scratch, connected);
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
  RunSettings.InitialBaudRate = saved_direct.baudRate;
  RunSettings.EvenParity = saved_direct.evenParity;
  RunSettings.UnitId = saved_direct.unitId;
}

bool SearchForMatchingRemoteUnit(Unit& connected, uint8_t unitClass, uint8_t mcuType1,
                                 uint8_t mcuType2, uint32_t serialNumber) {
  TraceLine("SearchForMatchingRemoteUnit");
  if (connected.Mode != modeTolvenorSoftware || connected.SoftwareVersion < kRemoteVersion) {
    return false;
  }
  uint8_t ids[kMaxRemoteUnits];
  int count = 0;
  if (!ListRemoteUnits(ids, count)) return false;
  bool taken = false;
  Unit target;
  for (int i = 0; i < count; ++i) {
    DebugId("Checking Tolvenor Unit: ", ids[i]);
    Unit scratch;
    scratch.Mode = modeTolvenorSoftware;
    scratch.Address = ids[i];
    if (!ReadUnitInfo(scratch)) continue;
    ReadExtendedInfo(scratch);
    ReadAdvancedInfo(scratch);
    if (!KindMatches(scratch, unitClass, mcuType1, mcuType2)) continue;
    if (IsControlDisplay(scratch, serialNumber)) {
      TraceLine("-- TestJig control display (ignored)");
      continue;
    }
    if (taken) {
      FatalError("Found more than one unit that matches the product type, unable to complete update");
    }
    TextSink info = InfoSink();
    WriteText(info, "-- found matching remote unit: ");
    WriteInt(info, ids[i]);
    WriteText(info, "\r\n");
    if (const char* refusal = RemoteRefusal(scratch)) {
      ReportUnit(scratch);
      WriteText(info, "Tolvenor Unit ");
      WriteInt(info, ids[i]);
      WriteText(info, refusal);
      WriteText(info, "\r\n");
      WriteText(info, "Cannot update Tolvenor unit ");
      WriteInt(info, ids[i]);
      WriteText(info, "\r\n");
      return false;
    }
    target = scratch;
    taken = true;
  }
  if (taken) CopyIdentity(target, connected);
  return taken;
}
