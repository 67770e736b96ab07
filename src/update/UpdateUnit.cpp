#include "update/UpdateUnit.h"

#include <span>
#include <utility>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/CatalogueTables.h"
#include "catalogue/FileSets.h"
#include "catalogue/Selection.h"
#include "files/FileTransfer.h"
#include "protocol/LineSpeed.h"
#include "protocol/PacketEngine.h"
#include "shell/FatalExit.h"
#include "shell/Prompts.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"
#include "units/Discovery.h"
#include "units/ReportFacts.h"
#include "units/Rpc.h"
#include "units/UpdateFileCheck.h"
#include "update/BackupCopies.h"
#include "update/BootTool.h"
#include "update/FlashProgrammer.h"
#include "update/ManufacturingFields.h"
#include "update/McuFlash.h"
#include "update/UpdatePlan.h"

uint8_t ManufacturingRecord[kManufacturingRecordLength] = {};

namespace {

// The unit may still be sending when the update starts: pinging it until it answers makes it
// give the line back.
constexpr int kPingAttempts = 20;
constexpr uint8_t kUnitFileDrive = 1;
// Update files, applied by the unit at its next start.
constexpr uint16_t kManufacturingUpdateFile = 257;
constexpr uint16_t kBootLoaderUpdateFile = 258;
constexpr uint16_t kSoftwareUpdateFile = 259;
constexpr uint16_t kResourceUpdateFile = 260;
constexpr uint8_t kProgrammerUpdateDrive = 193;
constexpr uint16_t kProgrammerUpdateFile = 0;
// The DA1 display card.
constexpr uint16_t kCardDa1 = 647;
// Before this version a display keeps files that the new software cannot read.
constexpr int16_t kFileSystemVersion = 600;

// While a unit on the bus is updated, a transfer it stops taking ends that unit's update, not
// the run: the next unit on the bus follows.
bool updatingBusUnit = false;
bool busUnitFailed = false;
// What the last UpdateUnit decided for the boot loader (the check after the restart needs it).
bool lastBootLoaderRenewed = false;

// A write that did not get through: fatal, except for a unit on the bus.
void TransferFailed(const char* message) {
  if (!updatingBusUnit) FatalError(message);
  busUnitFailed = true;
  TextSink debug = DebugSink();
  WriteText(debug, "-- ");
  WriteText(debug, message);
  if (message[0] != '\0' && message[std::char_traits<char>::length(message) - 1] != '\n') {
    WriteText(debug, "\r\n");
  }
}

void Info(const char* line) {
  TextSink info = InfoSink();
  WriteText(info, line);
  WriteText(info, "\r\n");
}

// Asks until the operator names a display, a transmitter or a display A01.
void AskUnitType(Unit& unit) {
  while (unit.UnitClass < kClassDisplay || unit.UnitClass > kClassTestJig) {
    TextSink console = ConsoleSink();
    WriteText(console, "Please enter tolvenor unit type (1=Display, 2=Transmitter, 3=DisplayA01");
    WriteText(console, "): ");
    const int64_t answer = ReadNumber();
    WriteText(console, "\r\n");
    if (answer >= 1 && answer <= 3) unit.UnitClass = static_cast<uint8_t>(answer);
  }
}

void WriteSerialNumbers(const Unit& unit, int32_t newSerialNumber) {
  TextSink debug = DebugSink();
  WriteText(debug, "New serial number= ");
  WriteInt(debug, newSerialNumber);
  WriteText(debug, "\r\nCurrent serial number= ");
  WriteInt(debug, unit.SerialNumber);
  WriteText(debug, "\r\n");
}

// The serial-number question of manufacturing: one key, even with -y.
void ConfirmSerialReplacement(uint32_t unitSerialNumber) {
  TextSink console = ConsoleSink();
  WriteText(console, "The unit already has serial number ");
  WriteInt(console, unitSerialNumber);
  WriteText(console, ", are you sure it should be replaced? (y/n)");
  const int key = ReadConsoleKey();
  WriteText(console, "\r\n");
  if (key != 'Y' && key != 'y') EndRunAnsweredNo();
}

bool ManufacturingFieldsDiffer(const Unit& unit) {
  bool differs = false;
  if (!CheckManufacturingFields(unit, ManufacturingRecord, differs)) {
    FatalError("Unable to talk to unit");
  }
  return differs;
}

// The ping goes to the unit being updated (a remote unit's own ID), not to the unit on the
// port.
void KeepUnitFromDrivingPort(const Unit& unit) {
  if (unit.Mode != modeTolvenorSoftware) return;
  TraceLine("Keep unit from driving port");
  for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
    if (Ping(unit.Address)) return;
  }
}

// Another unit answers at this unit's address (or for it): what is sent could reach the
// wrong unit, so its update stops. Fatal, except for a unit on the bus.
bool StopForStrayReplies(const Unit& unit) {
  const std::string message = StrayReplyText(unit.Address);
  if (message.empty()) return false;
  if (!updatingBusUnit) FatalError(message.c_str());
  Info(message.c_str());
  busUnitFailed = true;
  return true;
}

// A unit behind a virtual COM port can only be updated by update files.
bool UpdateFilesForVirtualPort(const Unit& unit, bool useUpdateFiles) {
  if (IsVComPort(unit) == 0) return useUpdateFiles;
  WriteText(InfoSink(), "-- vcom port detected, using update files\r\n");
  if (!CheckUpdateFiles(unit)) {
    FatalError("The unit does not support Update files, which are required on a vcom port");
  }
  return true;
}

// True when the test software on the unit asks for a new boot loader.
bool HandleTestSoftware(Unit& unit, bool useUpdateFiles) {
  switch (ClassifyTestSoftware(unit, useUpdateFiles, RunSettings.ManufacturingMode)) {
    case TestSoftware::kNone:
      return false;
    case TestSoftware::kPreProduction:
      Reset(unit);
      FatalError("Cannot update this unit (pre-production board)");
    case TestSoftware::kFetchProgrammer: {
      TraceLine("-- loading flash programmer from Loadsmith");
      uint8_t* buffer = BootToolProgrammerBuffer();
      const int32_t length =
          FetchProgrammerFromBootTool(unit, buffer, kBootToolProgrammerBufferSize);
      unit.ProgrammerImage = buffer;
      unit.ProgrammerImageLength = static_cast<uint32_t>(length);
      break;
    }
    case TestSoftware::kRenewBootLoader:
      break;
  }
  TraceLine("-- updating boot loader because test software is present");
  return true;
}

// The test-software rule, the flash programmer and the type-1 refusal; on the direct method
// a programmer whose records the unit's buffer cannot take is refused. True when the test
// software asks for a new boot loader.
bool ChooseProgrammer(Unit& unit, bool useUpdateFiles, bool restartWhenRefused) {
  const bool renewBootLoader = HandleTestSoftware(unit, useUpdateFiles);
  SelectFlashProgrammer(unit, useUpdateFiles);
  if (const char* refusal = TypeOneCpuRefusal(unit)) FatalError(refusal);
  if (!useUpdateFiles) RequireProgrammerFits(unit, restartWhenRefused);
  return renewBootLoader;
}

void DownloadProgrammerForUpdate(Unit& unit) {
  if (!DownloadFlashProgrammer(unit, unit.ProgrammerImage, unit.ProgrammerImageLength, "")) {
    FatalError("Unable to download flash programmer");
  }
  if (unit.Mode != modeFlashProgrammer) {
    TraceLine("-- Software mode of unit is not modeFlashProgrammer");
  }
}

void SelectBootLoaderOrStop(Unit& unit) {
  if (!SelectBootLoaderImage(unit)) FatalError("Unknown tolvenor unit");
}

// The strings file of an H8S2145 transmitter goes into its EEPROM through the strings
// programmer; the EEPROM's size chooses the software build.
bool UpdateTransmitterStrings(Unit& unit) {
  if (unit.StringsProgrammerImage == nullptr) FatalError("Cannot update strings in this unit");
  if (!DownloadFlashProgrammer(unit, unit.StringsProgrammerImage,
                               unit.StringsProgrammerImageLength, "string file updater")) {
    FatalError("Unable to download programmer");
  }
  SelectBootLoaderOrStop(unit);
  const CatalogueFile strings = StringsFile();
  bool largeEeprom = false;
  if (!UpdateStringsFile(unit, RunSettings.WriteAlways, strings.data, strings.size,
                         largeEeprom)) {
    FatalError("Unable to write new file");
  }
  if (!InitialiseForUpdate(unit)) FatalError("Unable to initialise Tolvenor unit");
  return largeEeprom;
}

void WriteUnitTypeLine(const Unit& unit) {
  if (RunSettings.Silence) return;
  switch (unit.UnitClass) {
    case kClassDisplay:
      TraceLine("-- selected unit is a Display");
      break;
    case kClassTransmitter:
      TraceLine("-- selected unit is a Transmitter");
      break;
    case kClassRemoteIo:
      TraceLine("-- selected unit is a IOUnit");
      break;
    default:
      break;
  }
}

void Prepare(Unit& unit, bool useUpdateFiles, bool eeprom128k) {
  if (!useUpdateFiles) DownloadProgrammerForUpdate(unit);
  SelectBootLoaderOrStop(unit);
  WriteUnitTypeLine(unit);
  SelectSoftwareImage(unit, eeprom128k);
  if (unit.SoftwareImage == nullptr) FatalError("No new software can be found for this unit");
}

// Before the first image goes in: every record of the images to be written must reach the
// programmer, or nothing is erased and the unit is restarted into what it had.
void RequireImagesFit(Unit& unit, const UpdatePlan& plan) {
  const McuImage none;
  const McuImage bootLoader{unit.BootLoaderImage, unit.BootLoaderImageLength};
  const McuImage software{unit.SoftwareImage, unit.SoftwareImageLength};
  if (McuImagesFit(unit, {plan.updateBootLoader ? bootLoader : none,
                          plan.updateSoftware ? software : none})) {
    return;
  }
  Reset(unit);
  FatalError(kMcuRecordsTooLarge);
}

// One MCU image through the programmer, which is then restarted.
void ProgramImage(const Unit& unit, const uint8_t* image, uint32_t length, RestoreStep restore) {
  runreport::SetTransferSubject(image == unit.BootLoaderImage ? "bootLoader" : "software");
  if (!ProgramMcuFlash(unit, image, length, restore)) FatalError("Unable to write new software");
  if (!ResetProgrammer(unit)) FatalError("Unable to reset flash programmer");
}

bool SendUpdateFileOrStop(const Unit& unit, uint8_t drive, uint16_t file, const uint8_t* data,
                          uint32_t size, int trailer) {
  if (SendUpdateFile(unit, drive, file, data, size, trailer)) return true;
  TransferFailed("Unable to update unit\r\n");
  return false;
}

// The boot loader, the software and the manufacturing fields; true when an update file was
// placed.
bool Program(const Unit& unit, const UpdatePlan& plan, bool useUpdateFiles) {
  if (useUpdateFiles) {
    if (plan.updateBootLoader) {
      Info("Sending boot loader update to unit...");
      if (!SendUpdateFileOrStop(unit, kUnitFileDrive, kBootLoaderUpdateFile,
                                unit.BootLoaderImage, unit.BootLoaderImageLength,
                                kTrailerChecksum)) {
        return true;
      }
    }
    if (plan.updateSoftware) {
      Info("Sending software update to unit...");
      if (!SendUpdateFileOrStop(unit, kUnitFileDrive, kSoftwareUpdateFile, unit.SoftwareImage,
                                unit.SoftwareImageLength, kTrailerChecksum)) {
        return true;
      }
    }
    if (plan.updateManufacturingFields) {
      Info("Sending manufacturing fields update to unit...");
      if (!WriteUnitFile(unit, kUnitFileDrive, kManufacturingUpdateFile, ManufacturingRecord,
                         kManufacturingRecordLength, false)) {
        TransferFailed("Unable to update unit\r\n");
      }
    }
    return true;
  }

  // Without new manufacturing fields the unit's own are kept: the backup area is read first
  // and written back in the middle of a boot loader write, and the record checked after.
  // A copy of the area is kept on the computer before the boot sector is touched; an area
  // an interrupted run left erased gets the copy back through a boot loader write.
  const bool keepFields = !plan.updateManufacturingFields;
  KeptFields kept;
  if (keepFields) {
    if (!ReadBackupFields(unit)) FatalError("Unable to read from MCU flash memory");
    kept = KeepBackupFields(UnitBackupsFolder(), unit, plan.updateBootLoader);
  }
  const RestoreStep restore = keepFields ? &WriteBackupFields : nullptr;
  if (plan.updateBootLoader || kept.restore) {
    if (!plan.updateBootLoader) {
      TraceLine("-- updating boot loader because its backup fields must be restored");
    }
    Info("Preparing to update Boot Loader...");
    ProgramImage(unit, unit.BootLoaderImage, unit.BootLoaderImageLength, restore);
    CloseBackupCopy(kept);
  }
  if (plan.updateSoftware) {
    ProgramImage(unit, unit.SoftwareImage, unit.SoftwareImageLength, restore);
  }
  if (keepFields) {
    // A unit found in its boot loader reports no serial number: never repair against 0.
    if (kept.serial == 0) {
      TraceLine("-- manufacturing fields not preserved: the unit's serial number is not known");
    } else if (!PreserveManufacturingFields(unit, kept.serial)) {
      FatalError("Unable to write to MCU flash memory");
    }
  } else if (!UpdateManufacturingFields(unit, ManufacturingRecord)) {
    FatalError("Unable to write to MCU flash memory");
  }
  return false;
}

// A file of the unit's card in the run report's plan, with whether the unit's copy differed.
void ReportFilePlan(uint16_t fileNumber, bool differs) {
  runreport::PlanItem item;
  item.what = "file";
  item.fileNumber = fileNumber;
  item.checksumDiffered = differs;
  runreport::AddPlanItem(item);
}

// The renewals of the plan in the run report (their reasons came with the decision), the
// method, and a refusal with the text the console gave.
void ReportPlan(const Unit& unit, const UpdatePlan& plan, bool useUpdateFiles) {
  runreport::UnitFacts& facts = runreport::UnitAt(ReportAddress(unit));
  facts.planned = true;
  facts.method = useUpdateFiles ? "updateFiles" : "direct";
  if (plan.refused) {
    runreport::SetResult(facts.address, "refused",
                         "The software cannot be downgraded to " +
                             VersionText(kNewSoftwareVersion, kNewSoftwareRelease,
                                         kNewSoftwareVariant).str());
    facts.plan.clear();
    return;
  }
  const std::pair<bool, const char*> parts[] = {{plan.updateBootLoader, "bootLoader"},
                                                {plan.updateSoftware, "software"},
                                                {plan.updateManufacturingFields,
                                                 "manufacturingFields"}};
  // A part decided and then dropped again keeps no item.
  std::erase_if(facts.plan, [&](const runreport::PlanItem& item) {
    for (const auto& [renewed, what] : parts) {
      if (item.what == what) return !renewed;
    }
    return false;
  });
  for (const auto& [renewed, what] : parts) {
    if (!renewed) continue;
    runreport::PlanItem item;
    item.what = what;
    runreport::AddPlanItem(item);
  }
}

struct FileKind {
  const char* line;     // the debug line's lead
  const char* failure;  // the fatal message when it cannot be written
};
constexpr FileKind kLanguageFile{"-- language file: $", "Unable to send language file"};
constexpr FileKind kImageFile{"-- image file: $", "Unable to send images file"};
constexpr FileKind kFontFile{"-- font file: $", "Unable to send font file"};
constexpr FileKind kFieldbusFile{"-- file: $", "Unable to send file"};

// Writes the file when the unit's copy differs; true when it was written.
bool UpdateOneFile(const Unit& unit, const CatalogueFile& file, const FileKind& kind) {
  TextSink debug = DebugSink();
  WriteText(debug, kind.line);
  WriteHex(debug, file.fileNumber, 4);
  WriteText(debug, "(");
  WriteInt(debug, file.size);
  WriteText(debug, ")\r\n");
  const bool differs =
      CompareUnitFile(unit, kUnitFileDrive, file.fileNumber, file.data, file.size, true);
  ReportFilePlan(file.fileNumber, differs);
  if (!differs) return false;
  if (!WriteUnitFile(unit, kUnitFileDrive, file.fileNumber, file.data, file.size, true)) {
    TransferFailed(kind.failure);
  }
  return true;
}

bool UpdateFiles(const Unit& unit, const std::vector<CatalogueFile>& files, const FileKind& kind) {
  bool sent = false;
  for (const CatalogueFile& file : files) {
    if (busUnitFailed) break;
    sent |= UpdateOneFile(unit, file, kind);
  }
  return sent;
}

// The packed resource file: compared in its complemented form with file 0 of drive 177 and
// written there directly, or placed plain as update file 260.
bool UpdateResourceFile(const Unit& unit, const CardFiles& files, bool useUpdateFiles) {
  std::span<uint8_t> packed = BuildPackedResourceFile(files);
  const uint32_t size = static_cast<uint32_t>(packed.size());
  const bool differs = CompareUnitFile(unit, kResourceFileDrive, 0, packed.data(), size, false);
  ReportFilePlan(useUpdateFiles ? kResourceUpdateFile : 0, differs);
  if (!differs) return false;
  bool written = false;
  if (useUpdateFiles) {
    ComplementBytes(packed.data(), packed.size());
    written = WriteUnitFile(unit, kUnitFileDrive, kResourceUpdateFile, packed.data(), size, false);
  } else {
    written = WriteUnitFile(unit, kResourceFileDrive, 0, packed.data(), size, false);
  }
  if (!written) TransferFailed("Unable to write new file");
  return true;
}

// The language, image, font and fieldbus files of the unit's card; true when one was sent.
bool UpdateCardFiles(Unit& unit, bool useUpdateFiles) {
  const CardFiles files = FilesForCard(unit.CardNumber, unit.McuType);
  const bool hasFiles = !files.language.empty() || files.hasImage || !files.fonts.empty() ||
                        !files.fieldbus.empty() || files.packedResource;
  if (!hasFiles) return false;
  if (!useUpdateFiles && unit.Mode != modeFlashProgrammer) {
    DownloadProgrammerForUpdate(unit);
    SelectBootLoaderOrStop(unit);
  }

  if (unit.CardNumber == kCardDa1 && IsFirstDisplayMcu(unit.McuType) &&
      unit.SoftwareVersion < kFileSystemVersion) {
    Info("Erasing files from old software version...");
    EraseFileSystem(unit, kUnitFileDrive);
  }
  bool sent = UpdateFiles(unit, files.language, kLanguageFile);
  if (busUnitFailed) return sent;
  if (files.packedResource) {
    sent |= UpdateResourceFile(unit, files, useUpdateFiles);
  } else {
    if (files.hasImage) sent |= UpdateOneFile(unit, files.image, kImageFile);
    sent |= UpdateFiles(unit, files.fonts, kFontFile);
  }
  if (busUnitFailed) return sent;
  sent |= UpdateFiles(unit, files.fieldbus, kFieldbusFile);
  return sent;
}

}  // namespace

bool UpdateUnit(Unit& unit, int32_t newSerialNumber, bool forceBootLoader, bool useUpdateFiles,
                bool askFirst) {
  // Sample images must not reach a real unit: refuse before anything is sent.
  RequireWritableCatalogue();
  if (const char* refusal = OldH8Refusal(unit)) FatalError(refusal);
  AskUnitType(unit);
  if (askFirst && !AskYesNo(String::Constant("Do you wish to upgrade this Tolvenor unit?"))) {
    EndRunAnsweredNo();
  }
  WriteSerialNumbers(unit, newSerialNumber);
  lastBootLoaderRenewed = false;

  PlanInputs inputs;
  inputs.forceBootLoader = forceBootLoader;
  if (RunSettings.ManufacturingMode) {
    FieldsQuestions ask;
    ask.confirmReplace = ConfirmSerialReplacement;
    ask.checkFields = [&unit] { return ManufacturingFieldsDiffer(unit); };
    inputs.updateManufacturingFields =
        DecideManufacturingFields(unit, static_cast<uint32_t>(newSerialNumber), ask);
  }

  KeepUnitFromDrivingPort(unit);
  if (StopForStrayReplies(unit)) return false;
  useUpdateFiles = UpdateFilesForVirtualPort(unit, useUpdateFiles);
  // A unit found in its boot loader tells its buffer size there and then: the programmer is
  // chosen, and refused when the buffer cannot take it, before the unit is restarted. A unit
  // running its software tells it only from its boot loader, and is sent back to its
  // software when refused.
  const bool chooseFirst = !useUpdateFiles && unit.Mode == modeTolvenorBootLoader;
  if (chooseFirst) {
    GetBufferSize(unit);
    inputs.updateBootLoader = ChooseProgrammer(unit, useUpdateFiles, false);
  }
  if (!useUpdateFiles) {
    if (!InitialiseForUpdate(unit)) FatalError("Unable to initialise Tolvenor unit");
    if (unit.Mode != modeTolvenorBootLoader) {
      TraceLine("-- Software mode of unit is not modeTolvenorBootLoader");
    }
  }
  if (!chooseFirst) inputs.updateBootLoader = ChooseProgrammer(unit, useUpdateFiles, true);

  inputs.checksumDiffers = [&unit] { return CompareSoftwareChecksum(unit); };
  const UpdatePlan plan = DecideUpdate(unit, inputs);
  ReportPlan(unit, plan, useUpdateFiles);
  lastBootLoaderRenewed = !plan.refused && plan.updateBootLoader;
  if (plan.refused) return false;
  if (StopForStrayReplies(unit)) return false;

  bool eeprom128k = false;
  if (unit.UnitClass == kClassTransmitter && KeepsStringsInEeprom(unit.McuType)) {
    eeprom128k = UpdateTransmitterStrings(unit);
  }

  bool sentSomething = false;
  if (plan.AnythingToProgram()) {
    Prepare(unit, useUpdateFiles, eeprom128k);
    if (!useUpdateFiles) RequireImagesFit(unit, plan);
    sentSomething = Program(unit, plan, useUpdateFiles);
    if (busUnitFailed) return false;
  }
  sentSomething |= UpdateCardFiles(unit, useUpdateFiles);
  if (busUnitFailed || StopForStrayReplies(unit)) return false;

  if (useUpdateFiles && sentSomething) {
    Info("Sending flash programmer to unit...");
    if (!SendUpdateFileOrStop(unit, kProgrammerUpdateDrive, kProgrammerUpdateFile,
                              unit.ProgrammerImage, unit.ProgrammerImageLength, kTrailerCrc16)) {
      return false;
    }
  }
  runreport::SetResult(ReportAddress(unit),
                       plan.AnythingToProgram() || sentSomething ? "updated" : "upToDate");
  return true;
}

bool LastUpdateRenewedBootLoader() { return lastBootLoaderRenewed; }

BusUpdateResult UpdateUnitOnBus(Unit& unit) {
  // Back to fatal failures however this update ends.
  struct BusUnitScope {
    BusUnitScope() { updatingBusUnit = true; busUnitFailed = false; }
    ~BusUnitScope() { updatingBusUnit = false; busUnitFailed = false; }
  } scope;
  const bool upToDate = UpdateUnit(unit, 0, false, true, false);
  if (busUnitFailed) return BusUpdateResult::kFailed;
  return upToDate ? BusUpdateResult::kUpdated : BusUpdateResult::kRefused;
}
