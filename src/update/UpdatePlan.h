// What an update of one unit must renew: the boot loader, the unit software and the
// manufacturing-fields record, decided from what the unit has reported (its record), the run
// settings and the caller's wishes. Each decision explains itself on the debug output; the
// summary goes to the information output. No request is sent from here: the few answers that
// need the unit or the operator (the checksum comparison, the serial-number question, the
// manufacturing-fields check) are asked through the callbacks, and only when the decision
// gets to them.
#pragma once

#include <cstdint>
#include <functional>

#include "record/UnitRecord.h"

namespace firmcaster {

// The fatal message for a unit whose MCU this program cannot update (H8S2145 at the start,
// H8S2148 once the programmer has been chosen), or nullptr.
const char* OldH8Refusal(const Unit& unit);
const char* TypeOneCpuRefusal(const Unit& unit);

// What boot loader and unit flags say about test software on the unit.
enum class TestSoftware {
  kNone,
  kRenewBootLoader,   // test software: the boot loader is renewed
  kFetchProgrammer,   // pre-production board in manufacturing: programmer from the boot tool
  kPreProduction,     // pre-production board outside manufacturing: cannot be updated
};
TestSoftware ClassifyTestSoftware(const Unit& unit, bool useUpdateFiles, bool manufacturingMode);

// The manufacturing-fields decision of manufacturing mode. confirmReplace asks the operator
// whether the unit's serial number may be replaced and ends the run on "no"; checkFields
// compares the new record with the unit's: true when they differ (no answer ends the run).
// True when the record must be written.
struct FieldsQuestions {
  std::function<void(uint32_t unitSerialNumber)> confirmReplace;
  std::function<bool()> checkFields;
};
bool DecideManufacturingFields(const Unit& unit, uint32_t newSerialNumber,
                               const FieldsQuestions& ask);

struct UpdatePlan {
  bool refused = false;  // the downgrade guard: nothing may change
  bool updateBootLoader = false;
  bool updateSoftware = false;
  bool updateManufacturingFields = false;
  bool AnythingToProgram() const {
    return updateBootLoader || updateSoftware || updateManufacturingFields;
  }
};

struct PlanInputs {
  bool forceBootLoader = false;            // the caller wants the boot loader renewed
  bool updateBootLoader = false;           // test software already asked for it
  bool updateManufacturingFields = false;  // DecideManufacturingFields said so
  // Whether the unit's software checksum differs from the catalogue's; asked only when the
  // unit already runs the new version (it writes its own lines).
  std::function<bool()> checksumDiffers;
};

// The boot loader table, the downgrade guard, the version lines, the software decision, the
// couplings and the summary, in that order.
UpdatePlan DecideUpdate(const Unit& unit, const PlanInputs& inputs);

}  // namespace firmcaster
