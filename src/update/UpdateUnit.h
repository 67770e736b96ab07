// Bringing one unit to the release the program carries: the unit-type and confirmation
// prompts, the decision of what to renew (UpdatePlan.h), then the boot loader, the software
// and the manufacturing fields, either programmed directly through the flash programmer or
// placed as update files that the unit applies at its next start, and finally the unit's
// language, image, font and fieldbus files.
#pragma once

#include <cstdint>

#include "record/UnitRecord.h"
#include "update/ManufacturingFields.h"

// The record manufacturing wants in the unit (the manufacturing update fills it).
extern uint8_t ManufacturingRecord[kManufacturingRecordLength];

// True when the unit is up to date (whether or not anything had to change); false only when
// the unit's software must not be downgraded. Every other failure ends the run.
// newSerialNumber: the serial number manufacturing wants (0 in field updates).
// forceBootLoader: renew the boot loader in any case. useUpdateFiles: deliver by update
// files (a unit behind a virtual port always is). askFirst: ask the operator first.
bool UpdateUnit(Unit& unit, int32_t newSerialNumber, bool forceBootLoader, bool useUpdateFiles,
                bool askFirst);

// Whether the last UpdateUnit renewed (or placed the update file of) the boot loader.
bool LastUpdateRenewedBootLoader();

// How the update of a unit on the bus ended: up to date, refused (its software must not be
// downgraded), or failed (it stopped taking its update files; the run goes on).
enum class BusUpdateResult { kUpdated, kRefused, kFailed };
// UpdateUnit for a unit on the bus: by update files, without asking. A write the unit does
// not take ends this unit's update with kFailed instead of the run.
BusUpdateResult UpdateUnitOnBus(Unit& unit);
