#include "shell/RunLogFile.h"

#include <cerrno>
#include <cstring>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

String run_log_name;

String Separator() {
  char sep[2] = {platform::PathSeparator(), 0};
  return String(sep);
}

String Join(const String& folder, const char* name) {
  return folder + Separator() + String(name);
}

// Makes every missing folder of an absolute path. False, with the system's reason as the
// last error text, at the first that cannot be made.
bool MakeFolders(const String& path) {
  std::string p = path.str();
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      String part(std::string_view(p).substr(0, i));
      if (!platform::FileExists(part.str()) && !MakeFolder(part)) return false;
    }
  }
  return true;
}

// The end of the message when an installed program has no folder for its logs.
constexpr const char* kSetStateHome = "; set XDG_STATE_HOME to a folder the user may write";

String TwoDigits(int value) {
  unsigned v = static_cast<unsigned>(value) % 100;
  char text[3] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
  return String(text);
}

void WriteLogFileLine(const String& name) {
  TextSink console = ConsoleSink();
  WriteText(console, "   LogFile         : ");
  // The lead takes 21 columns, so 58 characters fill a line up to column 79. The rest goes under
  // the start of the name and is not split again.
  if (name.length() > 58) {
    WriteString(console, name.Sub(0, 58));
    WriteText(console, "\r\n                     ");
    WriteString(console, name.Sub(58, name.length() - 58));
  } else {
    WriteString(console, name);
  }
  WriteText(console, "\r\n");
}

}  // namespace

// Creates the log file under a name of its own: runs started in the same second get
// " (2)", " (3)" ... before ".log" instead of truncating each other's log. The file is
// created new and never through a link: a name that is taken in any form, a link that
// points nowhere included, counts as taken.
String ClaimLogFileName(const String& logFolder, const platform::LocalTime& now,
                        BufferedFile** file, int* error) {
  String base = Join(logFolder, LogFileBaseName(now).c_str());
  // Cuts off the four characters of ".log", so that the number can go before the extension.
  String stem = base.Sub(0, base.length() - 4);
  int code = 0;
  // The first try is the plain name, the last one ends in " (999).log". If all of them are taken,
  // the caller gets EEXIST.
  for (int n = 1; n < 1000; ++n) {
    String name = base;
    if (n > 1) {
      name = stem + String(" (") + String(std::to_string(n)) + String(").log");
    }
    BufferedFile* created = CreateNewBufferedFile(name.c_str(), &code, true);
    if (created != nullptr) {
      if (file != nullptr) {
        *file = created;
      } else {
        CloseBufferedFile(created);
      }
      if (error != nullptr) *error = 0;
      return name;
    }
    if (code != EEXIST) break;  // not a name clash: the folder cannot take the log
  }
  if (error != nullptr) *error = code;
  return String();
}

namespace {

String ProgramFolder() { return DirectoryPart(AbsolutePath(String(platform::ExecutablePath()))); }

}  // namespace

String ProgramDataFolder(String* failure) {
  String folder = ProgramFolder();
  if (platform::PathSeparator() != '/' || platform::FolderWritable(folder.str())) return folder;
  std::string state = platform::GetEnv("XDG_STATE_HOME");
  if (state.empty()) {
    const std::string home = platform::GetEnv("HOME");
    if (home.empty()) {
      // Never a folder under "/": without HOME there is no state folder to fall back on.
      if (failure != nullptr) {
        *failure = String("Cannot keep the run log: the program's folder ") + folder +
                   String(" may not be written and HOME is not set") + String(kSetStateHome);
      }
      return String("/.local/state/Tolvenor");
    }
    state = home + "/.local/state";
  }
  folder = String(state + "/Tolvenor");
  MakeFolders(folder);
  return folder;
}

String LogFileBaseName(const platform::LocalTime& t) {
  return String("20") + TwoDigits(t.year - 2000) + String("-") + TwoDigits(t.month) +
         String("-") + TwoDigits(t.day) + String(" ") + TwoDigits(t.hour) + String("-") +
         TwoDigits(t.minute) + String("-") + TwoDigits(t.second) + String(".log");
}

bool IsOldLogFile(const char* name, const platform::LocalTime& now) {
  std::string year = "20" + TwoDigits(now.year - 2000).str();
  // A log from another year is kept through January and February and is old from March on,
  // whatever its own month.
  if (std::strncmp(name, year.c_str(), year.size()) != 0) return now.month >= 3;
  std::string month = year + "-" + TwoDigits(now.month).str();
  if (std::strncmp(name, month.c_str(), month.size()) == 0) return false;
  char digits[3] = {0, 0, 0};
  if (std::strlen(name) > year.size() + 1) {
    digits[0] = name[year.size() + 1];
    digits[1] = name[year.size() + 2];
  }
  int fileMonth = static_cast<int>(ReadDecimal(digits));
  // The difference is narrowed to 8 bits, so a month ahead of now also counts as old. In May, a
  // February log gives 3 and is old, a March log gives 2 and stays, and a November log gives 5 -
  // 11 = -6, which becomes 250.
  return static_cast<uint8_t>(now.month - fileMonth) > 2;
}

bool IsRunLogName(const char* name) {
  // "20YY-MM-DD hh-mm-ss", each '9' a digit.
  static constexpr char kForm[] = "2099-99-99 99-99-99";
  const std::string text = name;
  const size_t stamp = sizeof kForm - 1;
  if (text.size() < stamp + 4 || text.compare(0, 2, "20") != 0) return false;
  for (size_t i = 0; i < stamp; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == '9' ? !digit : text[i] != kForm[i] && i >= 2) return false;
  }
  std::string rest = text.substr(stamp);
  if (rest == ".log") return true;
  // " (2).log": a run started in the same second as another.
  if (rest.size() < 8 || rest.compare(0, 2, " (") != 0 ||
      rest.compare(rest.size() - 5, 5, ").log") != 0) {
    return false;
  }
  const std::string number = rest.substr(2, rest.size() - 7);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

bool CleanUpOldLogs(const String& logFolder, const platform::LocalTime& now, String* failure) {
  if (now.day < 22) return true;
  String lockName = Join(logFolder, "Cleanup.lck");
  int lock = platform::FileOpen(lockName.str(), platform::OpenMode::kCreateExclusive);
  if (lock < 0) return true;  // another run is cleaning up, or the folder is not writable
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(logFolder.str(), "20*.log", &entries)) {
    platform::FileClose(lock);
    platform::RemoveFile(lockName.str());
    *failure = String("Cannot open directory: ") + logFolder;
    return false;
  }
  // One pass over the listing: a file that cannot be deleted is passed over rather than
  // listed again for ever.
  for (const platform::DirEntry& entry : entries) {
    // A stop ends the clean-up between two files, its lock removed.
    if (platform::InterruptPending()) break;
    if (entry.name == "." || entry.name == ".." || entry.hidden || entry.system ||
        entry.directory || !IsRunLogName(entry.name.c_str())) {
      continue;
    }
    if (!IsOldLogFile(entry.name.c_str(), now)) continue;
    String path = Join(logFolder, entry.name.c_str());
    TextSink console = ConsoleSink();
    WriteText(console, "Deleting old log file: ");
    WriteString(console, path);
    WriteText(console, "\r\n");
    DeleteFileChecked(path);
  }
  platform::FileClose(lock);
  platform::RemoveFile(lockName.str());
  platform::CheckInterrupt();
  return true;
}

bool OpenRunLog(String* failure) {
  *failure = String();
  const String dataFolder = ProgramDataFolder(failure);
  if (!failure->empty()) return false;
  String logFolder = Join(dataFolder, "LogFiles");
  if (dataFolder == ProgramFolder()) {
    MakeFolder(logFolder);  // usually there; a folder that cannot be made fails the log file
  } else if (!MakeFolders(logFolder) || !platform::FolderWritable(logFolder.str())) {
    // An installed program's state folder that cannot be had: named with its reason.
    *failure = String("Cannot make the folder ") + logFolder + String(" (") +
               String(platform::LastErrorText()) + String(")") + String(kSetStateHome);
    return false;
  }
  platform::LocalTime now = platform::GetLocalTime();
  if (!CleanUpOldLogs(logFolder, now, failure)) return false;
  BufferedFile* file = nullptr;
  int error = 0;
  String name = ClaimLogFileName(logFolder, now, &file, &error);
  if (file == nullptr) {
    *failure = String("Cannot create file: ") + Join(logFolder, LogFileBaseName(now).c_str()) +
               String(" (") + String(platform::SystemErrorText(error)) + String(")");
    return false;
  }
  WriteLogFileLine(name);
  run_log_name = name;
  RunLog.file = file;
  RunLog.open = true;
  RunLog.start_tick = platform::TickCount();
  for (int i = 0; i < ArgumentCount(); ++i) {
    String argument = GetArgument(i);
    for (int k = 0; k < argument.length(); ++k) FilePutChar(file, argument[k]);
    FilePutChar(file, ' ');
  }
  TextSink log = LogSink();
  WriteText(log, "\r\nCOMPUTERNAME=");
  WriteText(log, platform::GetEnv("COMPUTERNAME").c_str());
  WriteText(log, "\r\nUSERNAME=");
  WriteText(log, platform::GetEnv("USERNAME").c_str());
  WriteText(log, "\r\n");
  return true;
}

bool EndRunLog() {
  if (!RunLog.open) return true;
  FilePutChar(RunLog.file, '\r');
  FilePutChar(RunLog.file, '\n');
  // RunLog is emptied before the file is closed, so a second call finds no open log and returns
  // true.
  RunLog.open = false;
  BufferedFile* file = RunLog.file;
  RunLog.file = nullptr;
  return CloseBufferedFile(file);
}

const String& RunLogName() { return run_log_name; }

}  // namespace firmcaster
