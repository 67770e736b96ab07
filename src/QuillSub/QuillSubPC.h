// Run-time library services: guarded heap blocks, 32 KB buffered files, the reports that
// stop the program when the run-time library finds an inconsistency, and the file and
// path operations the program uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QuillSub/DynamicStrings.h"
#include "platform/Platform.h"

namespace firmcaster {

// --- Guarded blocks: n user bytes inside n + 16, with magic, size and guards.
constexpr uint32_t kStringBlockMagic = 0x1F2F3F4Fu;
constexpr uint32_t kHeapBlockMagic = 0xF1F2F3F4u;

// String-heap blocks (magic 0x1F2F3F4F). nullptr when the system has no memory.
void* GuardedAllocate(const char* module, int line, size_t n);
void GuardedFree(const char* module, int line, void* user);
// A string block larger than the threshold (100,000,000 bytes unless set) prints a warning,
// at most ten times in a run; SetLargeBlockWarning returns the previous threshold and starts
// the count of warnings again.
size_t SetLargeBlockWarning(size_t bytes);
// Other blocks (file records; magic 0xF1F2F3F4).
void* GuardedAllocateRecord(const char* module, int line, size_t n);
void GuardedFreeRecord(const char* module, int line, void* user);
uint32_t LiveGuardedStringBlocks();

// --- How a fatal report ends the run. By default the process ends with the exit code (the
// exit-time functions, and with them the stop handler, still run). Tests install a handler
// that throws, so a fatal path runs to its end inside the test's own process. When a
// handler returns, the process ends anyway.
using FatalHandlerFn = void (*)(int exitCode);
// nullptr restores the default.
void SetFatalHandler(FatalHandlerFn handler);
[[noreturn]] void EndFatally(int exitCode);

// --- Reports. Each writes to the stamped console, reads one key and ends the run with
// exit code 1 through EndFatally.
[[noreturn]] void RunTimeAssert(const char* source, int line);
[[noreturn]] void FatalRunTimeReport(const char* source, int line, const char* message);
// "Fatal error: " + the system's text for the current error number on standard error,
// exit code 1 through EndFatally (no key is read).
[[noreturn]] void FileErrorReport(int error);

// --- Buffered files (32768-byte buffer).
constexpr size_t kFileBufferSize = 32768;
struct BufferedFile;

// Create (truncate) for writing, binary, owner read/write. On failure: "\r\n" +
// "Cannot create file: " + name + "\r\n" on the stamped console, nullptr returned and the
// system error number in *error.
BufferedFile* CreateBufferedFile(const char* name, int* error = nullptr);
// Creates a new file for writing exclusively, never through a symbolic link
// (platform::CreateNewFile); fails when the name exists. Reports as CreateBufferedFile does
// unless quiet.
BufferedFile* CreateNewBufferedFile(const char* name, int* error = nullptr, bool quiet = false);
// The open descriptor of a buffered file (for the platform's file calls).
int BufferedFileDescriptor(const BufferedFile* file);
// Open for reading; the first 32 KB are read at once. Failure text "Cannot open file: "
// (none when quiet).
BufferedFile* OpenBufferedFile(const char* name, int* error = nullptr, bool quiet = false);
void FilePutChar(BufferedFile* file, char c);
// The next character; at the end the end flag is set and 0 is returned.
char FileGetChar(BufferedFile* file);
bool FileAtEnd(BufferedFile* file);
// Whether every read and write of the file so far went through whole (a full disk, a short
// write or an I/O error clears it; later writes are then dropped, a read failure reads as
// the end of the file).
bool FileOk(const BufferedFile* file);
// Writes what is buffered (writing), closes, frees the record (checked). False when any
// read or write of the file failed or came out short, or the close of a written file failed.
bool CloseBufferedFile(BufferedFile* file);
// How many times the buffer has been written out (tests).
int FileBufferWrites(const BufferedFile* file);

// --- Paths and folders (set the last system error text on failure).
// Absolute, normalised path of a file name ("." dropped, ".." removes the component
// before it).
String AbsolutePath(const String& name);
// Everything before the last '/', '\' or ':'; empty when there is none.
String DirectoryPart(const String& path);
// The folder unchanged when it ends with '/', ':' or '\', else with a separator appended.
String WithTrailingSeparator(const String& folder);
bool MakeFolder(const String& path);
// Remove; on failure make the file writable and try once more.
bool DeleteFileChecked(const String& path);
// False with the error text "Invalid Filename" for an empty name.
bool FileExistsChecked(const String& path);
// The entries that match a wildcard path such as "LogFiles\*.log" (a name without a folder
// looks in the current directory). No match is a valid, empty listing; false when the folder
// cannot be listed.
bool ListMatchingFiles(const String& wildcard, std::vector<platform::DirEntry>* entries);

}  // namespace firmcaster
