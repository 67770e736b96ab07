// Line settings through the kernel's termios2: a rate without a classic constant (128000 of
// the older programmer rates) is set as a number (BOTHER), so it works like the others.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/PosixSerial.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace firmcaster {

namespace platform::posix {
namespace {

struct SpeedEntry {
  unsigned int flag;
  uint32_t speed;
};
constexpr SpeedEntry kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
    {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
    {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

// The speed of a classic rate constant, for a device that reports no c_ospeed.
uint32_t SpeedFromFlags(unsigned int cflag) {
  for (const SpeedEntry& e : kSpeeds) {
    if ((cflag & CBAUD) == e.flag) return e.speed;
  }
  return 0;
}

// The classic constant of a rate, so that programs reading the line with the plain termios
// calls see it too; BOTHER (the rate as a number) for the others.
unsigned int SpeedFlag(uint32_t rate) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.speed == rate) return e.flag;
  }
  return BOTHER;
}

uint32_t Speed(const struct termios2& t) {
  if ((t.c_cflag & CBAUD) == BOTHER || t.c_ospeed != 0) return t.c_ospeed;
  return SpeedFromFlags(t.c_cflag);
}

// A UART rate is usable within about 3% of what was asked; a driver that can only come
// further than that has in effect refused the rate.
bool CloseEnough(uint32_t got, uint32_t wanted) {
  const uint64_t difference = got > wanted ? got - wanted : wanted - got;
  return difference * 100 <= uint64_t{wanted} * 3;
}

}  // namespace

int ApplyLineSettings(int fd, const SerialSettings& settings) {
  if (settings.baud_rate <= 0) return EINVAL;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_iflag &= ~static_cast<unsigned int>(IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR |
                                          IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<unsigned int>(OPOST);
  t.c_lflag &= ~static_cast<unsigned int>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &=
      ~static_cast<unsigned int>(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | CIBAUD | CRTSCTS);
  const uint32_t rate = static_cast<uint32_t>(settings.baud_rate);
  t.c_cflag |= CS8 | CREAD | CLOCAL | SpeedFlag(rate);
  if (settings.stop_bits != 1) t.c_cflag |= CSTOPB;
  if (settings.parity_on) {
    t.c_cflag |= PARENB;
    if (!settings.even_parity) t.c_cflag |= PARODD;
    t.c_iflag |= INPCK;
  }
  if (settings.cts_flow) t.c_cflag |= CRTSCTS;
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  struct termios2 check {};
  if (ioctl(fd, TCGETS2, &check) != 0) return errno;
  if (!CloseEnough(Speed(check), rate)) return EINVAL;
  return 0;
}

bool ReadLineSettings(int fd, LineView* view) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  view->baud = Speed(t);
  view->eight_bits = (t.c_cflag & CSIZE) == CS8;
  view->two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  view->parity = (t.c_cflag & PARENB) != 0;
  view->odd_parity = (t.c_cflag & PARODD) != 0;
  view->input_check = (t.c_iflag & INPCK) != 0;
  view->cts_flow = (t.c_cflag & CRTSCTS) != 0;
  view->raw = (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0;
  return true;
}

}  // namespace platform::posix

}  // namespace firmcaster
