/*
 * Hands out heap blocks wrapped in guard words, moves file data through a 32 KB buffer, and
 * resolves path names. The two kinds of block share Allocate and Free and differ in their magic; a
 * damaged block ends in FatalRunTimeReport, which leaves through WaitAndExit and EndFatally. File
 * records are guarded blocks themselves, made by NewFileRecord and given back in
 * CloseBufferedFile. Write errors are only remembered in the record, so the caller has to look at
 * FileOk or at the result of the close. The string block count, the warning limits and the fatal
 * handler are shared by the whole process.
 */
#include "QuillSub/QuillSubPC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"

namespace firmcaster {

namespace {

constexpr const char* kModule = "QuillSubPC";

// A guarded block: magic, total size, under-run guard, the user bytes, the over-run guard
// byte and three zero bytes. The block starts 4 bytes into the system allocation so that
// the user bytes (12 bytes further on) keep the system's 16-byte alignment.
constexpr size_t kHeader = 12;
constexpr size_t kOverhead = 16;
constexpr size_t kFrontPad = 4;
constexpr uint32_t kUnderGuard = 0xFFFFFFFFu;
constexpr unsigned char kOverGuard = 0xFF;

constexpr uint32_t kManyBlocksWarning = 10000000;
// One budget for both kinds of warning: ten messages about block size also use up those about the
// number of blocks.
constexpr int kMaxSizeWarnings = 10;

size_t g_large_block_warning = 100000000;
FatalHandlerFn g_fatal_handler = nullptr;

uint32_t g_live_string_blocks = 0;
int g_size_warnings = 0;

uint32_t LoadWord(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreWord(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

void SizeWarning(const char* text) {
  if (g_size_warnings >= kMaxSizeWarnings) return;
  ++g_size_warnings;
  platform::GetConsole().Write(text, std::strlen(text));
}

// The stored total is n + 16 and leaves out the front pad. For n = 5 it is 21 and the over-run
// guard sits at block[17]; calloc supplies the zeroed user bytes and the three zero bytes after
// the guard. A request of zero bytes still gets a block with both guards.
void* Allocate(uint32_t magic, size_t n) {
  // The first test keeps n + 20 from wrapping around, the second makes the total fit the 32-bit
  // size word. With a 64-bit size_t the largest n is 4294967279.
  if (n > SIZE_MAX - kOverhead - kFrontPad || n + kOverhead > UINT32_MAX) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::calloc(1, n + kOverhead + kFrontPad));
  if (raw == nullptr) return nullptr;
  unsigned char* block = raw + kFrontPad;
  StoreWord(block, magic);
  StoreWord(block + 4, static_cast<uint32_t>(n + kOverhead));
  StoreWord(block + 8, kUnderGuard);
  block[kHeader + n] = kOverGuard;
  return block + kHeader;
}

struct FreeTexts {
  const char* pointer;
  const char* under;
  const char* over;
};
constexpr FreeTexts kStringTexts = {"INVALID STRING HEAP POINTER",
                                    "STRING HEAP WRITE OUT OF BOUNDS (UNDER)",
                                    "STRING HEAP WRITE OUT OF BOUNDS (OVER)"};
constexpr FreeTexts kRecordTexts = {"INVALID HEAP POINTER", "HEAP WRITE OUT OF BOUNDS (UNDER)",
                                    "HEAP WRITE OUT OF BOUNDS (OVER)"};

// The checks go from the front of the block to its end, and a failing one does not return, so the
// later ones can rely on the earlier. With a handler that throws, the exception leaves before the
// fill, and the block is still allocated and unchanged.
void Free(const char* module, int line, void* user, uint32_t magic, const FreeTexts& texts) {
  if (user == nullptr) FatalRunTimeReport(module, line, texts.pointer);
  unsigned char* block = static_cast<unsigned char*>(user) - kHeader;
  if (LoadWord(block) != magic) FatalRunTimeReport(module, line, texts.pointer);
  uint32_t total = LoadWord(block + 4);
  // The guard is looked up at total - 4, which equals 12 + n. A size word under 16 would put that
  // index inside the header or, below 4, wrap it around to a huge offset.
  if (total < kOverhead) FatalRunTimeReport(module, line, texts.pointer);
  if (LoadWord(block + 8) != kUnderGuard) FatalRunTimeReport(module, line, texts.under);
  if (block[total - 4] != kOverGuard) FatalRunTimeReport(module, line, texts.over);
  // Fill the freed block so that a later use of it shows up as 0xFF bytes.
  unsigned char* raw = block - kFrontPad;
  std::memset(raw, 0xFF, total + kFrontPad);
  std::free(raw);
}

}  // namespace

void* GuardedAllocate(const char* module, int line, size_t n) {
  void* user = Allocate(kStringBlockMagic, n);
  if (user == nullptr) return nullptr;
  ++g_live_string_blocks;
  char text[256];
  if (g_live_string_blocks > kManyBlocksWarning) {
    std::snprintf(text, sizeof text, "LARGE NUMBER OF STRING ALLOCATIONS %s(%d)\n", module, line);
    SizeWarning(text);
  }
  if (n > g_large_block_warning) {
    std::snprintf(text, sizeof text, "LARGE STRING ALLOCATION %llu %s(%d)\n",
                  static_cast<unsigned long long>(n), module, line);
    SizeWarning(text);
  }
  return user;
}

void GuardedFree(const char* module, int line, void* user) {
  Free(module, line, user, kStringBlockMagic, kStringTexts);
  // Reached only when Free returns, so a rejected block stays in the count.
  --g_live_string_blocks;
}

void* GuardedAllocateRecord(const char* /*module*/, int /*line*/, size_t n) {
  return Allocate(kHeapBlockMagic, n);
}

void GuardedFreeRecord(const char* module, int line, void* user) {
  Free(module, line, user, kHeapBlockMagic, kRecordTexts);
}

uint32_t LiveGuardedStringBlocks() { return g_live_string_blocks; }

size_t SetLargeBlockWarning(size_t bytes) {
  size_t previous = g_large_block_warning;
  g_large_block_warning = bytes;
  g_size_warnings = 0;
  return previous;
}

// --- Reports -----------------------------------------------------------------------------

void SetFatalHandler(FatalHandlerFn handler) { g_fatal_handler = handler; }

void EndFatally(int exitCode) {
  if (g_fatal_handler != nullptr) g_fatal_handler(exitCode);
  platform::Exit(exitCode);
}

namespace {

[[noreturn]] void WaitAndExit() {
  ReadConsoleKey();
  EndFatally(1);
}

}  // namespace

void RunTimeAssert(const char* source, int line) {
  TextSink sink = StampedConsoleSink();
  WriteText(sink, "\r\nAssert Failed:");
  WriteText(sink, source);
  WriteText(sink, ":");
  WriteInt(sink, line);
  WriteText(sink, "\r\n");
  WaitAndExit();
}

void FatalRunTimeReport(const char* source, int line, const char* message) {
  TextSink sink = StampedConsoleSink();
  WriteText(sink, "\r\n");
  WriteText(sink, message);
  WriteText(sink, ":");
  WriteText(sink, source);
  WriteText(sink, ":");
  WriteInt(sink, line);
  WriteText(sink, "\r\n");
  WaitAndExit();
}

void FileErrorReport(int error) {
  std::string text = "Fatal error: " + platform::SystemErrorText(error) + "\r\n";
  platform::GetConsole().WriteError(text.data(), text.size());
  EndFatally(1);
}

// --- Buffered files ----------------------------------------------------------------------

struct BufferedFile {
  int descriptor = -1;
  char name[1024] = {};
  char buffer[kFileBufferSize];
  size_t position = 0;
  size_t valid = 0;
  bool at_end = false;
  // Tells the close whether position counts unsaved bytes. In a file being read it is a read index
  // and must not lead to a write.
  bool writing = false;
  bool write_failed = false;
  bool read_failed = false;
  int buffer_writes = 0;
};

namespace {

BufferedFile* NewFileRecord(const char* name) {
  void* memory = GuardedAllocateRecord(kModule, __LINE__, sizeof(BufferedFile));
  if (memory == nullptr) FatalRunTimeReport(kModule, __LINE__, "OUT OF HEAP SPACE");
  auto* file = new (memory) BufferedFile;
  // The name field starts zeroed and its last byte is held back, so a longer name is cut to 1023
  // characters and still ends in a zero. The open itself uses the caller's full name.
  std::strncpy(file->name, name, sizeof file->name - 1);
  return file;
}

void FreeFileRecord(BufferedFile* file) {
  // The destructor has to run first, because the release overwrites the block with 0xFF.
  file->~BufferedFile();
  GuardedFreeRecord(kModule, __LINE__, file);
}

void ReportOpenFailure(const char* what, const char* name) {
  TextSink sink = StampedConsoleSink();
  WriteText(sink, "\r\n");
  WriteText(sink, what);
  WriteText(sink, name);
  WriteText(sink, "\r\n");
}

// The record is made before the open and released again on failure; name points to the caller's
// text, not into the record, so it can still be reported. A null failureText silences the console
// message but not the error number.
BufferedFile* OpenFile(const char* name, platform::OpenMode mode, int* error,
                       const char* failureText) {
  if (name == nullptr) name = "";
  BufferedFile* file = NewFileRecord(name);
  int code = 0;
  file->descriptor = platform::FileOpen(name, mode, &code);
  if (file->descriptor < 0) {
    FreeFileRecord(file);
    if (*name == 0) platform::SetLastErrorText("Invalid Filename");
    if (failureText != nullptr) ReportOpenFailure(failureText, name);
    // Falls back to -1 when the platform gives no number, so that a failure is never reported as
    // 0, the value for success.
    if (error != nullptr) *error = code != 0 ? code : -1;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return file;
}

// Replaces the buffer but leaves position alone, so position must be 0 when this is called. An
// error counts as the end of the file, and read_failed keeps the two apart.
void Fill(BufferedFile* file) {
  long n = platform::FileRead(file->descriptor, file->buffer, kFileBufferSize);
  if (n < 0) file->read_failed = true;
  if (n <= 0) {
    file->valid = 0;
    file->at_end = true;
  } else {
    file->valid = static_cast<size_t>(n);
  }
}

void WriteOut(BufferedFile* file, size_t count) {
  ++file->buffer_writes;
  if (file->write_failed) return;  // the file is already incomplete: keep it short, not holed
  size_t done = 0;
  // The platform may take fewer bytes than offered. If it takes 20000 of 32768, the next call
  // offers the 12768 bytes from buffer + 20000.
  while (done < count) {
    long n = platform::FileWrite(file->descriptor, file->buffer + done, count - done);
    if (n <= 0) {  // a full disk or an I/O error: the caller learns it at the close
      file->write_failed = true;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

BufferedFile* CreateBufferedFile(const char* name, int* error) {
  BufferedFile* file = OpenFile(name, platform::OpenMode::kCreate, error, "Cannot create file: ");
  if (file != nullptr) file->writing = true;
  return file;
}

BufferedFile* CreateNewBufferedFile(const char* name, int* error, bool quiet) {
  if (name == nullptr) name = "";
  BufferedFile* file = NewFileRecord(name);
  int code = 0;
  file->descriptor = platform::CreateNewFile(name, &code);
  if (file->descriptor < 0) {
    FreeFileRecord(file);
    if (!quiet) ReportOpenFailure("Cannot create file: ", name);
    if (error != nullptr) *error = code != 0 ? code : -1;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  file->writing = true;
  return file;
}

BufferedFile* OpenBufferedFile(const char* name, int* error, bool quiet) {
  BufferedFile* file =
      OpenFile(name, platform::OpenMode::kRead, error, quiet ? nullptr : "Cannot open file: ");
  if (file != nullptr) Fill(file);
  return file;
}

void FilePutChar(BufferedFile* file, char c) {
  file->buffer[file->position++] = c;
  if (file->position == kFileBufferSize) {
    WriteOut(file, kFileBufferSize);
    file->position = 0;
  }
}

// Refills as soon as the last buffered character is taken, so FileAtEnd already tells whether
// another one follows. In a file of three characters the third call returns the character and also
// sets the flag.
char FileGetChar(BufferedFile* file) {
  if (file->position >= file->valid) {
    file->at_end = true;
    return 0;
  }
  // Taken out before the refill, which overwrites the buffer.
  char c = file->buffer[file->position++];
  if (file->position == file->valid) {
    file->position = 0;
    file->valid = 0;
    if (!file->at_end) Fill(file);
  }
  return c;
}

bool FileAtEnd(BufferedFile* file) { return file->at_end; }

bool FileOk(const BufferedFile* file) { return !file->write_failed && !file->read_failed; }

int BufferedFileDescriptor(const BufferedFile* file) { return file->descriptor; }

bool CloseBufferedFile(BufferedFile* file) {
  if (file == nullptr) return true;
  if (file->writing && file->position > 0) WriteOut(file, file->position);
  bool closed = platform::FileClose(file->descriptor);
  // Flush, close, judge and free must stay in this order: the flush needs the open descriptor, and
  // FileOk reads the record. A failing close counts against a written file only.
  bool ok = FileOk(file) && (!file->writing || closed);
  FreeFileRecord(file);
  return ok;
}

int FileBufferWrites(const BufferedFile* file) { return file->buffer_writes; }

// --- Paths and folders -------------------------------------------------------------------

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "C:" style prefix: a ':' before the first separator.
size_t DrivePrefixLength(const std::string& name) {
  // "C:\x" gives 2, while "a/b:c" gives 0 because a separator comes before the colon.
  for (size_t i = 0; i < name.size(); ++i) {
    if (IsSeparator(name[i])) return 0;
    if (name[i] == ':') return i + 1;
  }
  return 0;
}

// Splits the path into a prefix and a stack of components and joins them with '/'.
// "C:\data\..\logs\run.log" has the prefix "C:/"; "data" is pushed and popped again, which leaves
// "C:/logs/run.log". Only the text is worked on, so symbolic links are not resolved.
std::string Normalise(const std::string& path) {
  std::string prefix;
  size_t i = DrivePrefixLength(path);
  prefix = path.substr(0, i);
  bool rooted = false;
  if (i < path.size() && IsSeparator(path[i])) {
    rooted = true;
    prefix += '/';
    ++i;
    // Keep the double separator of a network name.
    if (i == 1 && i < path.size() && IsSeparator(path[i])) {
      prefix += '/';
      ++i;
    }
  }
  std::vector<std::string> parts;
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string part = path.substr(i, end - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." with nothing to remove is dropped under a root, so "/../a" becomes "/a", but kept
      // in a path without one, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string result = prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) result += '/';
    result += parts[k];
  }
  if (!parts.empty() && !path.empty() && IsSeparator(path.back())) result += '/';
  return result;
}

}  // namespace

String AbsolutePath(const String& name) {
  std::string text = name.str();
  std::string full;
  if (text.empty()) {
    // The added separator survives normalising, so an empty name gives the current directory with
    // a '/' at its end.
    full = platform::CurrentDirectory() + "\\";
  } else if (IsSeparator(text[0]) || DrivePrefixLength(text) > 0) {
    full = text;
  } else {
    full = platform::CurrentDirectory() + "\\" + text;
  }
  return String(std::string_view(Normalise(full)));
}

String DirectoryPart(const String& path) {
  std::string_view text = path.view();
  size_t last = text.find_last_of("/\\:");
  if (last == std::string_view::npos) return String();
  // The separator is cut off as well: "C:b" gives "C", and "/x" gives an empty string just as a
  // plain name does.
  return path.Sub(0, static_cast<int>(last));
}

String WithTrailingSeparator(const String& folder) {
  int n = folder.length();
  if (n > 0) {
    char last = folder[n - 1];
    // A separator after "C:" would turn the drive's current folder into its root, so ':' counts as
    // an ending too.
    if (last == '/' || last == ':' || last == '\\') return folder;
  }
  String result = folder;
  result += '\\';
  return result;
}

bool MakeFolder(const String& path) { return platform::MakeFolder(path.str()); }

bool DeleteFileChecked(const String& path) {
  std::string name = path.str();
  if (platform::RemoveFile(name)) return true;
  // The outcome of this call is not looked at; the second removal gives the answer.
  platform::MakeWritable(name);
  return platform::RemoveFile(name);
}

bool FileExistsChecked(const String& path) {
  if (path.empty()) {
    platform::SetLastErrorText("Invalid Filename");
    return false;
  }
  return platform::FileExists(path.str());
}

bool ListMatchingFiles(const String& wildcard, std::vector<platform::DirEntry>* entries) {
  entries->clear();
  std::string text = wildcard.str();
  size_t last = text.find_last_of("/\\");
  std::string folder = last == std::string::npos ? std::string(".") : text.substr(0, last + 1);
  std::string pattern = last == std::string::npos ? text : text.substr(last + 1);
  return platform::ListFolder(folder, pattern, entries);
}

}  // namespace firmcaster
