/*
 * Creates a pseudo-terminal pair and moves raw bytes through its master end, while the slave end
 * is used for setting and reading the line's parameters. Open must succeed before Link, which
 * points a symbolic link at the slave path that Open stored. Read and Write then work on the
 * master until Close, which also runs at destruction and before each new Open.
 */
#include "Transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

PtyTransport::~PtyTransport() { Close(); }

bool PtyTransport::Open(std::string& error) {
  // Must come before slavePath_ is overwritten below, since Close compares the old link's target
  // with it.
  Close();
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) {
    error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    return false;
  }
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    // The message is built before Close, whose system calls can change errno.
    error = std::string("cannot set up the pseudo-terminal: ") + strerror(errno);
    Close();
    return false;
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave_ < 0) {
    error = "cannot open " + slavePath_ + ": " + strerror(errno);
    Close();
    return false;
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (!ApplyLineSettings(slave_, LineSettings{9600, false, false})) {
    error = "cannot set the line settings of " + slavePath_ + ": " + strerror(errno);
    Close();
    return false;
  }
  return true;
}

bool PtyTransport::Link(const std::string& path, std::string& error) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is still found; symlink would fail on it
  // with EEXIST.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = path + " exists and is not a link; not replacing it";
      return false;
    }
    unlink(path.c_str());
  }
  if (symlink(slavePath_.c_str(), path.c_str()) != 0) {
    error = "cannot create the link " + path + ": " + strerror(errno);
    return false;
  }
  linkPath_ = path;
  return true;
}

void PtyTransport::Close() {
  if (!linkPath_.empty()) {
    // Remove the link only while it still points at this simulator's line.
    char target[256];
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
    if (n >= 0) {
      target[n] = 0;
      if (slavePath_ == target) unlink(linkPath_.c_str());
    }
    linkPath_.clear();
  }
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  slave_ = -1;
  master_ = -1;
}

bool PtyTransport::Read(int timeoutMs, std::vector<uint8_t>& bytes, LineSettings& settings) {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0 || (p.revents & POLLIN) == 0) return false;
  uint8_t buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;
  bytes.insert(bytes.end(), buffer, buffer + n);
  return ReadLineSettings(slave_, settings);
}

bool PtyTransport::CurrentSettings(LineSettings& settings) const {
  return slave_ >= 0 && ReadLineSettings(slave_, settings);
}

void PtyTransport::Write(const uint8_t* data, size_t size) {
  while (size > 0 && master_ >= 0) {
    const ssize_t n = write(master_, data, size);
    // With 10 bytes to send and 6 taken, the loop retries the last 4; a full queue then gives -1
    // and they are dropped.
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace sim
