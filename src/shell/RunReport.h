// The run report: a JSON file that says what a run found, decided and did and how it ended,
// for stations and scripts. Asked for with TOLVENORREPORT=<path> or the parameter file's
// ReportFile=<path> (the key wins). The layers tell it their facts as plain values while the
// run goes on; it is written once, when the process ends, whichever way it ends: completely
// or not at all (a new file beside the path, renamed over it; never through a link). A report
// that cannot be written is said on the console ("Report not written: <path>: <reason>") and
// changes nothing else. The console, the run log and the parameter file never show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace firmcaster {

namespace runreport {

// One bulk transfer: what it carried, which way, its bytes and milliseconds, and the line
// rate it ran at.
struct Transfer {
  std::string what;
  bool sent = true;
  uint32_t bytes = 0;
  uint32_t milliseconds = 0;
  int32_t lineRate = 0;
};

// One thing an update was to renew, with why.
struct PlanItem {
  std::string what;               // "bootLoader", "software", "manufacturingFields", "file"
  int32_t fileNumber = -1;        // files only
  bool checksumDiffered = false;  // files only
  std::string reason;
};

// One unit the run dealt with, as it was found and what became of it.
struct UnitFacts {
  int address = 0;
  bool identified = false;
  int modbusAddress = 0;
  std::string unitType;
  int cardNumber = 0;
  std::string cardText;
  std::string mcu;
  uint32_t serialNumber = 0;
  std::string information;  // the unit's own text, in its code page
  std::string softwareVersion;
  int softwareRelease = 0;
  std::string bootLoaderVersion;
  int bootLoaderRelease = 0;
  std::string mode;    // "software", "bootLoader", "flashProgrammer", "blankMcu", "unknown"
  bool blank = false;  // a blank chip: its mode is all there is to say
  bool planned = false;
  std::string method;  // "direct" or "updateFiles"
  std::vector<PlanItem> plan;
  std::string result;  // "updated", "upToDate", "refused", "failed", "notAnswering"
  std::string reason;
  std::string softwareAfter;
  bool serialNumberAfterKnown = false;
  uint32_t serialNumberAfter = 0;
  std::vector<Transfer> transfers;
};

struct LogFile {
  std::string name;
  uint64_t bytes = 0;
  bool complete = false;
};

// Starts the report of a run: the time, the path from TOLVENORREPORT, the command line.
void Begin(const std::vector<std::string>& commandLine);
// The parameter file's ReportFile= (empty: the environment's path stays).
void SetPathFromParameterFile(const std::string& path);
// Whether a report is asked for.
bool Wanted();

void SetProgram(const std::string& version, const std::string& build);
void SetJob(const char* job);
void SetPort(int portNumber);
// The line rate the unit was connected at; a later change to another rate is the
// programming rate.
void SetConnectionRate(int32_t rate);
void NoteLineRate(int32_t rate);

// The unit at the address (added at the end when new); it becomes the unit that transfers
// and plan items are counted to.
UnitFacts& UnitAt(int address);
// The unit that transfers count to, or nullptr.
UnitFacts* CurrentUnit();
// Sets the unit's result once (a later, weaker result does not replace a failure).
void SetResult(int address, const char* result, const std::string& reason = "");

// What the next transfers carry ("software", "bootLoader", "file 1:0131", ...).
void SetTransferSubject(const std::string& what);
void AddTransfer(bool sent, uint32_t bytes, uint32_t milliseconds, int32_t lineRate);
// A plan item of the current unit.
void AddPlanItem(const PlanItem& item);

void AddLogFile(const std::string& name, uint64_t bytes, bool complete);

// How the run ended; the first call holds. outcome: "success", "partial", "fatal",
// "stopped", "answeredNo".
void SetOutcome(const char* outcome, int exitCode, const std::string& message = "");

// The report's JSON text as it stands (an outcome not yet set reads as a stop when one is
// recorded, else as a fatal end with exit code 1).
std::string Json();
// Writes the report when one is asked for; once per run. False when it could not be written
// (then said on the console).
bool Write();

// Forgets everything (tests).
void Reset();

}  // namespace runreport

}  // namespace firmcaster
