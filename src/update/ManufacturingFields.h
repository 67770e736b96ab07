// The unit data that must survive MCU flash programming: the backup fields (raw bytes of the
// boot sector's backup area, read before programming and written back in the middle of a
// boot loader write) and the manufacturing-fields record (bound to the serial number, kept
// by the unit as a main and a secondary copy; opaque bytes to this program).
#pragma once

#include <cstdint>

#include "record/UnitRecord.h"

namespace firmcaster {

// The record on the wire and in update file 257.
constexpr int32_t kManufacturingRecordLength = 40;

// How the unit judges a record before it keeps it: its check word (the last two bytes, most
// significant first) is the CRC-16 of the 38 bytes before it; its serial number (the first
// four bytes, most significant first) is neither 0 nor 0xFFFFFFFF.
bool ManufacturingRecordCheckWordGood(const uint8_t* record);
uint32_t ManufacturingRecordSerial(const uint8_t* record);
bool ManufacturingRecordSerialUsable(uint32_t serialNumber);

// Reads the unit's backup area into the process-wide backup buffer (nothing to do when the
// unit's fields need no keeping). True when read or nothing was to be read.
bool ReadBackupFields(const Unit& unit);
// Writes the backup buffer back into the area: the restore step of a boot loader write. A
// block the programmer answers with an error is reported and the rest still follow. True
// when every block was answered.
bool WriteBackupFields(const Unit& unit);
// The process-wide backup buffer (at least 512 bytes), for tests and the restore.
const uint8_t* BackupBuffer();
// Fills the backup buffer with saved fields (a copy kept on the computer) for the restore.
void LoadBackupBuffer(const uint8_t* fields, int32_t length);

// Asks the programmer to check the unit's record against its serial number and repair it
// from its second copy if need be. True whenever the programmer answered.
bool PreserveManufacturingFields(const Unit& unit, uint32_t serialNumber);
// Compares the record with the unit's (its software must run). True when the unit answered;
// differs tells whether the records differ.
bool CheckManufacturingFields(const Unit& unit, const uint8_t* record, bool& differs);
// Writes the record into the unit (its programmer must run). True only when written.
bool UpdateManufacturingFields(const Unit& unit, const uint8_t* record);

}  // namespace firmcaster
