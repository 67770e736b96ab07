// Line-speed changes: switching the far end (boot loader or flash programmer, the unit's
// main software, a proxy's remote bus) and then the program's own port, without losing the
// unit when the new rate does not work; the rate tables the units accept; the reply time
// limit set together with the line; and saving the connection rate around a transfer.
#pragma once

#include <cstdint>

#include "record/UnitRecord.h"

namespace firmcaster {

// Rates the boot loader and flash programmer are told by index (from 1). Boot loaders of
// release 15 and later use the first table, older ones the second (which has 128000 at 6).
constexpr int kProgrammerRateCount = 8;
extern const int32_t kProgrammerRates[kProgrammerRateCount];
constexpr int kOlderProgrammerRateCount = 9;
extern const int32_t kOlderProgrammerRates[kOlderProgrammerRateCount];
// Rates the unit's main software accepts (told the rate itself).
constexpr int kUnitSoftwareRateCount = 8;
extern const int32_t kUnitSoftwareRates[kUnitSoftwareRateCount];

// The boot loader's release from which it takes the newer programmer rate table.
constexpr uint8_t kNewerRateTableRelease = 15;

// Sets the line (rate, even parity) and the reply time limit; the port is reopened only
// when the rate changes. In proxy mode the proxy's remote bus is switched instead. True
// when the line runs at the new settings.
bool ChangePacketBaudRate(int32_t baudRate, bool evenParity, int32_t replyTimeoutMs);
// As ChangePacketBaudRate, for a switch that must succeed: a port that cannot run at the
// rate ends the run ("Unable to change baudrate").
void SwitchLine(int32_t rate, bool evenParity, int32_t replyTimeoutMs);
// Sets only the reply time limit.
void SetPacketTimeout(int32_t replyTimeoutMs);

// Switches a unit's boot loader or flash programmer (at BootAddress) and the port to the
// wanted rate (0 = 115200), using the older rate table when asked. True when both switched.
bool SetProgrammerBaudRate(const Unit& unit, int32_t wantedRate, bool olderTable);
// Switches a unit running its main software and the port to the wanted rate (0 = 115200),
// falling back to 115200 when the unit cannot be reached at the new rate.
bool SetUnitBaudRate(const Unit& unit, int32_t wantedRate);
// Tells a proxy to run its remote bus on the given port at the rate; true when the proxy
// confirmed with status 0.
bool SetProxyBaudRate(uint8_t proxyAddress, uint8_t proxyPort, int32_t baudRate);

// Remembers the current line settings as the connection setting.
void SaveConnectionBaudRate();
// Returns the line to the saved connection setting; fatal when the port cannot be switched.
void RestoreConnectionBaudRate(int32_t replyTimeoutMs);
// The saved connection setting (rate 0 until saved).
int32_t SavedConnectionBaudRate();
bool SavedConnectionEvenParity();

// One ping exchange (function 0x41, answer 0x42) with the unit at the address; true when it
// answered intact. Callers repeat it.
bool Ping(uint8_t address);

}  // namespace firmcaster
