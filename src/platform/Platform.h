// The operating-system seam. Everything the program needs from Windows or POSIX goes
// through this header; no OS type appears here. Two backends implement it:
// platform/posix (Linux, what the tests run on) and platform/win32 (the Windows program).
//
// Time and the console are replaceable objects so that tests run long waits in virtual
// time and feed keys from a script; the rest are plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace firmcaster {

namespace platform {

// ---------------------------------------------------------------------------------------
// Time

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since some fixed point; wraps at 2^32 like GetTickCount.
  virtual uint32_t TickCount() = 0;
  // Sleeps (or advances virtual time). The system clock ends the process here when a
  // signal has been recorded (see CheckInterrupt).
  virtual void Sleep(uint32_t ms) = 0;
  // High-resolution counter and its frequency in counts per second.
  virtual uint64_t PerformanceCounter() = 0;
  virtual uint64_t PerformanceFrequency() = 0;
};

// The process clock; the system clock unless a test installed another one.
Clock& GetClock();
// The backend's own clock.
Clock& SystemClock();
// Installs a clock (tests); nullptr restores the system clock. Not owned.
void SetClock(Clock* clock);

inline uint32_t TickCount() { return GetClock().TickCount(); }
inline void Sleep(uint32_t ms) { GetClock().Sleep(ms); }

struct LocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1-12
  int day = 0;     // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};
LocalTime GetLocalTime();

// The wall clock now: milliseconds since 1970-01-01 00:00 UTC and the local time's offset
// from UTC in minutes (east positive), for time stamps with an offset.
struct WallTime {
  int64_t unixMs = 0;
  int offsetMinutes = 0;
};
WallTime GetWallTime();

// A clock for tests: time moves only when the program sleeps or the test advances it.
class VirtualClock : public Clock {
 public:
  uint32_t TickCount() override { return static_cast<uint32_t>(now_us_ / 1000); }
  void Sleep(uint32_t ms) override { now_us_ += uint64_t{ms} * 1000; }
  uint64_t PerformanceCounter() override { return now_us_; }
  uint64_t PerformanceFrequency() override { return 1000000; }
  void Advance(uint32_t ms) { now_us_ += uint64_t{ms} * 1000; }
  void AdvanceMicroseconds(uint64_t us) { now_us_ += us; }

 private:
  uint64_t now_us_ = 0;
};

// ---------------------------------------------------------------------------------------
// Console

class Console {
 public:
  virtual ~Console() = default;
  // Standard output, unbuffered: the bytes are out when this returns. A system console
  // that can no longer be written (a closed pipe, a full disk) drops the rest of the output
  // and records an interruption, so the run ends cleanly at its next wait; a write blocked
  // by a full pipe gives way to a stop.
  virtual void Write(const char* data, size_t size) = 0;
  // Standard error, unbuffered.
  virtual void WriteError(const char* data, size_t size) = 0;
  // Reads one key, echoing printable keys, without waiting for Enter on a terminal. Enter
  // reads as '\r'.
  // With standard input not a terminal: the next byte of standard input, CR and LF both
  // read as '\r', end of input reads as '\r'.
  virtual int ReadKey() = 0;
  // Polls the keyboard: returns a key (consumed) or -1 when none is waiting. The key shows
  // as typed: a terminal has shown it already, a Windows console has it echoed here.
  // Never consumes a standard input that is not a terminal: reports -1 there.
  virtual int PollKey() = 0;
};

Console& GetConsole();
// The backend's own console (the process's standard streams).
Console& SystemConsole();
// Installs a console (tests); nullptr restores the system console. Not owned.
void SetConsole(Console* console);

// A console for tests: output is collected, keys come from a script (then '\r' forever).
class ScriptedConsole : public Console {
 public:
  explicit ScriptedConsole(std::string keys = "") : keys_(std::move(keys)) {}
  void Write(const char* data, size_t size) override { out.append(data, size); }
  void WriteError(const char* data, size_t size) override { err.append(data, size); }
  int ReadKey() override {
    int key = '\r';
    if (pos_ < keys_.size()) key = static_cast<unsigned char>(keys_[pos_++]);
    if (key == '\n') key = '\r';
    if (key >= 0x20 && key < 0x7F) out.push_back(static_cast<char>(key));  // echo
    return key;
  }
  int PollKey() override {
    if (poll_keys.empty()) return -1;
    int key = static_cast<unsigned char>(poll_keys.front());
    poll_keys.erase(poll_keys.begin());
    return key;
  }
  std::string out;
  std::string err;
  std::string poll_keys;  // keys reported by PollKey, one per call

 private:
  std::string keys_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------
// Process

// Environment variable; empty when unset.
std::string GetEnv(const char* name);
// The real location of the running executable (/proc/self/exe, GetModuleFileName),
// absolute; a program started through PATH still finds its folder.
std::string ExecutablePath();
// Registers a function called at process exit (atexit semantics).
void AtExit(void (*fn)());
// Ends the process with the exit code, running the exit-time functions.
[[noreturn]] void Exit(int code);
// The debugger output (OutputDebugStringA on Windows; nowhere on POSIX, where no debugger
// listens for it).
void DebugOutput(const char* line);
// Thread ID for trace lines.
unsigned long CurrentThreadId();

// Signals: abort, interrupt, terminate, hang-up, quit, the two user signals and the alarm on
// POSIX; abort, Ctrl-C and Ctrl-Break on Windows. The handler only records the signal. The
// main thread ends the process with exit code 1 at its next sleep, poll or I/O wait
// (CheckInterrupt), so the exit-time clean-up never runs beside the main thread. Installed first thing in a run;
// interrupted system calls are not restarted, so a blocked wait returns and notices the
// stop. A broken pipe on POSIX is ignored: the failed write reports it instead.
void InstallSignalHandlers();
bool InterruptPending();
// Calls Exit(1) when a signal has been recorded.
void CheckInterrupt();
// Stops held back over a step that must not be cut short: while held, a recorded signal
// does not end the process; the first CheckInterrupt after HoldStops(false) ends it. The
// step's own time limits still bound it.
void HoldStops(bool held);

// The process's ID (distinct among the processes running at one time).
unsigned long ProcessId();

// ---------------------------------------------------------------------------------------
// Child processes: a program run with an argument vector, waited for until it ends. No
// shell and no command-line parsing stand between the vector and the program: on POSIX the
// vector is its argv (posix_spawn), on Windows it is quoted into a command line that the
// program's run-time splits back into exactly these arguments (CreateProcess). The program
// runs in a process group of its own (a job object on Windows), and everything in it is
// ended when the program ends or the run stops: a stop recorded while it runs ends the
// whole group (SIGTERM, up to 2 s to go, then SIGKILL; on Windows the job is terminated),
// and then the run. A process that ends while the program runs takes the group with it.

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  // Runs arguments[0] with the arguments (arguments[0] included) and waits for it. False,
  // with the last error text set, when it could not be started; else its exit code in
  // *exitCode.
  virtual bool Run(const std::vector<std::string>& arguments, int* exitCode) = 0;
};

ChildProcesses& GetChildProcesses();
// The backend's own: real processes.
ChildProcesses& SystemChildProcesses();
// Installs another (tests); nullptr restores the system's. Not owned.
void SetChildProcesses(ChildProcesses* children);

// Child processes for tests: every run is recorded; the program "runs" by calling action
// (when set), which gives the exit code; without an action the exit code is exitCode.
// startable false makes every run fail to start.
class ScriptedChildProcesses : public ChildProcesses {
 public:
  bool Run(const std::vector<std::string>& arguments, int* code) override {
    runs.push_back(arguments);
    if (!startable) return false;
    *code = action ? action(arguments) : exitCode;
    return true;
  }
  std::vector<std::vector<std::string>> runs;
  std::function<int(const std::vector<std::string>& arguments)> action;
  int exitCode = 0;
  bool startable = true;
};

// ---------------------------------------------------------------------------------------
// Files and folders (names chosen not to collide with Windows API macros). Paths use the native separator; on POSIX a '\' in a path built by
// the program is taken as '/'. Failures set the last system error text.

// Text of the most recent failure of a file or folder operation.
const std::string& LastErrorText();
void SetLastErrorText(std::string text);
// The C run-time's message for an errno-style error number, such as FileOpen reports in
// *error (strerror on both systems; Windows API error codes are turned into text inside the
// win32 backend).
std::string SystemErrorText(int code);

enum class OpenMode {
  kRead,             // existing file, read-only
  kCreate,           // create or truncate, write-only, owner read/write permission
  kCreateExclusive,  // create; fails when the file exists
  kReadPlainFile,    // existing plain file, read-only: a link under the name is not
                     // followed, and a FIFO, device or folder is not opened (nothing waits
                     // for a writer); both fail
};
// A file descriptor or handle number; -1 when the open failed (errno-style code in
// *error when given).
int FileOpen(const std::string& path, OpenMode mode, int* error = nullptr);
// Creates a new file for writing, owner read/write permission. Fails (EEXIST) when anything
// has the name already, a symbolic link included, even one that points nowhere: a link
// planted under the name is never followed (O_CREAT|O_EXCL|O_NOFOLLOW on POSIX, CREATE_NEW
// on Windows). A descriptor or handle number as FileOpen gives, or -1 with the errno-style
// code in *error.
int CreateNewFile(const std::string& path, int* error = nullptr);
// Gives the open file the permission bits of the file model names (followed to the file a
// link names): a rewritten file keeps its original's mode. On Windows, where a file has no
// mode bits, it does nothing.
bool CopyFileMode(const std::string& model, int file);
// Gives the open file the owner and group of the file model names (followed to the file a
// link names). True when the file now has them (also when it had them already); false when
// the system does not allow it (a user that is not root giving a file away). On Windows,
// where a new file takes the folder's access rules, it does nothing and returns true.
bool CopyFileOwner(const std::string& model, int file);
// Replaces the content of the existing file at path with the bytes given, in place: the file
// keeps its owner, group and mode. Never through a symbolic link (a link under the name
// fails). The space is reserved before the first byte changes, so a full disk fails with the
// file as it was. False with the errno-style code in *error (and the last error text) when the
// file could not be rewritten; *touched tells whether any of its bytes may have changed.
bool OverwriteFile(const std::string& path, const std::string& content, int* error,
                   bool* touched);
// A lock between processes on the file named (created when missing, never through a link):
// waits up to waitMs for another holder to let go. A lock handle, or -1 with the errno-style
// code in *error (EWOULDBLOCK when still held at the end of the wait). The lock of a process
// that ends is let go by the system, so a crashed run never blocks the next one.
int TakeFileLock(const std::string& path, uint32_t waitMs, int* error = nullptr);
// Lets go of the lock and removes its file.
void ReleaseFileLock(int lock, const std::string& path);
// Bytes read, 0 at end, -1 on failure.
long FileRead(int file, void* buffer, size_t size);
// Bytes written, -1 on failure.
long FileWrite(int file, const void* data, size_t size);
bool FileClose(int file);

bool FileExists(const std::string& path);
// What a name stands for, links followed.
enum class PathKind { kMissing, kFile, kFolder, kOther };
PathKind GetPathKind(const std::string& path);
// Whether the name itself is a symbolic link (a reparse point on Windows), whatever it
// points to, even nothing.
bool IsLink(const std::string& path);
bool RemoveFile(const std::string& path);
bool MakeWritable(const std::string& path);
// Makes the folder; a folder already there (made by another run at the same time) is success.
bool MakeFolder(const std::string& path);
// Renames from over to, replacing an existing file in one step.
bool RenameReplacing(const std::string& from, const std::string& to);
// Writes the bytes into a new file `temporary` beside `path` (whatever an earlier run left
// under that name, a link above all, is removed first; the file is created exclusively, so
// nothing is written through a link) and renames it over `path` in one step: the file at
// `path` is whole, old or new. False with the system's text in *failure (empty when it gave
// none); the temporary is then gone.
bool ReplaceFileWith(const std::string& path, const std::string& temporary, const void* data,
                     size_t size, std::string* failure);
// Whether files can be created in the folder.
bool FolderWritable(const std::string& path);
std::string CurrentDirectory();
// The system's folder for temporary files: TMPDIR or /tmp on POSIX, GetTempPath on Windows.
std::string TemporaryFolder();
char PathSeparator();  // '/' or '\\'

struct DirEntry {
  std::string name;
  uint64_t size = 0;
  bool read_only = false;
  bool hidden = false;  // POSIX: the name starts with '.'
  bool system = false;
  bool archive = false;
  bool directory = false;
};
// Lists the entries of a folder whose names match a wildcard pattern ('*' and '?').
// Returns false when the folder cannot be listed; no match is an empty, valid listing.
bool ListFolder(const std::string& folder, const std::string& pattern,
                std::vector<DirEntry>* entries);

// ---------------------------------------------------------------------------------------
// User settings: one string value under a key of the current user's settings. On Windows
// the registry (HKEY_CURRENT_USER\<key>, value <valueName>); on POSIX the text file
// ${XDG_CONFIG_HOME:-$HOME/.config}/<key without its "SOFTWARE\">/<valueName>, with the
// key's '\' as '/'.

// The longest value read.
constexpr size_t kMaxUserSettingLength = 256;
// True with *value set when the value exists and is a plain string of at most
// kMaxUserSettingLength characters; otherwise (missing, unreadable, longer, not a plain
// string) false with *value empty.
bool ReadUserSetting(const std::string& key, const std::string& valueName, std::string* value);
// Creates the key when needed and stores the value; false on failure.
bool WriteUserSetting(const std::string& key, const std::string& valueName,
                      const std::string& value);

}  // namespace platform

}  // namespace firmcaster
