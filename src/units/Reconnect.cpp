#include "units/Reconnect.h"

#include <cstdint>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "protocol/PacketEngine.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Proxy.h"
#include "units/Rpc.h"

namespace {

// A restarted unit is given a minute to come back.
constexpr uint32_t kReconnectMs = 60000;
// The unit on the port usually answers again at its address within a few seconds; after
// that it is looked for on the port as at the start of a run.
constexpr uint32_t kDirectQuickMs = 5000;
// Ping-and-read attempts once something answers on the port again: two seconds' worth.
constexpr int32_t kFoundAgainMs = 2000;
// A remote unit usually comes back under its own ID within ten seconds; the bus is asked
// every 100 ms until then.
constexpr uint32_t kRemoteQuickMs = 10000;
constexpr uint32_t kRemoteQuickPauseMs = 100;
// A search pass that found nothing waits as long before the next: the units on the bus
// need the time to start, and the console gets one dot per pass, not one per millisecond.
constexpr uint32_t kSearchPassPauseMs = 100;

uint32_t Elapsed(uint32_t start) { return platform::TickCount() - start; }

// The progress dots of a long wait, and the line end that follows them.
class Dots {
 public:
  void Add() {
    WriteText(ConsoleSink(), ".");
    written_ = true;
  }
  void EndLine() {
    if (written_) WriteText(ConsoleSink(), "\r\n");
    written_ = false;
  }

 private:
  bool written_ = false;
};

// One ping of the unit and, when it answers, one ReadUnitInfo exchange. When both pass, the
// unit runs its software again and its record is refreshed with the extended and advanced
// information.
bool PingAndRead(Unit& unit) {
  if (!Ping(unit.Address) || !ReadBasicInfo(unit)) return false;
  TraceLine("COMPLETE");
  unit.Mode = modeTolvenorSoftware;
  ReadExtendedInfo(unit);
  ReadAdvancedInfo(unit);
  return true;
}

void TracePingAndRead() { TraceLine("RPC: Ping and ReadBasicInfo"); }

// The unit on the port: first at its address, then whatever answers on the port.
bool ReconnectDirect(Unit& unit, uint32_t start, Dots& dots) {
  RestoreConnectionBaudRate(BaseReplyTimeout);
  TracePingAndRead();
  while (Elapsed(start) < kDirectQuickMs) {
    if (PingAndRead(unit)) return true;
  }
  while (Elapsed(start) < kReconnectMs) {
    if (CheckUnitId(unit)) {
      RestoreConnectionBaudRate(BaseReplyTimeout);
      TracePingAndRead();
      for (int32_t i = 0; i < kFoundAgainMs / BaseReplyTimeout; ++i) {
        if (PingAndRead(unit)) return true;
      }
    }
    dots.Add();
  }
  return false;
}

bool SameKind(const Unit& candidate, const Unit& wanted) {
  return candidate.UnitClass == wanted.UnitClass && candidate.McuType == wanted.McuType;
}

bool Listed(const uint8_t* ids, int count, uint8_t id) {
  for (int i = 0; i < count; ++i) {
    if (ids[i] == id) return true;
  }
  return false;
}

// A remote unit under its own ID, asked for again and again for the first seconds.
bool FindRemoteUnderItsId(Unit& unit, uint32_t start) {
  while (Elapsed(start) < kRemoteQuickMs) {
    platform::Sleep(kRemoteQuickPauseMs);
    uint8_t ids[kMaxRemoteUnits];
    int count = 0;
    if (!ListRemoteUnits(ids, count) || !Listed(ids, count, unit.Address)) continue;
    Unit candidate;
    if (ReadRemoteUnit(unit.Address, candidate) && SameKind(candidate, unit)) {
      CopyIdentity(candidate, unit);
      return true;
    }
  }
  return false;
}

// A remote unit under any ID: every unit on the bus of the same class and MCU type is a
// candidate, and exactly one may match.
bool SearchRemote(Unit& unit, uint32_t start, Dots& dots) {
  const Unit wanted = unit;
  TextSink debug = DebugSink();
  while (Elapsed(start) < kReconnectMs) {
    bool taken = false;
    uint8_t ids[kMaxRemoteUnits];
    int count = 0;
    if (ListRemoteUnits(ids, count)) {
      for (int i = 0; i < count; ++i) {
        const uint8_t id = ids[i];
        WriteText(debug, "Checking Tolvenor Unit: ");
        WriteInt(debug, id);
        WriteText(debug, "\r\n");
        Unit candidate;
        if (!ReadRemoteUnit(id, candidate) || !SameKind(candidate, wanted)) continue;
        // A test jig's control display is told apart by its serial number.
        if (IsTestJigControlDisplay(candidate, id, wanted.SerialNumber)) {
          TraceLine("-- TestJig control display (ignored)");
          continue;
        }
        if (taken) {
          FatalError("Found more than one unit that matches the product type, unable to "
                     "complete update");
        }
        WriteText(debug, "-- found matching unit: ");
        WriteInt(debug, id);
        WriteText(debug, "\r\n");
        if (wanted.SerialNumber != 0 && wanted.SerialNumber != candidate.SerialNumber) {
          WriteText(InfoSink(), "\r\nWarning: serial number does not match!\r\n");
        }
        CopyIdentity(candidate, unit);
        taken = true;
      }
    }
    if (taken) return true;
    dots.Add();
    platform::Sleep(kSearchPassPauseMs);
  }
  return false;
}

bool ReconnectRemote(Unit& unit, uint32_t start, Dots& dots) {
  if (unit.Mode == modeUnknown) {
    TraceLine(
        "-- software mode of unit is unknown for remote unit, setting to tolvenor software mode");
    unit.Mode = modeTolvenorSoftware;
  }
  RestoreConnectionBaudRate(BaseReplyTimeout);
  const bool found = FindRemoteUnderItsId(unit, start);
  RestoreConnectionBaudRate(LongReplyTimeout);
  return found || SearchRemote(unit, start, dots);
}

}  // namespace

bool ReconnectToUnit(Unit& unit) {
  const uint32_t start = platform::TickCount();
  TextSink info = InfoSink();
  WriteText(info, "Reconnecting to unit ");
  WriteInt(info, unit.Address);
  WriteText(info, "\r\n");

  Dots dots;
  const bool found = unit.Address == RunSettings.UnitId ? ReconnectDirect(unit, start, dots)
                                                         : ReconnectRemote(unit, start, dots);
  dots.EndLine();
  if (!found) return false;
  if (unit.Mode == modeUnknown) TraceLine("-- software mode of unit is unknown");
  RestoreConnectionBaudRate(LongReplyTimeout);
  return true;
}

bool WaitForBusUnit(uint8_t id, Unit& unit, uint32_t sinceMs) {
  while (Elapsed(sinceMs) < kReconnectMs) {
    if (ReadRemoteUnit(id, unit)) return true;
    platform::Sleep(kRemoteQuickPauseMs);
  }
  return false;
}
