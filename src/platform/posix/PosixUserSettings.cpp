// User settings on POSIX: one small text file per value under the user's configuration
// folder, laid out like the registry key it stands for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/PosixInternal.h"

namespace firmcaster {

namespace platform {
namespace {

constexpr char kSoftwarePrefix[] = "SOFTWARE\\";

// A key part or value name must stay inside the settings folder.
bool SafePart(const std::string& part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find('/') == std::string::npos && part.find('\\') == std::string::npos;
}

// ${XDG_CONFIG_HOME:-$HOME/.config}; empty when neither is set.
std::string ConfigFolder() {
  std::string folder = GetEnv("XDG_CONFIG_HOME");
  if (!folder.empty()) return folder;
  std::string home = GetEnv("HOME");
  if (home.empty()) return "";
  return home + "/.config";
}

// The folder of the key and the file of the value; false for names that cannot be used.
bool SettingPath(const std::string& key, const std::string& valueName, std::string* folder,
                 std::string* file) {
  std::string base = ConfigFolder();
  if (base.empty() || !SafePart(valueName)) return false;
  std::string rest = key;
  if (rest.compare(0, sizeof(kSoftwarePrefix) - 1, kSoftwarePrefix) == 0) {
    rest.erase(0, sizeof(kSoftwarePrefix) - 1);
  }
  std::string path = base;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    if (!SafePart(part)) return false;
    path += "/" + part;
    start = end + 1;
  }
  *folder = path;
  *file = path + "/" + valueName;
  return true;
}

// Makes the folder and every missing folder above it.
bool MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      posix::SetErrnoText(errno);
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

bool ReadUserSetting(const std::string& key, const std::string& valueName, std::string* value) {
  value->clear();
  std::string folder;
  std::string file;
  if (!SettingPath(key, valueName, &folder, &file)) return false;
  // Opened without waiting (a pipe under the name would block the open) and read only when
  // it is a plain file.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  // One byte more than allowed tells a value that is too long.
  char buffer[kMaxUserSettingLength + 1];
  size_t total = 0;
  while (total < sizeof(buffer)) {
    ssize_t got = read(fd, buffer + total, sizeof(buffer) - total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) total = sizeof(buffer);  // unreadable: refused below
      break;
    }
    total += static_cast<size_t>(got);
  }
  close(fd);
  if (total > kMaxUserSettingLength) return false;
  std::string text(buffer, total);
  if (text.find('\0') != std::string::npos) return false;  // not a plain string
  *value = text;
  return true;
}

bool WriteUserSetting(const std::string& key, const std::string& valueName,
                      const std::string& value) {
  std::string folder;
  std::string file;
  if (!SettingPath(key, valueName, &folder, &file)) return false;
  if (!MakeFolders(folder)) return false;
  // Written beside the value and renamed over it, so a reader never sees half a value.
  const std::string temporary = file + ".new" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    posix::SetErrnoText(errno);
    return false;
  }
  size_t done = 0;
  while (done < value.size()) {
    ssize_t wrote = write(fd, value.data() + done, value.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      posix::SetErrnoText(errno);
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  if (close(fd) != 0 || rename(temporary.c_str(), file.c_str()) != 0) {
    posix::SetErrnoText(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace platform

}  // namespace firmcaster
