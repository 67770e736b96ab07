#include "units/Reconnect.h"

#include <cstdint>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/Proxy.h"
#include "units/Rpc.h"

namespace firmcaster {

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
// The unit on the port after its restart: asked for every 50 ms, for at most the second its
// boot loader and startup may take (the virtual unit needs about 300 ms).
constexpr uint32_t kAskEveryMs = 50;
constexpr uint32_t kStartupMs = 1000;
// A unit that was found outside its software (in its boot loader, say) comes back at the
// default address, at one of the speeds its software may use.
constexpr uint8_t kDefaultUnitId = 0xF0;
constexpr int32_t kSoftwareRates[] = {19200, 9600, 115200, 57600, 38400};
constexpr int kSoftwareRateCount = sizeof kSoftwareRates / sizeof kSoftwareRates[0];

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

// Where the software of the unit on the port answers after a restart: at the address and
// speed it was found at, or, for a unit found outside its software (its address is then the
// boot loader's), at the default address on each speed its software may use by turns.
class SoftwareLine {
 public:
  // The line is set for the asking, with the reply limit.
  SoftwareLine(const Unit& unit, int32_t replyTimeout)
      : known_(unit.Address != RunLink.BootAddress), replyTimeout_(replyTimeout) {
    address_ = known_ ? unit.Address : kDefaultUnitId;
    if (known_) RestoreConnectionBaudRate(replyTimeout_);
  }

  // One ping of the software. When it answers at the default address, that address and
  // speed become the unit's connection.
  bool Ask(Unit& unit) {
    if (!known_) SwitchLine(kSoftwareRates[turn_++ % kSoftwareRateCount], false, replyTimeout_);
    if (!Ping(address_)) return false;
    if (!known_) {
      SaveConnectionBaudRate();
      unit.Address = address_;
      RunSettings.UnitId = address_;
      known_ = true;
    }
    return true;
  }

 private:
  bool known_;
  int32_t replyTimeout_;
  uint8_t address_ = 0;
  int turn_ = 0;
};

// The unit on the port: first its software where it answered before the update, then
// whatever answers on the port (its boot loader included).
bool ReconnectDirect(Unit& unit, uint32_t start, Dots& dots) {
  SoftwareLine line(unit, BaseReplyTimeout);
  TracePingAndRead();
  while (Elapsed(start) < kDirectQuickMs) {
    if (line.Ask(unit) && PingAndRead(unit)) return true;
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
  return candidate.UnitClass == wanted.UnitClass && McuIsOneOf(candidate.McuType, wanted.McuType);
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

bool AwaitRestartedUnit(Unit& unit, bool restartAnswered) {
  // A remote unit restarts behind the unit on the port, which may answer for it meanwhile:
  // it is given the pause, and the reconnection asks its bus for it.
  if (unit.Address != RunSettings.UnitId) {
    platform::Sleep(kStartupMs);
    return true;
  }
  const uint32_t start = platform::TickCount();
  const uint32_t limit = restartAnswered ? kStartupMs : kReconnectMs;
  if (!restartAnswered) {
    TraceLine("-- no answer to Reset: asking for the unit's software");
  }
  SoftwareLine line(unit, RunLink.ShortReplyTimeout);
  while (Elapsed(start) < limit) {
    const uint32_t asked = platform::TickCount();
    if (line.Ask(unit)) {
      TraceLine("-- unit answers in its software");
      return true;
    }
    const uint32_t spent = Elapsed(asked);
    if (spent < kAskEveryMs) platform::Sleep(kAskEveryMs - spent);
  }
  return false;
}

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

}  // namespace firmcaster
