#include "update/ManufacturingUpdate.h"

#include <string>
#include <string_view>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueTables.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "shell/FatalExit.h"
#include "shell/ParameterFile.h"
#include "shell/RunSettings.h"
#include "units/Proxy.h"
#include "units/Reconnect.h"
#include "units/ReportFacts.h"
#include "units/Report.h"
#include "units/Rpc.h"
#include "update/UpdateUnit.h"

namespace firmcaster {

namespace {

constexpr ProductKind kProductKinds[] = {
    {41, 45, kClassTransmitter, {kMcuH8S2145, 0}, false, false,
     "Cannot find an TX3x, TX5x, TX7x or TX9x TRANSMITTER"},
    {46, 46, kClassDisplay, {kMcuH8S2145, 0}, false, false, "Cannot find an DX90 DISPLAY"},
    {47, 47, kClassTransmitter, {kMcuH8S2145, kMcuLpc1768}, true, false,
     "Cannot find an TX3x, TX5x, TX7x, TX9x or TA1 TRANSMITTER"},
    {51, 51, kClassTransmitter, {kMcuLpc1768, kMcuLpc4078}, false, false,
     "Cannot find an TA1 TRANSMITTER"},
    {52, 52, kClassRemoteIo, {kMcuLpc1768, 0}, false, false, "Cannot find an RA1 I/O Unit"},
    {53, 53, kClassDisplay, {kMcuLpc2478, kMcuLpc4357}, false, true, "Cannot find an DA1 Display"},
    {54, 54, kClassDisplay, {kMcuLpc4357, 0}, false, true, "Cannot find an PA1 Display"},
    {56, 57, kClassDisplay, {kMcuLpc4337, 0}, false, false, "Cannot find an DA2/PA2 Display"},
    {58, 58, kClassDisplay, {kMcuLpc4337, 0}, false, false, "Cannot find an OA3 option"},
};

// A display at this Modbus address is the control display of a test jig.
constexpr uint8_t kControlDisplayAddress = 60;

const TargetSearches* installed_searches = nullptr;

const TargetSearches& Searches() {
  static const TargetSearches program{&SearchForMatchingProxyUnit, &SearchForMatchingRemoteUnit,
                                      &TurnProxyOff};
  return installed_searches != nullptr ? *installed_searches : program;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Debug(const char* text) { WriteText(DebugSink(), text); }

void DebugNumber(const char* lead, int64_t value) {
  TextSink debug = DebugSink();
  WriteText(debug, lead);
  WriteInt(debug, value);
}

// A value that is a plain decimal number: digits only, nothing before or after them, at
// most max. False for anything else (a sign, a blank, trailing text, a number too large).
bool PlainDecimal(std::string_view text, int64_t max, int64_t* value) {
  if (text.empty()) return false;
  int64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > max) return false;
  }
  *value = number;
  return true;
}

// The serial number the unit must carry: 1 to the largest the field holds.
uint32_t ReadSerialNumber() {
  const String key = String::Constant("SerialNo");
  const String text = ReadParameter(RunSettings.ParameterFileName, key);
  if (text.empty()) FatalError("Missing SerialNo");
  int64_t serial = 0;
  if (!PlainDecimal(text.view(), INT32_MAX, &serial)) {
    FatalError(String("Invalid SerialNo: ") + text);
  }
  if (serial == 0) FatalError("Missing SerialNo");
  return static_cast<uint32_t>(serial);
}

// The product code; 0 when it is missing (no kind of unit has it).
int64_t ReadProductCode() {
  const String key = String::Constant("BasicProductCode");
  const String text = ReadParameter(RunSettings.ParameterFileName, key);
  if (text.empty()) return 0;
  int64_t code = 0;
  if (!PlainDecimal(text.view(), INT32_MAX, &code)) {
    FatalError(String("Invalid BasicProductCode: ") + text);
  }
  return code;
}

struct Target {
  bool remote = false;    // among the remote units: updated by update files
  bool proxyUsed = false; // behind the jig's proxy service
};

Target CheckUnitType(Unit& unit, uint32_t serialNumber) {
  TextSink debug = DebugSink();
  WriteText(debug, "Check Unit Type: currently connected to UnitType=");
  WriteInt(debug, unit.UnitClass);
  WriteText(debug, " MCUType=");
  WriteInt(debug, unit.McuType);
  WriteText(debug, "\r\n");
  if (unit.UnitClass < kClassDisplay || unit.UnitClass > kClassTestJig) {
    FatalError("Unit is not an Display, Transmitter or I/O Unit");
  }
  const ProductKind* kind = FindProductKind(ReadProductCode());
  if (kind == nullptr) FatalError("Unknown Basic Product code");
  WriteText(debug, "Looking for UnitType=");
  WriteInt(debug, kind->unitClass);
  WriteText(debug, " MCUType=");
  WriteInt(debug, kind->mcuTypes[0]);
  if (kind->mcuTypes[1] != 0) {
    WriteText(debug, " or ");
    WriteInt(debug, kind->mcuTypes[1]);
  }
  WriteText(debug, "\r\n");

  Target target;
  if (DirectMatch(unit, *kind, serialNumber)) return target;
  const TargetSearches& searches = Searches();
  if (searches.proxy(unit, kind->unitClass, kind->mcuTypes[0], kind->mcuTypes[1], serialNumber)) {
    target.proxyUsed = true;
  } else if (searches.remote(unit, kind->unitClass, kind->mcuTypes[0], kind->mcuTypes[1],
                             serialNumber)) {
    target.remote = true;
  } else {
    FatalError(kind->notFound);
  }
  return target;
}

// After the restart: the unit must run the carried software and carry the serial number
// manufacturing gave it; anything else ends the run naming both.
void CheckUpdatedUnit(const Unit& unit, uint32_t serialNumber) {
  ReportUnitAfter(unit, ReportAddress(unit));
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion != kNewSoftwareVersion ||
      unit.SoftwareRelease != kNewSoftwareRelease) {
    FatalError(String("The unit still runs v") +
               VersionText(unit.SoftwareVersion, unit.SoftwareRelease, unit.SoftwareVariant) +
               String(" after its update to v") +
               VersionText(kNewSoftwareVersion, kNewSoftwareRelease, kNewSoftwareVariant));
  }
  if (unit.SerialNumber != serialNumber) {
    FatalError(String("The unit reports serial number ") +
               String(std::to_string(unit.SerialNumber)) + String(", not SerialNo ") +
               String(std::to_string(serialNumber)));
  }
}

}  // namespace

const char* const kManufacturingFieldsKey = "ManufacturingFields";

const ProductKind* FindProductKind(int64_t code) {
  for (const ProductKind& kind : kProductKinds) {
    if (code >= kind.firstCode && code <= kind.lastCode) return &kind;
  }
  return nullptr;
}

bool DirectMatch(const Unit& unit, const ProductKind& kind, uint32_t serialNumber) {
  if (unit.UnitClass != kind.unitClass) return false;
  if (!kind.classOnly && !McuIsOneOf(unit.McuType, kind.mcuTypes[0], kind.mcuTypes[1])) {
    return false;
  }
  if (!kind.controlDisplayRule) return true;
  return (serialNumber != 0 && serialNumber == unit.SerialNumber) ||
         unit.ModbusAddress != kControlDisplayAddress;
}

void ReadManufacturingRecord(uint8_t record[kManufacturingRecordLength]) {
  const String key = String::Constant(kManufacturingFieldsKey);
  const String value = ReadParameter(RunSettings.ParameterFileName, key);
  if (value.empty()) FatalError(String("Missing ") + key);
  const std::string_view digits = value.view();
  bool good = digits.size() == 2 * kManufacturingRecordLength;
  for (size_t i = 0; good && i < digits.size(); ++i) good = HexValue(digits[i]) >= 0;
  if (!good) {
    FatalError(key + String(" must be ") + String(std::to_string(2 * kManufacturingRecordLength)) +
               String(" hexadecimal digits (the 40-byte manufacturing-fields record)"));
  }
  for (int i = 0; i < kManufacturingRecordLength; ++i) {
    record[i] = static_cast<uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
  }
  // The unit refuses a record whose check word or serial number is wrong, and carries the
  // record's serial number once it has it: found out here, before the boot loader and the
  // software are written.
  if (!ManufacturingRecordCheckWordGood(record)) {
    FatalError(key + String(" has a wrong check word (the unit would refuse the record)"));
  }
  const uint32_t recordSerial = ManufacturingRecordSerial(record);
  if (!ManufacturingRecordSerialUsable(recordSerial)) {
    FatalError(key + String(" carries no serial number (the unit would refuse the record)"));
  }
  int64_t serial = 0;
  const String serialText = ReadParameter(RunSettings.ParameterFileName, String::Constant("SerialNo"));
  if (PlainDecimal(serialText.view(), INT32_MAX, &serial) && serial > 0 &&
      serial != recordSerial) {
    FatalError(key + String(" is for serial number ") + String(std::to_string(recordSerial)) +
               String(", not SerialNo ") + String(std::to_string(serial)));
  }
}

void ReadStationValues(uint8_t record[kManufacturingRecordLength]) {
  ReadSerialNumber();
  ReadProductCode();
  ReadManufacturingRecord(record);
}

void SetTargetSearches(const TargetSearches* searches) { installed_searches = searches; }

void ManufacturingUpdateUnit(Unit& unit) {
  Debug("ManufacturingUpdateUnit\r\n");
  const Unit connected = unit;
  const int32_t savedRate = RunSettings.InitialBaudRate;

  const uint32_t serialNumber = ReadSerialNumber();
  DebugNumber("   New SerialNo    : ", serialNumber);
  Debug("\r\n");

  // A unit in its boot loader (a chip the boot tool has just programmed) has no software
  // to switch: the programmer download sets its rate.
  const bool switchRate = connected.Mode == modeTolvenorSoftware;
  if (switchRate && !SetUnitBaudRate(connected, RunSettings.ProgrammingBaudRate)) {
    FatalError("Unable to change baud rate");
  }

  const Target target = CheckUnitType(unit, serialNumber);
  // A remote target restarts alone: the unit on the port stays at the programming rate,
  // which is where the line must come back to when the target is looked for again.
  if (target.remote) SaveConnectionBaudRate();
  ReportUnit(unit);
  bool failed = false;
  UpdateOptions options;
  options.newSerialNumber = static_cast<int32_t>(serialNumber);
  options.useUpdateFiles = target.remote;
  if (UpToDateOrEndRun(UpdateUnit(unit, options))) {
    WriteText(InfoSink(), "restarting unit...\r\n");
    const bool answered = Reset(unit);
    Debug("Pausing to bypass boot loader and unit startup\r\n");
    // A lost reply to the Reset: the unit counts as restarted when its software answers.
    if (!AwaitRestartedUnit(unit, answered) && !answered) FatalError("Unable to restart unit");
    if (!ReconnectToUnit(unit)) FatalError("Unable to reconnect to unit");
  } else {
    Reset(unit);
    failed = true;
  }

  if (target.proxyUsed) {
    Searches().proxyOff();
    CloseFirmcasterProxy(connected.Address);
  }
  if (switchRate && !SetUnitBaudRate(connected, savedRate)) Debug("Unable to change baud rate\r\n");
  // Judged once the proxy is closed and the line is back, so that a failure leaves both so.
  if (!failed) CheckUpdatedUnit(unit, serialNumber);

  if (failed) {
    // The station reads the result from the exit code and the parameter file: a unit that
    // was not updated must not end the run as a success.
    WriteText(InfoSink(), "\aFAILURE: unable to update unit!\r\n");
    EndRunFailed("FAILURE: unable to update unit!");
  }
  WriteText(InfoSink(), "Success: all operations are complete\r\n");
}

}  // namespace firmcaster
