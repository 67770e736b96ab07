#include "units/ReportFacts.h"

#include <string>

#include "shell/RunReport.h"

namespace firmcaster {

namespace {

const char* ModeName(uint8_t mode) {
  switch (mode) {
    case modeTolvenorSoftware: return "software";
    case modeTolvenorBootLoader: return "bootLoader";
    case modeFlashProgrammer: return "flashProgrammer";
    case modeLpcIsp: return "blankMcu";
    default: return "unknown";
  }
}

std::string Text(const String& text) { return std::string(text.c_str(), text.length()); }

}  // namespace

int ReportAddress(const Unit& unit) {
  return unit.ModbusAddress != 0 ? unit.ModbusAddress : unit.Address;
}

void ReportUnitIdentity(const Unit& unit) {
  runreport::UnitFacts& facts = runreport::UnitAt(ReportAddress(unit));
  if (facts.identified) return;
  facts.identified = true;
  facts.mode = ModeName(unit.Mode);
  // A blank chip tells nothing of itself but that it is blank.
  facts.blank = unit.Mode == modeLpcIsp;
  if (facts.blank) return;
  facts.modbusAddress = unit.ModbusAddress;
  facts.unitType = Text(CardLongName(unit.CardNumber));
  facts.cardNumber = unit.CardNumber;
  facts.cardText = Text(CardVariantText(unit));
  facts.mcu = Text(McuName(unit.McuType));
  facts.serialNumber = unit.SerialNumber;
  facts.information = Text(unit.InformationText);
  facts.softwareVersion =
      Text(VersionText(unit.SoftwareVersion, unit.SoftwareRelease, unit.SoftwareVariant));
  facts.softwareRelease = unit.SoftwareRelease;
  facts.bootLoaderVersion = std::to_string(unit.BootLoaderVersion);
  facts.bootLoaderRelease = unit.BootLoaderRelease;
}

void ReportUnitAfter(const Unit& unit, int address) {
  runreport::UnitFacts& facts = runreport::UnitAt(address);
  facts.softwareAfter =
      Text(VersionText(unit.SoftwareVersion, unit.SoftwareRelease, unit.SoftwareVariant));
  facts.serialNumberAfterKnown = true;
  facts.serialNumberAfter = unit.SerialNumber;
}

}  // namespace firmcaster
