#include "update/UpdateUnit.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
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

namespace firmcaster {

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

// What the last UpdateUnit decided for the boot loader (the check after the restart needs it).
bool lastBootLoaderRenewed = false;

// A step's failure that the caller of UpdateUnit decides about; nothing when it got through.
using Failure = std::optional<UpdateFailure>;

// A write that did not get through.
Failure TransferFailed(const char* message) { return UpdateFailure{message, false}; }

// The images chosen for this update.
struct Chosen {
  ProgrammerImages programmers;
  Image bootLoader;
  Image software;
};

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
// wrong unit, so its update stops.
Failure StopForStrayReplies(const Unit& unit) {
  std::string message = StrayReplyText(unit.Address);
  if (message.empty()) return std::nullopt;
  return UpdateFailure{std::move(message), true};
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

// True when the test software on the unit asks for a new boot loader; fromBootTool gets the
// programmer the boot tool supplies for it.
bool HandleTestSoftware(Unit& unit, bool useUpdateFiles, Image& fromBootTool) {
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
      fromBootTool = Image{buffer, static_cast<uint32_t>(length)};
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
bool ChooseProgrammer(Unit& unit, bool useUpdateFiles, bool restartWhenRefused,
                      ProgrammerImages& chosen) {
  Image fromBootTool;
  const bool renewBootLoader = HandleTestSoftware(unit, useUpdateFiles, fromBootTool);
  chosen = SelectFlashProgrammer(unit, useUpdateFiles, fromBootTool);
  if (const char* refusal = TypeOneCpuRefusal(unit)) FatalError(refusal);
  if (!useUpdateFiles) {
    RequireProgrammerFits(unit, chosen.programmer.data, chosen.programmer.length,
                          restartWhenRefused);
  }
  return renewBootLoader;
}

void DownloadProgrammerForUpdate(Unit& unit, const Image& programmer) {
  if (!DownloadFlashProgrammer(unit, programmer.data, programmer.length, "")) {
    FatalError("Unable to download flash programmer");
  }
  if (unit.Mode != modeFlashProgrammer) {
    TraceLine("-- Software mode of unit is not modeFlashProgrammer");
  }
}

// The boot loader image, and how the unit's flash is written, into the update.
void SelectBootLoaderOrStop(Unit& unit, Image& bootLoader) {
  const std::optional<BootLoaderChoice> choice = SelectBootLoaderImage(unit);
  if (!choice) FatalError("Unknown tolvenor unit");
  bootLoader = choice->image;
  unit.FlashBlockSize = choice->flashBlockSize;
  unit.PreserveBackupFields = choice->preserveBackupFields;
}

// The strings file of an H8S2145 transmitter goes into its EEPROM through the strings
// programmer; the EEPROM's size chooses the software build.
bool UpdateTransmitterStrings(Unit& unit, Chosen& chosen) {
  const Image& programmer = chosen.programmers.stringsProgrammer;
  if (programmer.data == nullptr) FatalError("Cannot update strings in this unit");
  if (!DownloadFlashProgrammer(unit, programmer.data, programmer.length,
                               "string file updater")) {
    FatalError("Unable to download programmer");
  }
  SelectBootLoaderOrStop(unit, chosen.bootLoader);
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

void Prepare(Unit& unit, bool useUpdateFiles, bool eeprom128k, Chosen& chosen) {
  if (!useUpdateFiles) DownloadProgrammerForUpdate(unit, chosen.programmers.programmer);
  SelectBootLoaderOrStop(unit, chosen.bootLoader);
  WriteUnitTypeLine(unit);
  chosen.software = SelectSoftwareImage(unit, eeprom128k);
  if (chosen.software.data == nullptr) FatalError("No new software can be found for this unit");
}

// Before the first image goes in: every record of the images to be written must reach the
// programmer, or nothing is erased and the unit is restarted into what it had.
void RequireImagesFit(Unit& unit, const UpdatePlan& plan, const Chosen& chosen) {
  const McuImage none;
  const McuImage bootLoader{chosen.bootLoader.data, chosen.bootLoader.length};
  const McuImage software{chosen.software.data, chosen.software.length};
  if (McuImagesFit(unit, {plan.updateBootLoader ? bootLoader : none,
                          plan.updateSoftware ? software : none})) {
    return;
  }
  Reset(unit);
  FatalError(kMcuRecordsTooLarge);
}

// One MCU image (subject: "bootLoader" or "software") through the programmer, which is then
// restarted.
void ProgramImage(const Unit& unit, const Image& image, const char* subject,
                  RestoreStep restore) {
  runreport::SetTransferSubject(subject);
  if (!ProgramMcuFlash(unit, image.data, image.length, restore)) {
    FatalError("Unable to write new software");
  }
  if (!ResetProgrammer(unit)) FatalError("Unable to reset flash programmer");
}

Failure SendUpdateFileOrStop(const Unit& unit, uint8_t drive, uint16_t file, const Image& image,
                             int trailer) {
  if (SendUpdateFile(unit, drive, file, image.data, image.length, trailer)) return std::nullopt;
  return TransferFailed("Unable to update unit\r\n");
}

// The boot loader, the software and the manufacturing fields as update files.
Failure PlaceUpdateFiles(const Unit& unit, const UpdatePlan& plan, const Chosen& chosen) {
  if (plan.updateBootLoader) {
    Info("Sending boot loader update to unit...");
    if (Failure failed = SendUpdateFileOrStop(unit, kUnitFileDrive, kBootLoaderUpdateFile,
                                              chosen.bootLoader, kTrailerChecksum)) {
      return failed;
    }
  }
  if (plan.updateSoftware) {
    Info("Sending software update to unit...");
    if (Failure failed = SendUpdateFileOrStop(unit, kUnitFileDrive, kSoftwareUpdateFile,
                                              chosen.software, kTrailerChecksum)) {
      return failed;
    }
  }
  if (plan.updateManufacturingFields) {
    Info("Sending manufacturing fields update to unit...");
    if (!WriteUnitFile(unit, kUnitFileDrive, kManufacturingUpdateFile, ManufacturingRecord,
                       kManufacturingRecordLength, false)) {
      return TransferFailed("Unable to update unit\r\n");
    }
  }
  return std::nullopt;
}

// The boot loader, the software and the manufacturing fields through the flash programmer.
void ProgramDirectly(const Unit& unit, const UpdatePlan& plan, const Chosen& chosen) {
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
    ProgramImage(unit, chosen.bootLoader, "bootLoader", restore);
    CloseBackupCopy(kept);
  }
  if (plan.updateSoftware) ProgramImage(unit, chosen.software, "software", restore);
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

// Writes the file when the unit's copy differs; sent is set when it was written (or tried).
Failure UpdateOneFile(const Unit& unit, const CatalogueFile& file, const FileKind& kind,
                      bool& sent) {
  TextSink debug = DebugSink();
  WriteText(debug, kind.line);
  WriteHex(debug, file.fileNumber, 4);
  WriteText(debug, "(");
  WriteInt(debug, file.size);
  WriteText(debug, ")\r\n");
  const bool differs =
      CompareUnitFile(unit, kUnitFileDrive, file.fileNumber, file.data, file.size, true);
  ReportFilePlan(file.fileNumber, differs);
  if (!differs) return std::nullopt;
  sent = true;
  if (!WriteUnitFile(unit, kUnitFileDrive, file.fileNumber, file.data, file.size, true)) {
    return TransferFailed(kind.failure);
  }
  return std::nullopt;
}

Failure UpdateFiles(const Unit& unit, const std::vector<CatalogueFile>& files,
                    const FileKind& kind, bool& sent) {
  for (const CatalogueFile& file : files) {
    if (Failure failed = UpdateOneFile(unit, file, kind, sent)) return failed;
  }
  return std::nullopt;
}

// The packed resource file: compared in its complemented form with file 0 of drive 177 and
// written there directly, or placed plain as update file 260.
Failure UpdateResourceFile(const Unit& unit, const CardFiles& files, bool useUpdateFiles,
                           bool& sent) {
  std::span<uint8_t> packed = BuildPackedResourceFile(files);
  const uint32_t size = static_cast<uint32_t>(packed.size());
  const bool differs = CompareUnitFile(unit, kResourceFileDrive, 0, packed.data(), size, false);
  ReportFilePlan(useUpdateFiles ? kResourceUpdateFile : 0, differs);
  if (!differs) return std::nullopt;
  sent = true;
  bool written = false;
  if (useUpdateFiles) {
    ComplementBytes(packed.data(), packed.size());
    written = WriteUnitFile(unit, kUnitFileDrive, kResourceUpdateFile, packed.data(), size, false);
  } else {
    written = WriteUnitFile(unit, kResourceFileDrive, 0, packed.data(), size, false);
  }
  if (!written) return TransferFailed("Unable to write new file");
  return std::nullopt;
}

// The language, image, font and fieldbus files of the unit's card; sent is set when one was
// sent.
Failure UpdateCardFiles(Unit& unit, bool useUpdateFiles, Chosen& chosen, bool& sent) {
  const CardFiles files = FilesForCard(unit.CardNumber, unit.McuType);
  const bool hasFiles = !files.language.empty() || files.hasImage || !files.fonts.empty() ||
                        !files.fieldbus.empty() || files.packedResource;
  if (!hasFiles) return std::nullopt;
  if (!useUpdateFiles && unit.Mode != modeFlashProgrammer) {
    DownloadProgrammerForUpdate(unit, chosen.programmers.programmer);
    SelectBootLoaderOrStop(unit, chosen.bootLoader);
  }

  if (unit.CardNumber == kCardDa1 && IsFirstDisplayMcu(unit.McuType) &&
      unit.SoftwareVersion < kFileSystemVersion) {
    Info("Erasing files from old software version...");
    EraseFileSystem(unit, kUnitFileDrive);
  }
  if (Failure failed = UpdateFiles(unit, files.language, kLanguageFile, sent)) return failed;
  if (files.packedResource) {
    if (Failure failed = UpdateResourceFile(unit, files, useUpdateFiles, sent)) return failed;
  } else {
    if (files.hasImage) {
      if (Failure failed = UpdateOneFile(unit, files.image, kImageFile, sent)) return failed;
    }
    if (Failure failed = UpdateFiles(unit, files.fonts, kFontFile, sent)) return failed;
  }
  return UpdateFiles(unit, files.fieldbus, kFieldbusFile, sent);
}

UpdateResult Stopped(UpdateFailure failure) {
  return UpdateResult{UpdateOutcome::kFailed, std::move(failure)};
}

}  // namespace

UpdateResult UpdateUnit(Unit& unit, const UpdateOptions& options) {
  // Sample images must not reach a real unit: refuse before anything is sent.
  RequireWritableCatalogue();
  if (const char* refusal = OldH8Refusal(unit)) FatalError(refusal);
  AskUnitType(unit);
  if (options.askFirst &&
      !AskYesNo(String::Constant("Do you wish to upgrade this Tolvenor unit?"))) {
    EndRunAnsweredNo();
  }
  WriteSerialNumbers(unit, options.newSerialNumber);
  lastBootLoaderRenewed = false;

  PlanInputs inputs;
  inputs.forceBootLoader = options.forceBootLoader;
  if (RunSettings.ManufacturingMode) {
    FieldsQuestions ask;
    ask.confirmReplace = ConfirmSerialReplacement;
    ask.checkFields = [&unit] { return ManufacturingFieldsDiffer(unit); };
    inputs.updateManufacturingFields =
        DecideManufacturingFields(unit, static_cast<uint32_t>(options.newSerialNumber), ask);
  }

  KeepUnitFromDrivingPort(unit);
  if (Failure failed = StopForStrayReplies(unit)) return Stopped(std::move(*failed));
  const bool useUpdateFiles = UpdateFilesForVirtualPort(unit, options.useUpdateFiles);
  Chosen chosen;
  // A unit found in its boot loader tells its buffer size there and then: the programmer is
  // chosen, and refused when the buffer cannot take it, before the unit is restarted. A unit
  // running its software tells it only from its boot loader, and is sent back to its
  // software when refused.
  const bool chooseFirst = !useUpdateFiles && unit.Mode == modeTolvenorBootLoader;
  if (chooseFirst) {
    GetBufferSize(unit);
    inputs.updateBootLoader = ChooseProgrammer(unit, useUpdateFiles, false, chosen.programmers);
  }
  if (!useUpdateFiles) {
    if (!InitialiseForUpdate(unit)) FatalError("Unable to initialise Tolvenor unit");
    if (unit.Mode != modeTolvenorBootLoader) {
      TraceLine("-- Software mode of unit is not modeTolvenorBootLoader");
    }
  }
  if (!chooseFirst) {
    inputs.updateBootLoader = ChooseProgrammer(unit, useUpdateFiles, true, chosen.programmers);
  }

  inputs.checksumDiffers = [&unit] { return CompareSoftwareChecksum(unit); };
  const UpdatePlan plan = DecideUpdate(unit, inputs);
  ReportPlan(unit, plan, useUpdateFiles);
  lastBootLoaderRenewed = !plan.refused && plan.updateBootLoader;
  if (plan.refused) return UpdateResult{UpdateOutcome::kRefused, {}};
  if (Failure failed = StopForStrayReplies(unit)) return Stopped(std::move(*failed));

  bool eeprom128k = false;
  if (unit.UnitClass == kClassTransmitter && KeepsStringsInEeprom(unit.McuType)) {
    eeprom128k = UpdateTransmitterStrings(unit, chosen);
  }

  bool sentSomething = false;
  if (plan.AnythingToProgram()) {
    Prepare(unit, useUpdateFiles, eeprom128k, chosen);
    if (useUpdateFiles) {
      sentSomething = true;
      if (Failure failed = PlaceUpdateFiles(unit, plan, chosen)) return Stopped(std::move(*failed));
    } else {
      RequireImagesFit(unit, plan, chosen);
      ProgramDirectly(unit, plan, chosen);
    }
  }
  if (Failure failed = UpdateCardFiles(unit, useUpdateFiles, chosen, sentSomething)) {
    return Stopped(std::move(*failed));
  }
  if (Failure failed = StopForStrayReplies(unit)) return Stopped(std::move(*failed));

  if (useUpdateFiles && sentSomething) {
    Info("Sending flash programmer to unit...");
    if (Failure failed = SendUpdateFileOrStop(unit, kProgrammerUpdateDrive, kProgrammerUpdateFile,
                                              chosen.programmers.programmer, kTrailerCrc16)) {
      return Stopped(std::move(*failed));
    }
  }
  runreport::SetResult(ReportAddress(unit),
                       plan.AnythingToProgram() || sentSomething ? "updated" : "upToDate");
  return UpdateResult{};
}

bool UpToDateOrEndRun(const UpdateResult& result) {
  if (result.outcome == UpdateOutcome::kFailed) FatalError(result.failure.message.c_str());
  return result.outcome == UpdateOutcome::kUpToDate;
}

bool LastUpdateRenewedBootLoader() { return lastBootLoaderRenewed; }

}  // namespace firmcaster
