#include "shell/ParameterFile.h"

#include <cerrno>
#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"
#include "shell/FatalExit.h"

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

// A run-ending failure of the parameter file: what failed, the file and the system's reason.
[[noreturn]] void FileFailed(const char* what, const String& name, int error) {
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

[[noreturn]] void Locked(const String& fileName) {
  FatalErrorNotStored(String("INI File is locked: ") + fileName);
}

// A folder, a device or a pipe under the parameter file's name: never read (a pipe would
// hang the run) and never replaced.
[[noreturn]] void NotAFile(const String& fileName) {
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
  StampedLine("Cannot write file: ", name);
  TextSink stamped = StampedConsoleSink();
  WriteText(stamped, ": ");
  WriteText(stamped, reason.c_str());
  return false;
}

// The temporary ".000" file, created new: a file or link left under its name is removed
// (the name, never what a link points to) and the creation tried once more.
BufferedFile* CreateTemporary(const String& tempName) {
  int error = 0;
  BufferedFile* out = CreateNewBufferedFile(tempName.c_str(), &error, true);
  if (out == nullptr && error == EEXIST && platform::RemoveFile(tempName.str())) {
    out = CreateNewBufferedFile(tempName.c_str(), &error, true);
  }
  if (out == nullptr) FileFailed("Cannot create file: ", tempName, error);
  return out;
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

int64_t ReadIntParameter(const String& fileName, const String& key) {
  return ReadDecimal(ReadParameter(fileName, key).c_str());
}

bool ReadBoolParameter(const String& fileName, const String& key) {
  String value = ReadParameter(fileName, key);
  return value == String::Constant("1") || value.Upper() == String::Constant("TRUE");
}

bool WriteParameter(const String& fileName, const String& key, const String& value) {
  MakeFolder(DirectoryPart(fileName));
  // A message that carries its own line end ("Unable to update unit\r\n") would leave an
  // empty line in the file: the value is stored without it.
  std::string text = value.str();
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  std::string entry = key.str() + "=" + text + "\r\n";
  if (!ExistingFile(fileName)) {
    int error = 0;
    BufferedFile* out = CreateNewBufferedFile(fileName.c_str(), &error, true);
    if (out == nullptr) FileFailed("Cannot create file: ", fileName, error);
    PutText(out, entry);
    return Finish(out, fileName);
  }
  BufferedFile* in = OpenOrDie(fileName);
  String tempName = fileName + String::Constant(".000");
  BufferedFile* out = CreateTemporary(tempName);
  LineReader lines(in);
  std::string line;
  std::string wanted = key.str();
  bool matched = false;
  while (lines.Next(line)) {
    if (KeyOf(line) == wanted) {
      PutText(out, entry);
      matched = true;
    } else {
      PutText(out, line);
      PutText(out, "\r\n");
    }
  }
  if (!matched) PutText(out, entry);
  // The replacement keeps the original's mode (a station's group keeps its access); the
  // mode is set on the new file itself, never through a name.
  platform::CopyFileMode(fileName.str(), BufferedFileDescriptor(out));
  const bool readAll = CloseBufferedFile(in);
  if (!Finish(out, tempName)) return false;
  if (!readAll) {  // a copy of part of the file must not replace it
    platform::RemoveFile(tempName.str());
    StampedLine("Cannot read file: ", fileName);
    return false;
  }
  // Replace the caller's file in one step, so a crash never leaves it missing. A link under
  // the name is replaced, its target left as it is.
  if (!platform::RenameReplacing(tempName.str(), fileName.str())) {
    platform::RemoveFile(tempName.str());
    Locked(fileName);
  }
  return true;
}
