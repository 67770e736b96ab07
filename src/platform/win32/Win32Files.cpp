// Files and folders on Windows, through the C run-time where it has the call and the
// system otherwise. Each failure leaves the system's message in the last error text.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/Win32Internal.h"

namespace firmcaster {

namespace platform {
namespace {

// Written only on failure or through SetLastErrorText. A success leaves the former text standing,
// so it means something only just after a call has failed.
std::string last_error_text;

// A single read or write moves at most this much, so that the count fits the result.
constexpr size_t kMaxTransfer = static_cast<size_t>(INT_MAX);

// The colon counts too: for the folder "C:" ListFolder then searches "C:*.txt", the drive's
// current folder, and not "C:\*.txt", its root.
bool IsSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

}  // namespace

namespace win32 {

void SetErrnoText(int code) { last_error_text = SystemErrorText(code); }

// Returns the text without touching the last error text, so a caller that keeps its own error code
// can use it as well.
std::string Win32ErrorText(unsigned long code) {
  char buffer[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof buffer, nullptr);
  // Reached for a code without a system message, or one whose message does not fit the buffer.
  if (length == 0) return "Error " + std::to_string(code);
  // System messages end in a line break: "Access is denied." arrives with 19 characters and leaves
  // with 17.
  while (length > 0 &&
         (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' ')) {
    --length;
  }
  return std::string(buffer, length);
}

void SetSystemErrorText(unsigned long code) { last_error_text = Win32ErrorText(code); }

}  // namespace win32

// The reference shows whatever failure comes next; copy the string to keep a message.
const std::string& LastErrorText() { return last_error_text; }

void SetLastErrorText(std::string text) { last_error_text = std::move(text); }

std::string SystemErrorText(int code) { return std::strerror(code); }

namespace {

// The errno-style code of a failed CreateFile.
int CreateFileErrno(DWORD code) {
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS    ? EEXIST
         : code == ERROR_ACCESS_DENIED                                ? EACCES
         : code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND ? ENOENT
                                                                      : EIO;
}

// A failed CreateFile: the error text and code set, -1.
int CreateFileFailed(int* error) {
  const DWORD code = GetLastError();
  win32::SetSystemErrorText(code);
  if (error != nullptr) *error = CreateFileErrno(code);
  return -1;
}

// The handle as a C run-time descriptor (closed when it cannot be one).
int Descriptor(HANDLE handle, int flags, int* error) {
  const int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (file < 0) {
    CloseHandle(handle);
    win32::SetErrnoText(EMFILE);
    if (error != nullptr) *error = EMFILE;
    return -1;
  }
  if (error != nullptr) *error = 0;
  return file;
}

// An existing plain file for reading; a link (reparse point) is the name itself, and it is
// refused like a device or a pipe.
int OpenPlainFile(const std::string& path, int* error) {
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return CreateFileFailed(error);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    SetLastErrorText("not a plain file");
    if (error != nullptr) *error = EINVAL;
    return -1;
  }
  return Descriptor(handle, _O_BINARY | _O_RDONLY, error);
}

}  // namespace

int FileOpen(const std::string& path, OpenMode mode, int* error) {
  if (mode == OpenMode::kReadPlainFile) return OpenPlainFile(path, error);
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
    case OpenMode::kRead:
      flags |= _O_RDONLY;
      break;
    case OpenMode::kCreate:
      flags |= _O_CREAT | _O_TRUNC | _O_WRONLY;
      break;
    case OpenMode::kCreateExclusive:
      flags |= _O_CREAT | _O_EXCL | _O_RDWR;
      break;
    case OpenMode::kReadPlainFile:
      break;
  }
  const int file = _open(path.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (file < 0) {
    const int code = errno;
    win32::SetErrnoText(code);
    if (error != nullptr) *error = code;
    return -1;
  }
  if (error != nullptr) *error = 0;
  return file;
}

int CreateNewFile(const std::string& path, int* error) {
  // CREATE_NEW fails on any existing name; with FILE_FLAG_OPEN_REPARSE_POINT a link under
  // the name is the name itself, never its target.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return CreateFileFailed(error);
  return Descriptor(handle, _O_BINARY | _O_WRONLY, error);
}

bool CopyFileMode(const std::string&, int) { return true; }

// A new file takes the access rules of its folder; there is no owner to hand on here.
bool CopyFileOwner(const std::string&, int) { return true; }

namespace {

// The errno-style code for a system error of the file calls below.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    default: return EIO;
  }
}

}  // namespace

bool OverwriteFile(const std::string& path, const std::string& content, int* error,
                   bool* touched) {
  *touched = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  const auto fail = [&](DWORD code) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    win32::SetSystemErrorText(code);
    *error = ErrnoOf(code);
    return false;
  };
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(GetLastError());
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail(ERROR_ACCESS_DENIED);
  }
  handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(GetLastError());
  LARGE_INTEGER size;
  size.QuadPart = static_cast<LONGLONG>(content.size());
  LARGE_INTEGER old;
  if (!GetFileSizeEx(handle, &old)) return fail(GetLastError());
  // The whole new length is reserved first: a full disk fails here, the file unchanged.
  if (size.QuadPart > old.QuadPart &&
      (!SetFilePointerEx(handle, size, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))) {
    const DWORD code = GetLastError();
    SetFilePointerEx(handle, old, nullptr, FILE_BEGIN);
    SetEndOfFile(handle);
    return fail(code);
  }
  *touched = true;
  LARGE_INTEGER start;
  start.QuadPart = 0;
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) return fail(GetLastError());
  size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, content.data() + done, chunk, &written, nullptr) || written == 0) {
      return fail(GetLastError());
    }
    done += written;
  }
  if (!SetEndOfFile(handle) || !FlushFileBuffers(handle)) return fail(GetLastError());
  CloseHandle(handle);
  *error = 0;
  return true;
}

int TakeFileLock(const std::string& path, uint32_t waitMs, int* error) {
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  for (;;) {
    // Opened without sharing: a second opener is refused until the holder closes it, and the
    // system removes the file when the last handle goes, also after a crash.
    HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                    nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      const int file = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_RDWR);
      if (file >= 0) {
        if (error != nullptr) *error = 0;
        return file;
      }
      CloseHandle(handle);
      win32::SetErrnoText(EMFILE);
      if (error != nullptr) *error = EMFILE;
      return -1;
    }
    const DWORD code = GetLastError();
    // A file being removed by its last holder refuses access for a moment.
    const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (!held || GetTickCount64() >= deadline) {
      win32::SetSystemErrorText(code);
      if (error != nullptr) *error = held ? EWOULDBLOCK : ErrnoOf(code);
      return -1;
    }
    ::Sleep(5);
  }
}

void ReleaseFileLock(int lock, const std::string&) {
  if (lock >= 0) _close(lock);  // removed by the system with its last handle
}

// May return fewer bytes than asked for, and 0 at the end of the file, so a caller that needs an
// exact count has to loop.
long FileRead(int file, void* buffer, size_t size) {
  const int got =
      _read(file, buffer, static_cast<unsigned>(size < kMaxTransfer ? size : kMaxTransfer));
  if (got < 0) {
    win32::SetErrnoText(errno);
    return -1;
  }
  return got;
}

// Repeats short writes until the capped size has gone, and returns that size. After -1, part of
// the data may already be in the file.
long FileWrite(int file, const void* data, size_t size) {
  if (size > kMaxTransfer) size = kMaxTransfer;
  const char* next = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const int written = _write(file, next, static_cast<unsigned>(left));
    // Zero bytes written with some left would repeat forever, so it counts as a full disk; errno
    // is not set in that case.
    if (written <= 0) {
      win32::SetErrnoText(written < 0 ? errno : ENOSPC);
      return -1;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return static_cast<long>(size);
}

bool FileClose(int file) {
  if (_close(file) != 0) {
    win32::SetErrnoText(errno);
    return false;
  }
  return true;
}

// Also true for a folder. Every failed query gives false, not just a missing name; the error text
// tells which it was.
bool FileExists(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    win32::SetSystemErrorText(GetLastError());
    return false;
  }
  return true;
}

PathKind GetPathKind(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    win32::SetSystemErrorText(GetLastError());
    return PathKind::kMissing;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Fails on a read-only file; MakeWritable has to come first.
bool RemoveFile(const std::string& path) {
  if (_unlink(path.c_str()) != 0) {
    win32::SetErrnoText(errno);
    return false;
  }
  return true;
}

bool MakeWritable(const std::string& path) {
  if (_chmod(path.c_str(), _S_IREAD | _S_IWRITE) != 0) {
    win32::SetErrnoText(errno);
    return false;
  }
  return true;
}

bool MakeFolder(const std::string& path) {
  if (_mkdir(path.c_str()) != 0) {
    const int code = errno;
    if (code == EEXIST && GetPathKind(path) == PathKind::kFolder) return true;
    win32::SetErrnoText(code);
    return false;
  }
  return true;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  // Taken before the attribute query below, which can overwrite it; this is the code reported when
  // no retry is made.
  DWORD code = GetLastError();
  // A read-only file is replaced as a delete would replace it: made writable first.
  const DWORD attributes = GetFileAttributesA(to.c_str());
  // The attribute change stands last, so it happens only once the other tests hold. Only the
  // read-only bit goes: 0x21 (archive, read-only) becomes 0x20.
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      SetFileAttributesA(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    code = GetLastError();
  }
  win32::SetSystemErrorText(code);
  return false;
}

bool FolderWritable(const std::string& path) {
  // The read-only attribute of a folder says nothing about who may create files in it, so
  // the test is to create (and remove) a file there.
  const std::string folder = path.empty() ? std::string(".") : path;
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    win32::SetSystemErrorText(GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // The query itself succeeded, so there is no system error to fetch and the code is supplied
    // here.
    win32::SetSystemErrorText(ERROR_DIRECTORY);
    return false;
  }
  char probe[MAX_PATH + 16];
  // With 0 as the number the system picks an unused name and creates the file itself, so no
  // existing file is overwritten.
  if (GetTempFileNameA(folder.c_str(), "fc", 0, probe) == 0) {
    win32::SetSystemErrorText(GetLastError());
    return false;
  }
  DeleteFileA(probe);
  return true;
}

std::string CurrentDirectory() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      win32::SetSystemErrorText(GetLastError());
      return std::string();
    }
    // On success the length leaves out the terminator. A 300-character path first returns 301 for
    // the 260-byte buffer; after the resize it returns 300, which is below 301.
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(length);  // length is the size needed, terminator included
  }
}

std::string TemporaryFolder() {
  char buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof buffer, buffer);
  if (length == 0 || length > sizeof buffer) return std::string("\\");
  return std::string(buffer, length);
}

char PathSeparator() { return '\\'; }

bool ListFolder(const std::string& folder, const std::string& pattern,
                std::vector<DirEntry>* entries) {
  entries->clear();
  std::string search = folder;
  // An empty folder gets no separator, as that would search the root instead of the current
  // folder.
  if (!search.empty() && !IsSeparator(search.back())) search += '\\';
  search += pattern;
  WIN32_FIND_DATAA found;
  const HANDLE listing = FindFirstFileA(search.c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;  // nothing matches
    win32::SetSystemErrorText(code);
    return false;
  }
  do {
    DirEntry entry;
    entry.name = found.cFileName;
    // Widened before the shift, or the high half would be lost: high 1 and low 5 give 4294967301.
    entry.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    entry.read_only = (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    entry.hidden = (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    entry.system = (found.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0;
    entry.archive = (found.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) != 0;
    entry.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries->push_back(std::move(entry));
  } while (FindNextFileA(listing, &found));
  // The loop ends alike at the last entry and on an error. The code tells them apart and must be
  // read before FindClose can change it.
  const DWORD code = GetLastError();
  FindClose(listing);
  if (code != ERROR_NO_MORE_FILES) {
    // A listing that broke off is dropped whole, so callers never take part of a folder for all of
    // it.
    entries->clear();
    win32::SetSystemErrorText(code);
    return false;
  }
  return true;
}

}  // namespace platform

}  // namespace firmcaster
