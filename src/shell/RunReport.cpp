#include "shell/RunReport.h"

#include <cstdio>
#include <string_view>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "shell/JsonWriter.h"

namespace firmcaster {

namespace runreport {
namespace {

constexpr int kSchemaVersion = 1;

struct Report {
  bool begun = false;
  bool written = false;
  std::string path;
  std::vector<std::string> commandLine;
  platform::WallTime started;
  uint32_t startTick = 0;
  std::string version;
  std::string build;
  std::string job;
  int port = 0;
  int32_t connectionRate = 0;
  int32_t programmingRate = 0;
  std::vector<UnitFacts> units;
  int current = -1;
  std::string subject;
  std::vector<LogFile> logFiles;
  bool ended = false;
  std::string outcome;
  int exitCode = 0;
  std::string message;
};

// Never destroyed: the report is written by an exit-time function, after the destructors of
// the statics made after its registration have run.
Report& State() {
  static Report* report = new Report;
  return *report;
}

// "2027-01-04T23:30:03.120+01:00".
std::string TimeText(const platform::WallTime& time) {
  const int64_t localMs = time.unixMs + int64_t{time.offsetMinutes} * 60000;
  int64_t days = localMs / 86400000;
  int64_t ms = localMs % 86400000;
  if (ms < 0) {
    ms += 86400000;
    --days;
  }
  // Civil date from the day count (days since 1970-01-01).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int offset = time.offsetMinutes < 0 ? -time.offsetMinutes : time.offsetMinutes;
  char text[160];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lld%c%02d:%02d",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000), time.offsetMinutes < 0 ? '-' : '+', offset / 60,
                offset % 60);
  return text;
}

void TextOrNull(JsonWriter& json, std::string_view key, const std::string& text) {
  json.Key(key);
  if (text.empty()) {
    json.Null();
  } else {
    json.String(text);
  }
}

void WriteTransfer(JsonWriter& json, const Transfer& transfer) {
  // A transfer shorter than a millisecond counts as one, as the debug line counts it.
  const uint32_t ms = transfer.milliseconds == 0 ? 1 : transfer.milliseconds;
  const double bytesPerSecond = 1000.0 * transfer.bytes / ms;
  // 11 bits a byte on the line: a start bit, 8 data bits, a parity or stop bit and a stop bit.
  const double fraction = transfer.lineRate > 0 ? bytesPerSecond * 11.0 / transfer.lineRate : 0.0;
  json.BeginObject();
  json.Key("what").String(transfer.what);
  json.Key("direction").String(transfer.sent ? "sent" : "received");
  json.Key("bytes").Int(transfer.bytes);
  json.Key("milliseconds").Int(transfer.milliseconds);
  json.Key("bytesPerSecond").Number(bytesPerSecond);
  json.Key("lineRate").Int(transfer.lineRate);
  json.Key("fractionOfLine").Number(fraction);
  json.EndObject();
}

void WritePlan(JsonWriter& json, const UnitFacts& unit) {
  json.Key("plan");
  if (!unit.planned) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("method").String(unit.method);
  json.Key("items").BeginArray();
  for (const PlanItem& item : unit.plan) {
    json.BeginObject();
    json.Key("what").String(item.what);
    if (item.what == "file") {
      json.Key("fileNumber").Int(item.fileNumber);
      json.Key("checksumDiffered").Bool(item.checksumDiffered);
    }
    TextOrNull(json, "reason", item.reason);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
}

void WriteVersion(JsonWriter& json, std::string_view key, const std::string& version, int release) {
  json.Key(key).BeginObject();
  json.Key("version").String(version);
  json.Key("release").Int(release);
  json.EndObject();
}

void WriteUnit(JsonWriter& json, const UnitFacts& unit) {
  json.BeginObject();
  json.Key("address").Int(unit.address);
  if (unit.identified && unit.blank) json.Key("mode").String(unit.mode);
  if (unit.identified && !unit.blank) {
    json.Key("modbusAddress").Int(unit.modbusAddress);
    json.Key("unitType").String(unit.unitType);
    json.Key("card").BeginObject();
    json.Key("number").Int(unit.cardNumber);
    json.Key("text").String(unit.cardText);
    json.EndObject();
    TextOrNull(json, "mcu", unit.mcu);
    json.Key("serialNumber").Int(unit.serialNumber);
    json.Key("information").UnitText(unit.information);
    WriteVersion(json, "software", unit.softwareVersion, unit.softwareRelease);
    WriteVersion(json, "bootLoader", unit.bootLoaderVersion, unit.bootLoaderRelease);
    json.Key("mode").String(unit.mode);
  }
  WritePlan(json, unit);
  TextOrNull(json, "result", unit.result);
  TextOrNull(json, "reason", unit.reason);
  TextOrNull(json, "softwareAfter", unit.softwareAfter);
  json.Key("serialNumberAfter");
  if (unit.serialNumberAfterKnown) {
    json.Int(unit.serialNumberAfter);
  } else {
    json.Null();
  }
  json.Key("transfers").BeginArray();
  for (const Transfer& transfer : unit.transfers) WriteTransfer(json, transfer);
  json.EndArray();
  json.EndObject();
}

// Says on the console why the report was not written; false.
bool NotWritten(const std::string& path, const std::string& reason) {
  TextSink console = ConsoleSink();
  WriteText(console, "Report not written: ");
  WriteText(console, path.c_str());
  WriteText(console, ": ");
  WriteText(console, reason.c_str());
  WriteText(console, "\r\n");
  return false;
}

// The text into a new file beside the path, then renamed over it. The path must not be a
// link or a folder: a link is never written through, nor replaced.
bool WriteFile(const std::string& path, const std::string& text) {
  if (platform::IsLink(path)) return NotWritten(path, "is a link");
  const platform::PathKind kind = platform::GetPathKind(path);
  if (kind == platform::PathKind::kFolder) return NotWritten(path, "is a folder");
  if (kind == platform::PathKind::kOther) return NotWritten(path, "is not a file");
  const std::string temporary = path + "." + std::to_string(platform::ProcessId()) + ".tmp";
  std::string reason;
  if (platform::ReplaceFileWith(path, temporary, text.data(), text.size(), &reason)) return true;
  return NotWritten(path, reason.empty() ? "cannot be written" : reason);
}

}  // namespace

void Begin(const std::vector<std::string>& commandLine) {
  Report& report = State();
  report.begun = true;
  report.commandLine = commandLine;
  report.started = platform::GetWallTime();
  report.startTick = platform::TickCount();
  report.path = platform::GetEnv("TOLVENORREPORT");
}

void SetPathFromParameterFile(const std::string& path) {
  if (!path.empty()) State().path = path;
}

bool Wanted() { return State().begun && !State().path.empty(); }

void SetProgram(const std::string& version, const std::string& build) {
  State().version = version;
  State().build = build;
}

void SetJob(const char* job) { State().job = job; }
void SetPort(int portNumber) { State().port = portNumber; }

void SetConnectionRate(int32_t rate) {
  State().connectionRate = rate;
  State().programmingRate = 0;
}

void NoteLineRate(int32_t rate) {
  Report& report = State();
  if (report.connectionRate != 0 && rate != report.connectionRate) report.programmingRate = rate;
}

UnitFacts& UnitAt(int address) {
  Report& report = State();
  for (size_t i = 0; i < report.units.size(); ++i) {
    if (report.units[i].address == address) {
      report.current = static_cast<int>(i);
      return report.units[i];
    }
  }
  report.units.emplace_back();
  report.units.back().address = address;
  report.current = static_cast<int>(report.units.size()) - 1;
  return report.units.back();
}

UnitFacts* CurrentUnit() {
  Report& report = State();
  if (report.current < 0) return nullptr;
  return &report.units[static_cast<size_t>(report.current)];
}

void SetResult(int address, const char* result, const std::string& reason) {
  UnitFacts& unit = UnitAt(address);
  // The first failure holds: a unit refused, failed or silent stays so, with the reason the
  // console gave first, whatever is said of it later.
  if (unit.result == "failed" || unit.result == "notAnswering" || unit.result == "refused") {
    return;
  }
  unit.result = result;
  unit.reason = reason;
}

void SetTransferSubject(const std::string& what) { State().subject = what; }

void AddTransfer(bool sent, uint32_t bytes, uint32_t milliseconds, int32_t lineRate) {
  UnitFacts* unit = CurrentUnit();
  if (unit == nullptr) unit = &UnitAt(0);
  Transfer transfer;
  transfer.what = State().subject.empty() ? "data" : State().subject;
  transfer.sent = sent;
  transfer.bytes = bytes;
  transfer.milliseconds = milliseconds;
  transfer.lineRate = lineRate;
  unit->transfers.push_back(transfer);
}

void AddPlanItem(const PlanItem& item) {
  UnitFacts* unit = CurrentUnit();
  if (unit == nullptr) return;
  unit->planned = true;
  for (PlanItem& existing : unit->plan) {
    if (existing.what == item.what && existing.fileNumber == item.fileNumber) {
      if (existing.reason.empty()) existing.reason = item.reason;
      existing.checksumDiffered |= item.checksumDiffered;
      return;
    }
  }
  unit->plan.push_back(item);
}

void AddLogFile(const std::string& name, uint64_t bytes, bool complete) {
  State().logFiles.push_back({name, bytes, complete});
}

void SetOutcome(const char* outcome, int exitCode, const std::string& message) {
  Report& report = State();
  if (report.ended) return;
  report.ended = true;
  report.outcome = outcome;
  report.exitCode = exitCode;
  report.message = message;
}

std::string Json() {
  Report& report = State();
  if (!report.ended) {
    // Ended by a stop, or by a report of the run-time library.
    if (platform::InterruptPending()) {
      SetOutcome("stopped", 1);
    } else {
      SetOutcome("fatal", 1);
    }
  }
  const platform::WallTime ended = platform::GetWallTime();
  JsonWriter json;
  json.BeginObject();
  json.Key("schema").Int(kSchemaVersion);
  json.Key("program").BeginObject();
  json.Key("name").String("Firmcaster");
  json.Key("version").String(report.version);
  json.Key("build").String(report.build);
  json.EndObject();
  json.Key("startedAt").String(TimeText(report.started));
  json.Key("endedAt").String(TimeText(ended));
  json.Key("durationMs").Int(static_cast<uint32_t>(platform::TickCount() - report.startTick));
  json.Key("commandLine").BeginArray();
  for (const std::string& argument : report.commandLine) json.String(argument);
  json.EndArray();
  TextOrNull(json, "job", report.job);
  TextOrNull(json, "port", report.port > 0 ? "COM" + std::to_string(report.port) : "");
  json.Key("lineRates").BeginObject();
  json.Key("connection");
  if (report.connectionRate > 0) {
    json.Int(report.connectionRate);
  } else {
    json.Null();
  }
  json.Key("programming");
  if (report.programmingRate > 0) {
    json.Int(report.programmingRate);
  } else {
    json.Null();
  }
  json.EndObject();
  json.Key("units").BeginArray();
  for (const UnitFacts& unit : report.units) WriteUnit(json, unit);
  json.EndArray();
  json.Key("logFiles").BeginArray();
  for (const LogFile& log : report.logFiles) {
    json.BeginObject();
    json.Key("name").String(log.name);
    json.Key("bytes").Int(static_cast<int64_t>(log.bytes));
    json.Key("complete").Bool(log.complete);
    json.EndObject();
  }
  json.EndArray();
  json.Key("result").BeginObject();
  json.Key("exitCode").Int(report.exitCode);
  json.Key("outcome").String(report.outcome);
  TextOrNull(json, "message", report.message);
  json.EndObject();
  json.EndObject();
  return json.Text();
}

bool Write() {
  Report& report = State();
  if (!Wanted() || report.written) return true;
  report.written = true;
  return WriteFile(report.path, Json());
}

void Reset() { State() = Report{}; }

}  // namespace runreport

}  // namespace firmcaster
