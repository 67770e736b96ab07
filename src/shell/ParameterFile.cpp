#include "shell/ParameterFile.h"

#include <cerrno>
#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"

namespace firmcaster {

namespace {

// Lines longer than this are kept whole when the file is rewritten; reading compares the
// key within the first kMaxLine characters only.
constexpr size_t kMaxLine = 32000;

// Reads lines ending in CR LF, LF or CR (a station on Windows writes CR LF, one on Linux
// LF). The end flag is set as soon as the last character has been taken, so it is tested
// before each read.
class LineReader {
 public:
  explicit LineReader(BufferedFile* file) : file_(file) {}
  // False at the end of the file.
  bool Next(std::string& line) {
    line.clear();
    bool any = false;
    while (!FileAtEnd(file_)) {
      char c = FileGetChar(file_);
      if (c == '\n' && after_cr_) {  // the LF of a CR LF
        after_cr_ = false;
        continue;
      }
      after_cr_ = c == '\r';
      if (c == '\r' || c == '\n') return true;
      line.push_back(c);
      any = true;
    }
    return any;
  }

 private:
  BufferedFile* file_;
  bool after_cr_ = false;
};

std::string KeyOf(const std::string& line) {
  size_t eq = line.find('=');
  return eq == std::string::npos ? line : line.substr(0, eq);
}

// How long a writer waits for another run's writer of the same file: a rewrite takes
// milliseconds, so only a writer that hangs holds it this long.
constexpr uint32_t kLockWaitMs = 10000;

// The lock the running write holds (-1: none), let go on every way out, a fatal one too.
struct HeldLock {
  int handle = -1;
  std::string name;
};
HeldLock held_lock;

void ReleaseHeldLock() {
  if (held_lock.handle < 0) return;
  platform::ReleaseFileLock(held_lock.handle, held_lock.name);
  held_lock.handle = -1;
}

// A run-ending failure of the parameter file: what failed, the file and the system's reason.
[[noreturn]] void FileFailed(const char* what, const String& name, int error) {
  ReleaseHeldLock();
  FatalErrorNotStored(String(what) + name + String(" (") +
                      String(platform::SystemErrorText(error)) + String(")"));
}

BufferedFile* OpenOrDie(const String& fileName) {
  int error = 0;
  BufferedFile* file = OpenBufferedFile(fileName.c_str(), &error, true);
  if (file == nullptr) FileFailed("Cannot open file: ", fileName, error);
  return file;
}

void PutText(BufferedFile* file, const std::string& text) {
  for (char c : text) FilePutChar(file, c);
}

void StampedLine(const char* text, const String& name) {
  TextSink stamped = StampedConsoleSink();
  WriteText(stamped, "\r\n");
  WriteText(stamped, text);
  WriteString(stamped, name);
}

// "Cannot write file: <name>: <reason>" on the stamped console.
void CannotWrite(const String& name, const std::string& reason) {
  StampedLine("Cannot write file: ", name);
  TextSink stamped = StampedConsoleSink();
  WriteText(stamped, ": ");
  WriteText(stamped, reason.c_str());
}

[[noreturn]] void Locked(const String& fileName) {
  ReleaseHeldLock();
  FatalErrorNotStored(String("INI File is locked: ") + fileName);
}

// Serialises the writers of one file between processes through "<name>.lck" beside it.
// A folder that takes no lock file (read-only) or a name that is not a plain file there
// leaves the write unserialised, as it would be without the lock; a lock still held by
// another run at the end of the wait ends the run as locked.
void TakeLock(const String& fileName) {
  const std::string name = fileName.str() + ".lck";
  int error = 0;
  const int handle = platform::TakeFileLock(name, kLockWaitMs, &error);
  if (handle < 0 && error == EWOULDBLOCK) Locked(fileName);
  held_lock.handle = handle;
  held_lock.name = name;
}

// A folder, a device or a pipe under the parameter file's name: never read (a pipe would
// hang the run) and never replaced.
[[noreturn]] void NotAFile(const String& fileName) {
  ReleaseHeldLock();
  FatalErrorNotStored(String("INI File is not a file: ") + fileName);
}

// The name's kind; a name that is there but not a file ends the run.
bool ExistingFile(const String& fileName) {
  switch (platform::GetPathKind(fileName.str())) {
    case platform::PathKind::kMissing: return false;
    case platform::PathKind::kFile: return true;
    default: NotAFile(fileName);
  }
}

// A file written in full, or nothing: the partly written file is removed and the failure
// reported. False when the file is not complete.
bool Finish(BufferedFile* out, const String& name) {
  if (CloseBufferedFile(out)) return true;
  std::string reason = platform::LastErrorText();
  platform::RemoveFile(name.str());
  CannotWrite(name, reason);
  return false;
}

// This run's own temporary beside the file: "<name>.<process ID>.000", so that runs sharing
// the file never write, remove or rename each other's.
String TemporaryName(const String& fileName) {
  return fileName + String(".") + String(std::to_string(platform::ProcessId())) +
         String(".000");
}

// The temporary, created new: a file or link left under its name (by an earlier process
// with this ID) is removed (the name, never what a link points to) and the creation tried
// once more. nullptr with the reason in *error when it cannot be had.
BufferedFile* CreateTemporary(const String& tempName, int* error) {
  BufferedFile* out = CreateNewBufferedFile(tempName.c_str(), error, true);
  if (out == nullptr && *error == EEXIST && platform::RemoveFile(tempName.str())) {
    out = CreateNewBufferedFile(tempName.c_str(), error, true);
  }
  return out;
}

// A value as one line: the line end of a message ("Unable to update unit\r\n") is dropped,
// and a CR or LF inside it (text taken from outside the program) becomes a blank, so that a
// value never adds a line of its own to the file.
std::string StoredValue(const String& value) {
  std::string text = value.str();
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// The file's lines with the key's lines replaced by entry (or entry added), each ended
// with CR LF. False when the file could not be read to its end.
bool RewrittenContent(const String& fileName, const String& key, const std::string& entry,
                      std::string* content) {
  BufferedFile* in = OpenOrDie(fileName);
  LineReader lines(in);
  std::string line;
  const std::string wanted = key.str();
  bool matched = false;
  while (lines.Next(line)) {
    if (KeyOf(line) == wanted) {
      *content += entry;
      matched = true;
    } else {
      *content += line;
      *content += "\r\n";
    }
  }
  if (!matched) *content += entry;
  return CloseBufferedFile(in);
}

// Writes the new content over the file itself (its owner, group and mode stay). False
// with the failure reported, or with *untouched set when the file was left as it was and
// another way may be tried.
bool RewriteInPlace(const String& fileName, const std::string& content, bool* untouched,
                    int* error) {
  bool touched = false;
  if (platform::OverwriteFile(fileName.str(), content, error, &touched)) return true;
  *untouched = !touched;
  if (touched) CannotWrite(fileName, platform::LastErrorText());
  return false;
}

// Writes an existing file under the lock.
bool ReplaceExisting(const String& fileName, const String& key, const std::string& entry) {
  std::string content;
  if (!RewrittenContent(fileName, key, entry, &content)) {
    StampedLine("Cannot read file: ", fileName);  // a copy of part of the file must not replace it
    return false;
  }
  const String tempName = TemporaryName(fileName);
  int tempError = 0;
  BufferedFile* out = CreateTemporary(tempName, &tempError);
  bool untouched = true;
  int error = 0;
  if (out == nullptr) {
    // No temporary beside it (a read-only folder, a folder under the name): the file itself
    // is rewritten when it may be.
    if (RewriteInPlace(fileName, content, &untouched, &error)) return true;
    if (!untouched) return false;
    FileFailed("Cannot create file: ", tempName, tempError);
  }
  // The replacement gets the original's owner, group and mode, set on the new file itself,
  // never through a name. Where the system does not let this user give the file away, the
  // file is rewritten in place instead, so that its owner keeps access to it.
  const int descriptor = BufferedFileDescriptor(out);
  const bool ownerKept = platform::CopyFileOwner(fileName.str(), descriptor);
  platform::CopyFileMode(fileName.str(), descriptor);
  if (!ownerKept) {
    const bool done = RewriteInPlace(fileName, content, &untouched, &error);
    if (done || !untouched) {
      CloseBufferedFile(out);
      platform::RemoveFile(tempName.str());
      return done;
    }
    // Not writable in place (a link under the name, no write access): replaced as before.
  }
  PutText(out, content);
  if (!Finish(out, tempName)) return false;
  // Replace the caller's file in one step, so a crash never leaves it missing. A link under
  // the name is replaced, its target left as it is.
  if (!platform::RenameReplacing(tempName.str(), fileName.str())) {
    platform::RemoveFile(tempName.str());
    Locked(fileName);
  }
  return true;
}

}  // namespace

String ReadParameter(const String& fileName, const String& key) {
  if (fileName.empty() || !ExistingFile(fileName)) return String();
  BufferedFile* file = OpenOrDie(fileName);
  LineReader lines(file);
  std::string line;
  std::string wanted = key.str();
  String result;
  while (lines.Next(line)) {
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    if (KeyOf(line) == wanted) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) result = String(std::string_view(line).substr(eq + 1));
      break;
    }
  }
  CloseBufferedFile(file);
  return result;
}

void ReportUnrecognisedKey(const String& fileName, const String& key) {
  if (fileName.empty() || !ExistingFile(fileName)) return;
  BufferedFile* file = OpenOrDie(fileName);
  LineReader lines(file);
  std::string line;
  const std::string wanted = key.str();
  std::string nearly;
  bool found = false;
  while (!found && lines.Next(line)) {
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    const std::string written = KeyOf(line);
    found = written == wanted;
    std::string bare = written;
    if (bare.rfind("\xEF\xBB\xBF", 0) == 0) bare.erase(0, 3);
    const size_t first = bare.find_first_not_of(" \t");
    const size_t last = bare.find_last_not_of(" \t");
    if (first != std::string::npos) bare = bare.substr(first, last - first + 1);
    if (nearly.empty() && bare == wanted) nearly = written;
  }
  CloseBufferedFile(file);
  if (found) return;
  TextSink debug = DebugSink();
  WriteText(debug, "The parameter file ");
  WriteString(debug, fileName);
  WriteText(debug, " has no ");
  WriteString(debug, key);
  WriteText(debug, " key the program recognises");
  if (!nearly.empty()) {
    WriteText(debug, " (the key \"");
    WriteText(debug, nearly.c_str());
    WriteText(debug, "\" is another: blanks and a byte-order mark are part of a key)");
  }
  WriteText(debug, "\r\n");
}

int64_t ReadIntParameter(const String& fileName, const String& key) {
  return ReadDecimal(ReadParameter(fileName, key).c_str());
}

bool ReadBoolParameter(const String& fileName, const String& key) {
  String value = ReadParameter(fileName, key);
  return value == String::Constant("1") || value.Upper() == String::Constant("TRUE");
}

bool WriteParameter(const String& fileName, const String& key, const String& value) {
  MakeFolder(DirectoryPart(fileName));
  const std::string entry = key.str() + "=" + StoredValue(value) + "\r\n";
  TakeLock(fileName);
  bool written;
  if (ExistingFile(fileName)) {
    written = ReplaceExisting(fileName, key, entry);
  } else {
    int error = 0;
    BufferedFile* out = CreateNewBufferedFile(fileName.c_str(), &error, true);
    if (out == nullptr) FileFailed("Cannot create file: ", fileName, error);
    PutText(out, entry);
    written = Finish(out, fileName);
  }
  ReleaseHeldLock();
  return written;
}

}  // namespace firmcaster
