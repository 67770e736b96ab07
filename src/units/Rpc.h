// The commands that identify and control a unit: one request packet, one reply packet,
// retried by count. Each writes its own trace ("RPC: <name>", "COMPLETE", "FAILED") and
// fills the caller's Unit record or its outputs only from a reply that passed every check.
#pragma once

#include <cstdint>

#include "protocol/LineSpeed.h"  // Ping
#include "QuillSub/QuillSub.h"
#include "record/UnitRecord.h"

namespace firmcaster {

// Room for the unit IDs of ListRemoteUnits: a count above 100 is refused.
constexpr int kMaxRemoteUnits = 101;
// GetDebugLogs lists at most this many file ids.
constexpr int kMaxDebugLogIds = 32;

bool ReadUnitInfo(Unit& unit);
// One exchange of ReadUnitInfo without the card mapping or traces (reconnection).
bool ReadBasicInfo(Unit& unit);
bool GotoBootLoader();
bool ReadBootLoaderVersion(Unit& unit);
bool ReadBootLoaderRelease(Unit& unit);
bool ReadAdvancedInfo(Unit& unit);
bool ReadExtendedInfo(Unit& unit);
bool ReadInformationText(Unit& unit, uint8_t length);
bool ListRemoteUnits(uint8_t ids[kMaxRemoteUnits], int& count);
bool ResetSystem(Unit& unit);
bool GetModbusAddress(const Unit& unit, uint8_t& modbusAddress);
// The result byte (non-zero: the unit is behind a virtual COM port), or false.
uint8_t IsVComPort(const Unit& unit);
bool GetBufferSize(Unit& unit);
bool Reset(Unit& unit);
// Waits up to 10 seconds for the unit's software to report ready.
void IsUnitReady(const Unit& unit);
bool GetDebugLogs(const Unit& unit, uint16_t ids[kMaxDebugLogIds], int& count);

struct ProxySearchResult {
  int8_t PortNumber = 0;
  int32_t BaudRate = 0;
  uint8_t UnitId = 0;
  bool BootLoader = false;
};
bool SearchFirmcasterProxy(uint8_t address, ProxySearchResult& result);

// "COMPLETE: Result=03": a command's result byte in two hex digits, without a line end.
void WriteResultHex(TextSink sink, uint8_t result);
// The same on the debug output as a whole line.
void TraceResult(uint8_t result);
// A line of text on the debug output.
void TraceLine(const char* text);
bool OpenFirmcasterProxy(uint8_t address);
bool CloseFirmcasterProxy(uint8_t address);

}  // namespace firmcaster
