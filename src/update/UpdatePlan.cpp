#include "update/UpdatePlan.h"

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueTables.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"

namespace firmcaster {

namespace {

// The 8-bit release and build fields count from 128 on as negative numbers.
int Signed(uint8_t value) { return static_cast<int8_t>(value); }

constexpr int16_t kVersion220 = 220;
constexpr int16_t kVersion440 = 440;
constexpr int16_t kVersion600 = 600;
// Boot loaders before this release cannot report the software checksum.
constexpr int kFirstChecksumRelease = 4;

String NewVersionText() {
  return VersionText(kNewSoftwareVersion, kNewSoftwareRelease, kNewSoftwareVariant);
}

// A decision's line on the debug output, and the reason of that part of the plan in the run
// report.
void Because(const char* what, const char* line) {
  TraceLine(line);
  runreport::PlanItem item;
  item.what = what;
  item.reason = line + 3;  // without the "-- "
  runreport::AddPlanItem(item);
}

bool BootLoaderOlder(const Unit& unit) {
  return Signed(unit.BootLoaderRelease) < kNewBootLoaderRelease;
}

// The boot loader table; each rule only while nothing has asked for the boot loader yet.
bool DecideBootLoader(const Unit& unit, bool force) {
  const bool older = BootLoaderOlder(unit);
  if (RunSettings.ManufacturingMode && RunSettings.WriteAlways) {
    Because("bootLoader", "-- updating boot loader because -w command line option specified");
  } else if (RunSettings.ManufacturingMode && older) {
    Because("bootLoader", "-- updating boot loader because it is older than the new version");
  } else if (RunSettings.UpdateBootLoader && RunSettings.WriteAlways) {
    Because("bootLoader", "-- updating boot loader because -u and -w command line options specified");
  } else if (RunSettings.UpdateBootLoader && older) {
    Because("bootLoader",
        "-- updating boot loader because -u command line option specified and it is older than "
        "the new version");
  } else if (force) {
    Because("bootLoader", "-- updating boot loader (UpdateBootLoader parameter is true)");
  } else {
    return false;
  }
  return true;
}

bool DecideSoftware(const Unit& unit, const PlanInputs& inputs) {
  bool renew = true;
  if (unit.SoftwareVersion != kNewSoftwareVersion ||
      unit.SoftwareRelease != kNewSoftwareRelease) {
    Because("software", "-- updating tolvenor software because it is different than the current version");
  } else if (inputs.checksumDiffers && inputs.checksumDiffers()) {
    Because("software", "-- updating tolvenor software because the checksum is different");
  } else if ((unit.BootFlags & kBootFlagNoSoftware) != 0) {
    Because("software", "-- updating tolvenor software because there is no software in the unit");
  } else if ((unit.BootFlags & kBootFlagChecksumFailed) != 0) {
    Because("software", "-- updating tolvenor software because the MCU FLASH check failed");
  } else if (Signed(unit.BootLoaderRelease) < kFirstChecksumRelease) {
    Because("software", "-- updating tolvenor software because the checksum is not available (old boot loader)");
  } else {
    renew = false;
  }
  if (!renew && RunSettings.WriteAlways) {
    Because("software", "-- updating tolvenor software because -w command line option specified");
    renew = true;
  }
  return renew;
}

void WriteSummary(const UpdatePlan& plan) {
  TextSink info = InfoSink();
  if (plan.updateManufacturingFields) WriteText(info, "-- manufacturing fields will be updated\r\n");
  if (plan.updateBootLoader) WriteText(info, "-- tolvenor boot loader will be updated\r\n");
  if (plan.updateSoftware) {
    WriteText(info, "-- tolvenor software will be updated to ");
    WriteString(info, NewVersionText());
    WriteText(info, "\r\n");
  } else {
    WriteText(info, "-- tolvenor software is already the correct version\r\n");
  }
}

}  // namespace

const char* OldH8Refusal(const Unit& unit) {
  if (McuRefusalOf(unit.McuType) != McuRefusal::kOlderFirmcaster) return nullptr;
  return "This version of Firmcaster is unable to update the software in old H8 units. Please "
         "use the older Firmcaster";
}

const char* TypeOneCpuRefusal(const Unit& unit) {
  if (McuRefusalOf(unit.McuType) != McuRefusal::kTypeOneCpu) return nullptr;
  return "This Tolvenor unit cannot be upgraded as it contains a TYPE 1 CPU, please contact "
         "your supplier for further information";
}

TestSoftware ClassifyTestSoftware(const Unit& unit, bool useUpdateFiles, bool manufacturingMode) {
  const bool preProductionBoot = (unit.BootFlags & kBootFlagPreProduction) != 0;
  const bool cardTester = (unit.UnitFlags & kUnitFlagCardTester) != 0;
  if (preProductionBoot || (cardTester && useUpdateFiles)) {
    return manufacturingMode ? TestSoftware::kFetchProgrammer : TestSoftware::kPreProduction;
  }
  if ((unit.BootFlags & kBootFlagJtagUnlocked) != 0 || cardTester ||
      (unit.UnitFlags & kUnitFlagJtagActive) != 0) {
    return TestSoftware::kRenewBootLoader;
  }
  return TestSoftware::kNone;
}

bool DecideManufacturingFields(const Unit& unit, uint32_t newSerialNumber,
                               const FieldsQuestions& ask) {
  if (RunSettings.WriteAlways) {
    Because("manufacturingFields", "-- updating manufacturing fields because -w command line option specified");
    return true;
  }
  if (unit.Mode != modeTolvenorSoftware || unit.SoftwareVersion < kVersion220) {
    Because("manufacturingFields",
        "-- updating manufacturing fields because the software is either not present or older "
        "than V2.20");
    return true;
  }

  const bool serialDiffers = newSerialNumber != unit.SerialNumber;
  if (serialDiffers) {
    if (unit.SerialNumber == 0) {
      TraceLine("-- serial number in the unit is empty");
    } else if (newSerialNumber == 0) {
      TraceLine("-- new serial number is empty");
    } else {
      ask.confirmReplace(unit.SerialNumber);
    }
    Because("manufacturingFields", "-- updating manufacturing fields because the new serial number is different");
  }

  constexpr uint8_t kTestBits = 0xC0;
  if (((unit.BootFlags | unit.UnitFlags) & kTestBits) != 0) {
    if (!serialDiffers) Because("manufacturingFields", "-- updating manufacturing fields because test software is present");
    return true;
  }
  if (unit.SoftwareVersion < kVersion440) {
    if (!serialDiffers) {
      Because("manufacturingFields", "-- updating manufacturing fields because the software is older than V4.40");
    }
    return true;
  }
  return ask.checkFields() || serialDiffers;
}

UpdatePlan DecideUpdate(const Unit& unit, const PlanInputs& inputs) {
  UpdatePlan plan;
  plan.updateBootLoader = inputs.updateBootLoader;
  plan.updateManufacturingFields = inputs.updateManufacturingFields;
  if (!plan.updateBootLoader) plan.updateBootLoader = DecideBootLoader(unit, inputs.forceBootLoader);

  if (unit.SoftwareVersion >= kVersion600 && Signed(unit.BuildIncrement) > 1) {
    TextSink info = InfoSink();
    WriteText(info, "The software cannot be downgraded to ");
    WriteString(info, NewVersionText());
    WriteText(info, "\r\n");
    return UpdatePlan{.refused = true};
  }

  TextSink debug = DebugSink();
  WriteText(debug, "New software version= ");
  WriteString(debug, NewVersionText());
  WriteText(debug, "\r\nCurrent software version= ");
  WriteString(debug, VersionText(unit.SoftwareVersion, unit.SoftwareRelease, unit.SoftwareVariant));
  WriteText(debug, "\r\n");

  plan.updateSoftware = DecideSoftware(unit, inputs);

  if (RunSettings.ManufacturingMode && plan.updateBootLoader && !plan.updateManufacturingFields) {
    Because("manufacturingFields", "-- updating manufacturing fields because the boot loader needs to be updated");
    plan.updateManufacturingFields = true;
  }
  if (plan.updateManufacturingFields && !plan.updateBootLoader) {
    Because("bootLoader", "-- updating boot loader because the manufacturing fields need to be updated");
    plan.updateBootLoader = true;
  }

  WriteSummary(plan);
  return plan;
}

}  // namespace firmcaster
