// The manufacturing update of a production station: the parameter file names the kind of
// unit (BasicProductCode), the serial number it must carry (SerialNo) and its
// manufacturing-fields record (ManufacturingFields); the unit is looked for on the port,
// behind a test jig's proxy service or among the remote units of the unit on the port,
// brought up to date under the manufacturing rules, restarted and found again.
#pragma once

#include <cstdint>

#include "record/UnitRecord.h"
#include "update/ManufacturingFields.h"

namespace firmcaster {

// The kind of unit a product code asks for.
struct ProductKind {
  int16_t firstCode;
  int16_t lastCode;
  uint8_t unitClass;
  uint8_t mcuTypes[2];       // the second 0 when there is one
  bool classOnly;            // any MCU type of the class will do
  bool controlDisplayRule;   // a display at Modbus address 60 is the jig's own
  const char* notFound;      // the fatal message when no such unit can be found
};
// The row for a product code, or nullptr.
const ProductKind* FindProductKind(int64_t code);

// Whether the connected unit is the target itself.
bool DirectMatch(const Unit& unit, const ProductKind& kind, uint32_t serialNumber);

// The parameter-file key of the 40-byte record, as 80 hexadecimal digits.
extern const char* const kManufacturingFieldsKey;
// Reads and checks the record from the parameter file into record: a missing value, one
// that is not exactly 80 hexadecimal digits, ends the run naming the key.
void ReadManufacturingRecord(uint8_t record[kManufacturingRecordLength]);
// The station's values, checked before anything is sent to a unit and in this order:
// "SerialNo" (missing or 0: "Missing SerialNo"; not a plain decimal number from 1 to
// 2147483647: "Invalid SerialNo: <value>"), "BasicProductCode" (not a plain decimal number:
// "Invalid BasicProductCode: <value>"), then the record as ReadManufacturingRecord reads it.
void ReadStationValues(uint8_t record[kManufacturingRecordLength]);

// How the target is looked for beyond the port: through the test jig's proxy service, among
// the remote units, and switching the proxy off again. The searches take the connected unit
// (which becomes the target when one is found), the wanted class, two MCU types (the second
// 0 for none) and the serial number.
using TargetSearch = bool (*)(Unit& connected, uint8_t unitClass, uint8_t mcuType1,
                              uint8_t mcuType2, uint32_t serialNumber);
struct TargetSearches {
  TargetSearch proxy;
  TargetSearch remote;
  void (*proxyOff)();
};
// Replaces the searches (tests); nullptr restores the program's own.
void SetTargetSearches(const TargetSearches* searches);

// The manufacturing update of the connected unit; ends with "Success: all operations are
// complete" or, when the update was refused, "FAILURE: unable to update unit!", which ends
// the run with exit code 2 and the line stored under "Message". Everything else that goes
// wrong ends the run.
void ManufacturingUpdateUnit(Unit& unit);

}  // namespace firmcaster
