// Bringing one unit to the release the program carries: the unit-type and confirmation
// prompts, the decision of what to renew (UpdatePlan.h), then the boot loader, the software
// and the manufacturing fields, either programmed directly through the flash programmer or
// placed as update files that the unit applies at its next start, and finally the unit's
// language, image, font and fieldbus files.
#pragma once

#include <cstdint>
#include <string>

#include "record/UnitRecord.h"
#include "update/ManufacturingFields.h"

namespace firmcaster {

// The record manufacturing wants in the unit (the manufacturing update fills it).
extern uint8_t ManufacturingRecord[kManufacturingRecordLength];

// How one unit is updated.
struct UpdateOptions {
  int32_t newSerialNumber = 0;   // the serial number manufacturing wants (0 in field updates)
  bool forceBootLoader = false;  // renew the boot loader in any case
  bool useUpdateFiles = false;   // deliver by update files (a unit behind a virtual port always is)
  bool askFirst = false;         // ask the operator first
};

// A step that stopped this unit's update where the run itself could go on: a write the unit
// did not take, or another unit answering for it. Every other failure ends the run.
struct UpdateFailure {
  std::string message;        // the text a direct update ends the run with
  bool strayReplies = false;  // another unit answered: the operator is told, not only the log
};

enum class UpdateOutcome {
  kUpToDate,  // whether or not anything had to change
  kRefused,   // the unit's software must not be downgraded
  kFailed,    // stopped by `failure`
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::kUpToDate;
  UpdateFailure failure;  // with kFailed
};

UpdateResult UpdateUnit(Unit& unit, const UpdateOptions& options);

// The direct update (the unit on the port, or a manufacturing target): a failure ends the
// run with its message; true when the unit is up to date, false when it was refused.
bool UpToDateOrEndRun(const UpdateResult& result);

// Whether the last UpdateUnit renewed (or placed the update file of) the boot loader.
bool LastUpdateRenewedBootLoader();

}  // namespace firmcaster
