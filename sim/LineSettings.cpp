#include "LineSettings.h"

// termios2 lives in the kernel headers, which clash with <termios.h>; this file uses only
// the kernel's definitions and the plain ioctl entry point.
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace sim {

std::string Describe(const LineSettings& settings) {
  return std::to_string(settings.baud) + (settings.evenParity ? " 8E" : " 8N") +
         (settings.twoStopBits ? "2" : "1");
}

int BitsPerByte(const LineSettings& settings) {
  return 1 + 8 + (settings.evenParity ? 1 : 0) + (settings.twoStopBits ? 2 : 1);
}

uint64_t ByteTimeNs(const LineSettings& settings) {
  if (settings.baud == 0) return 0;
  return uint64_t{1000000000} * static_cast<uint64_t>(BitsPerByte(settings)) / settings.baud;
}

namespace {

// Speeds of the classic B-constants, for a device that reports no c_ospeed.
uint32_t SpeedFromFlags(unsigned int cflag) {
  struct Entry {
    unsigned int flag;
    uint32_t speed;
  };
  static const Entry kSpeeds[] = {
      {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
      {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
      {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
  };
  for (const Entry& e : kSpeeds) {
    if ((cflag & CBAUD) == e.flag) return e.speed;
  }
  return 0;
}

// The classic B-constant of a speed, or BOTHER for one without (then c_ospeed counts).
// Programs that know only the classic constants (Wine's serial driver, for one) cannot
// read a BOTHER speed, so a standard speed is always set the classic way.
unsigned int FlagsForSpeed(uint32_t speed) {
  static const struct {
    uint32_t speed;
    unsigned int flag;
  } kFlags[] = {
      {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
      {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
      {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const auto& e : kFlags) {
    if (e.speed == speed) return e.flag;
  }
  return BOTHER;
}

}  // namespace

bool ReadLineSettings(int fd, LineSettings& settings) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  settings.baud = t.c_ospeed != 0 ? t.c_ospeed : SpeedFromFlags(t.c_cflag);
  settings.twoStopBits = (t.c_cflag & CSTOPB) != 0;
  settings.evenParity = (t.c_iflag & INPCK) != 0 || (t.c_cflag & PARENB) != 0;
  return true;
}

bool ApplyLineSettings(int fd, const LineSettings& settings) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag &= ~static_cast<unsigned int>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | INPCK);
  t.c_oflag &= ~static_cast<unsigned int>(OPOST);
  t.c_lflag &= ~static_cast<unsigned int>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<unsigned int>(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | CIBAUD | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL | FlagsForSpeed(settings.baud);
  if (settings.twoStopBits) t.c_cflag |= CSTOPB;
  if (settings.evenParity) {
    t.c_cflag |= PARENB;
    t.c_iflag |= INPCK;
  }
  t.c_ispeed = settings.baud;
  t.c_ospeed = settings.baud;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace sim
