// The -x job: listing the units on the bus, and copying each unit's configuration log,
// crash log and debug logs into text files in "TolvenorLogFiles" beside the program.
#pragma once

#include "QuillSub/DynamicStrings.h"
#include "record/UnitRecord.h"

namespace firmcaster {

// Drive and file numbers of the logs in a unit.
constexpr uint8_t kLogDriveNo = 1;
constexpr uint16_t kConfigurationLogFileNo = 0x0131;  // 305
constexpr uint16_t kCrashLogFileNo = 0x010F;          // 271

// Software from this version keeps its logs where they can be read.
constexpr int16_t kLogSoftwareVersion = 601;

// The folder the log files go into ("TolvenorLogFiles" in the program's data folder);
// created by the extraction when missing.
String LogExtractionFolder();
// Points the log files at another folder (tests); empty restores the folder beside the
// program.
void SetLogExtractionFolder(const String& folder);

// Reports the unit (Mode and Address set; the rest is read) and, for software 6.01 and later,
// copies its logs into "ConfigurationLog_", "CrashLog_" and "DebugLog_" + its label + ".txt".
// Each copy is written into a new file of its own (created exclusively, never through a
// link) and replaces an earlier file of the name only once it is whole. A log the unit
// answers it does not have is reported and skipped; a folder or file that cannot be created
// is fatal ("Unable to create: "; a folder that another run made meanwhile is no failure).
// A log that could not be read or written whole is reported on the information output and
// its copy kept as "<name>.<process ID>.partial", beside the earlier complete file of the
// name, which stays. True when every log the unit has was copied whole.
bool ExtractLogFilesFromUnit(Unit& unit);

// The -x job on the connected unit: switches the line to the programming speed, lists the
// units on the bus in address order (the connected unit among them, a test jig never) with
// their information texts, extracts the logs of each listed unit, and switches back. A run in
// which a log could not be read whole ends with "Not every log could be read" (fatal).
void ListUnitsAndExtractLogs(Unit& unit);

}  // namespace firmcaster
