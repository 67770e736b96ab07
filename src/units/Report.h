// The interrogation report of a unit and the read-only jobs built on it.
#pragma once

#include "record/UnitRecord.h"

namespace firmcaster {

void ReportUnit(const Unit& unit);
// The -i job: the connected unit and every unit behind it. The flash programmer of each is
// chosen (its lines go to the debug output, nothing is kept): a unit the program has no
// programmer for ends the run before its report.
void InterrogateUnits(Unit& unit);

// The card number of a test jig, which is never listed among the units on a bus.
constexpr uint16_t kTestJigCard = 652;

// How the listing of the units on a bus treats what it passes over.
struct BusListing {
  // A remote unit that does not answer ReadUnitInfo: called with its ID; true to go on
  // without it (the caller may end the run instead).
  bool (*silent)(uint8_t id, void* context) = nullptr;
  void* context = nullptr;
  // Say on the debug output which test jigs were left out.
  bool traceTestJigs = false;
};

// Lists the units on the connected unit's bus on the information output ("Tolvenor Unit(s)
// found:", "Address  Information", then one line per unit: the address right-aligned in four
// places and the unit's information text). The connected unit is listed by its Modbus address
// (its unit ID when it reports none) in front of the first remote unit with a higher ID (or
// last); a test jig is never listed.
// `listed` gets the addresses listed, in that order; it has room for kMaxRemoteUnits + 1.
int ListBusUnits(const Unit& connected, const uint8_t* ids, int count, const BusListing& how,
                 uint8_t* listed);

}  // namespace firmcaster
