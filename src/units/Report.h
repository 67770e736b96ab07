// The interrogation report of a unit and the read-only jobs built on it.
#pragma once

#include "record/UnitRecord.h"

void ReportUnit(const Unit& unit);
// The -i job: the connected unit and every unit behind it.
void InterrogateUnits(Unit& unit);

// One line of the unit listing on the information output: the address right-aligned in four
// places and the unit's information text ("      5  Packing line display").
void ListUnitLine(uint8_t address, const String& information);
// The card number of a test jig, which is never listed among the units on a bus.
constexpr uint16_t kTestJigCard = 652;
