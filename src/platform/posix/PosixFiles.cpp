// Files and folders on POSIX. The program builds paths with '\' separators; every function
// here takes '\' as '/'. Each failure leaves the system's message in the last error text.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/PosixInternal.h"

namespace firmcaster {

namespace platform {
namespace {

// One text serves the whole process, and a success doesn't clear it, so it means something only
// right after a call that reported failure.
std::string last_error_text;

// A single read or write moves at most this much, so that the count fits the result.
constexpr size_t kMaxTransfer = static_cast<size_t>(INT_MAX);

}  // namespace

namespace posix {

// Each '\' is replaced, so "logs\a.txt" opens "logs/a.txt", and a file whose real name contains a
// '\' can't be reached through these functions.
std::string NativePath(const std::string& path) {
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

void SetErrnoText(int code) { last_error_text = SystemErrorText(code); }

}  // namespace posix

const std::string& LastErrorText() { return last_error_text; }

void SetLastErrorText(std::string text) { last_error_text = std::move(text); }

// strerror may reuse its buffer on a later call; the conversion to std::string takes a copy that
// stays valid.
std::string SystemErrorText(int code) { return std::strerror(code); }

namespace {

// open() retried after a signal; -1 with the error recorded (and in *error) on failure.
int OpenWithFlags(const std::string& path, int flags, int* error) {
  int file;
  do {
    // The two mode bits count only when O_CREAT makes a new file: it starts as 0600, less whatever
    // the umask takes away.
    file = open(posix::NativePath(path).c_str(), flags, S_IRUSR | S_IWUSR);
  } while (file < 0 && errno == EINTR);
  if (file < 0) {
    // Saved before the message is built, since that work may change errno and *error must get the
    // code of the failed open.
    const int code = errno;
    posix::SetErrnoText(code);
    if (error != nullptr) *error = code;
    return -1;
  }
  if (error != nullptr) *error = 0;
  return file;
}

}  // namespace

int FileOpen(const std::string& path, OpenMode mode, int* error) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kCreate:
      flags |= O_CREAT | O_TRUNC | O_WRONLY;
      break;
    case OpenMode::kCreateExclusive:
      flags |= O_CREAT | O_EXCL | O_RDWR;
      break;
    case OpenMode::kReadPlainFile:
      // Non-blocking, so that a FIFO opens at once instead of waiting for a writer; it is
      // then refused with everything else that is not a plain file.
      flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
      break;
  }
  const int file = OpenWithFlags(path, flags, error);
  if (file < 0 || mode != OpenMode::kReadPlainFile) return file;
  struct stat info {};
  if (fstat(file, &info) == 0 && S_ISREG(info.st_mode)) return file;
  close(file);
  SetLastErrorText("not a plain file");
  if (error != nullptr) *error = EINVAL;
  return -1;
}

// O_EXCL refuses a name that is a symbolic link, even one that points nowhere, so the new file is
// made under exactly this name. It starts private to its owner; CopyFileMode can widen it through
// the descriptor.
int CreateNewFile(const std::string& path, int* error) {
  return OpenWithFlags(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, error);
}

// The mask 07777 drops the file type and keeps the permission, set-id and sticky bits. fchmod
// ignores the umask, so a 0640 model gives exactly 0640.
bool CopyFileMode(const std::string& model, int file) {
  struct stat info {};
  if (stat(posix::NativePath(model).c_str(), &info) != 0 || fchmod(file, info.st_mode & 07777) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  return true;
}

bool CopyFileOwner(const std::string& model, int file) {
  struct stat info {};
  struct stat mine {};
  if (stat(posix::NativePath(model).c_str(), &info) != 0 || fstat(file, &mine) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  if (mine.st_uid == info.st_uid && mine.st_gid == info.st_gid) return true;
  if (fchown(file, info.st_uid, info.st_gid) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  return true;
}

namespace {

// Writes all of data at offset; false with errno set on failure.
bool WriteAllAt(int file, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = pwrite(file, data, std::min(size, kMaxTransfer), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

}  // namespace

bool OverwriteFile(const std::string& path, const std::string& content, int* error,
                   bool* touched) {
  *touched = false;
  const auto fail = [error](int code, int file) {
    if (file >= 0) close(file);
    posix::SetErrnoText(code);
    *error = code;
    return false;
  };
  int file;
  do {
    file = open(posix::NativePath(path).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (file < 0 && errno == EINTR);
  if (file < 0) return fail(errno, -1);
  struct stat info {};
  if (fstat(file, &info) != 0) return fail(errno, file);
  if (!S_ISREG(info.st_mode)) return fail(EINVAL, file);
  const off_t size = static_cast<off_t>(content.size());
  if (size > info.st_size) {
    // The whole new length is reserved first: a full disk fails here, the file unchanged.
    const int code = posix_fallocate(file, 0, size);
    if (code != 0 && code != EOPNOTSUPP && code != EINVAL) return fail(code, file);
  }
  *touched = true;
  if (!WriteAllAt(file, content.data(), content.size(), 0)) return fail(errno, file);
  if (ftruncate(file, size) != 0 || fsync(file) != 0) return fail(errno, file);
  if (close(file) != 0 && errno != EINTR) return fail(errno, -1);
  *error = 0;
  return true;
}

int TakeFileLock(const std::string& path, uint32_t waitMs, int* error) {
  const std::string native = posix::NativePath(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const auto fail = [error](int code) {
    posix::SetErrnoText(code);
    if (error != nullptr) *error = code;
    return -1;
  };
  for (;;) {
    // Readable by everybody: a run of another user that finds it left behind can still lock it.
    const int file = open(native.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (flock(file, LOCK_EX | LOCK_NB) == 0) {
      // The last holder removes the file as it lets go: a lock on a file that has left its
      // name is no lock, and the name is tried again.
      struct stat held {};
      struct stat named {};
      if (fstat(file, &held) == 0 && lstat(native.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        if (error != nullptr) *error = 0;
        return file;
      }
      close(file);
      continue;
    }
    const int code = errno;
    close(file);
    if (code != EWOULDBLOCK && code != EINTR) return fail(code);
    if (std::chrono::steady_clock::now() >= deadline) return fail(EWOULDBLOCK);
    const timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void ReleaseFileLock(int lock, const std::string& path) {
  if (lock < 0) return;
  unlink(posix::NativePath(path).c_str());  // still held: no one takes the old file meanwhile
  close(lock);
}

// May return fewer bytes than asked for, and 0 at the end of the file, so callers repeat it until
// 0 or -1.
long FileRead(int file, void* buffer, size_t size) {
  ssize_t got;
  do {
    got = read(file, buffer, std::min(size, kMaxTransfer));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    posix::SetErrnoText(errno);
    return -1;
  }
  return static_cast<long>(got);
}

// Partial writes are continued, so the result is the whole (capped) size or -1; after -1 some of
// the bytes may already be in the file. Of a size above INT_MAX only the first INT_MAX bytes are
// written, which the returned count shows.
long FileWrite(int file, const void* data, size_t size) {
  size = std::min(size, kMaxTransfer);
  const char* next = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t written = write(file, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      posix::SetErrnoText(errno);
      return -1;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return static_cast<long>(size);
}

bool FileClose(int file) {
  if (close(file) != 0 && errno != EINTR) {  // after EINTR the descriptor is gone on Linux
    posix::SetErrnoText(errno);
    return false;
  }
  return true;
}

// Whatever makes stat fail counts as missing, a parent folder without search permission or a
// dangling link included, and the call then replaces the last error text.
bool FileExists(const std::string& path) { return GetPathKind(path) != PathKind::kMissing; }

PathKind GetPathKind(const std::string& path) {
  struct stat info {};
  if (stat(posix::NativePath(path).c_str(), &info) != 0) {
    posix::SetErrnoText(errno);
    return PathKind::kMissing;
  }
  if (S_ISREG(info.st_mode)) return PathKind::kFile;
  if (S_ISDIR(info.st_mode)) return PathKind::kFolder;
  return PathKind::kOther;
}

bool IsLink(const std::string& path) {
  struct stat info {};
  if (lstat(posix::NativePath(path).c_str(), &info) != 0) return false;
  return S_ISLNK(info.st_mode);
}

bool RemoveFile(const std::string& path) {
  if (unlink(posix::NativePath(path).c_str()) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  return true;
}

bool MakeWritable(const std::string& path) {
  const std::string native = posix::NativePath(path);
  struct stat info {};
  // Bits are only added: 0400 becomes 0600, and 0444 becomes 0644.
  if (stat(native.c_str(), &info) != 0 ||
      chmod(native.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  return true;
}

bool MakeFolder(const std::string& path) {
  if (mkdir(posix::NativePath(path).c_str(), 0755) != 0) {
    const int code = errno;
    if (code == EEXIST && GetPathKind(path) == PathKind::kFolder) return true;
    posix::SetErrnoText(code);
    return false;
  }
  return true;
}

// rename swaps the name in one step, so others see the old file or the new one, never a gap. It
// can't move a file to another file system.
bool RenameReplacing(const std::string& from, const std::string& to) {
  if (rename(posix::NativePath(from).c_str(), posix::NativePath(to).c_str()) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  return true;
}

bool FolderWritable(const std::string& path) {
  const std::string native = posix::NativePath(path.empty() ? std::string(".") : path);
  struct stat info {};
  if (stat(native.c_str(), &info) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    // stat succeeded here, so errno holds no reason and the code is supplied by hand.
    posix::SetErrnoText(ENOTDIR);
    return false;
  }
  // Making an entry in a folder takes search permission as well as write permission.
  if (access(native.c_str(), W_OK | X_OK) != 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  return true;
}

std::string CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) {
      posix::SetErrnoText(errno);
      return std::string();
    }
    // ERANGE means the path didn't fit: 256 bytes grow to 512, 1024 and so on.
    buffer.resize(buffer.size() * 2);
  }
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? std::string(folder) : std::string("/tmp");
}

char PathSeparator() { return '/'; }

// The list is emptied first, so a failure leaves no entries. Without FNM_PERIOD a "*" also matches
// a leading dot, so "." and ".." can appear in the result.
bool ListFolder(const std::string& folder, const std::string& pattern,
                std::vector<DirEntry>* entries) {
  entries->clear();
  const std::string native = posix::NativePath(folder.empty() ? std::string(".") : folder);
  DIR* listing = opendir(native.c_str());
  if (listing == nullptr) {
    posix::SetErrnoText(errno);
    return false;
  }
  // Belongs to listing and is closed by closedir; it must not be closed on its own.
  const int folder_fd = dirfd(listing);
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* item = readdir(listing);
    if (item == nullptr) {
      if (errno != 0) {
        const int code = errno;
        closedir(listing);
        entries->clear();
        posix::SetErrnoText(code);
        return false;
      }
      break;
    }
    // '\' in a pattern is an ordinary character, as in the program's own patterns.
    if (fnmatch(pattern.c_str(), item->d_name, FNM_NOESCAPE) != 0) continue;
    struct stat info {};
    // A link is described by its target; if that is gone, the second call describes the link
    // itself, so a dangling link is still listed.
    if (fstatat(folder_fd, item->d_name, &info, 0) != 0 &&
        fstatat(folder_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // removed while the folder was being listed
    }
    DirEntry entry;
    entry.name = item->d_name;
    entry.directory = S_ISDIR(info.st_mode);
    entry.size = entry.directory ? 0 : static_cast<uint64_t>(info.st_size);
    // Looks at the owner's write bit only, not at whether this process may write.
    entry.read_only = (info.st_mode & S_IWUSR) == 0;
    entry.hidden = entry.name[0] == '.';
    entries->push_back(std::move(entry));
  }
  closedir(listing);
  // readdir's order depends on the file system; a sorted listing is the same everywhere.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace platform

}  // namespace firmcaster
