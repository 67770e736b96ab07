#include "shell/ParameterFile.h"

#include <string>

#include "QuillSub/QuillSub.h"
#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"

namespace {

// Lines longer than this are kept whole when the file is rewritten; reading compares the
// key within the first kMaxLine characters only.
constexpr size_t kMaxLine = 32000;

// Reads one line (up to CR; LF ignored wherever it occurs). False at the end of the file.
// The end flag is set as soon as the last character has been taken, so it is tested before
// each read.
bool ReadLine(BufferedFile* file, std::string& line) {
  line.clear();
  bool any = false;
  while (!FileAtEnd(file)) {
    char c = FileGetChar(file);
    if (c == '\n') continue;
    if (c == '\r') return true;
    line.push_back(c);
    any = true;
  }
  return any;
}

std::string KeyOf(const std::string& line) {
  size_t eq = line.find('=');
  return eq == std::string::npos ? line : line.substr(0, eq);
}

BufferedFile* OpenOrDie(const String& fileName) {
  int error = 0;
  BufferedFile* file = OpenBufferedFile(fileName.c_str(), &error);
  if (file == nullptr) FileErrorReport(error);
  return file;
}

void PutText(BufferedFile* file, const std::string& text) {
  for (char c : text) FilePutChar(file, c);
}

[[noreturn]] void Locked(const String& fileName) {
  TextSink stamped = StampedConsoleSink();
  WriteText(stamped, "\r\nINI File is locked: ");
  WriteString(stamped, fileName);
  platform::Exit(1);
}

}  // namespace

String ReadParameter(const String& fileName, const String& key) {
  if (fileName.empty() || !platform::FileExists(fileName.str())) return String();
  BufferedFile* file = OpenOrDie(fileName);
  std::string line;
  std::string wanted = key.str();
  String result;
  while (ReadLine(file, line)) {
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

void WriteParameter(const String& fileName, const String& key, const String& value) {
  MakeFolder(DirectoryPart(fileName));
  std::string entry = key.str() + "=" + value.str() + "\r\n";
  if (!platform::FileExists(fileName.str())) {
    int error = 0;
    BufferedFile* out = CreateBufferedFile(fileName.c_str(), &error);
    if (out == nullptr) FileErrorReport(error);
    PutText(out, entry);
    CloseBufferedFile(out);
    return;
  }
  BufferedFile* in = OpenOrDie(fileName);
  String tempName = fileName + String::Constant(".000");
  int error = 0;
  BufferedFile* out = CreateBufferedFile(tempName.c_str(), &error);
  if (out == nullptr) {
    CloseBufferedFile(in);
    FileErrorReport(error);
  }
  std::string line;
  std::string wanted = key.str();
  bool matched = false;
  while (ReadLine(in, line)) {
    if (KeyOf(line) == wanted) {
      PutText(out, entry);
      matched = true;
    } else {
      PutText(out, line);
      PutText(out, "\r\n");
    }
  }
  if (!matched) PutText(out, entry);
  CloseBufferedFile(in);
  CloseBufferedFile(out);
  // Replace the caller's file in one step, so a crash never leaves it missing. A read-only
  // file is made writable first, as a delete would.
  platform::MakeWritable(fileName.str());
  if (!platform::RenameReplacing(tempName.str(), fileName.str())) Locked(fileName);
}
