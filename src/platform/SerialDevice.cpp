// Opening a COM port: through the backend, unless a test has installed an in-memory port.
#include "platform/SerialDevice.h"

namespace firmcaster {

namespace platform {

namespace {
SerialOpener installed_opener = nullptr;
}  // namespace

void SetSerialOpener(SerialOpener opener) { installed_opener = opener; }

int ComNameNumber(const char* name) {
  for (int i = 0; i < 3; ++i) {
    if (name[i] != "com"[i] && name[i] != "COM"[i]) return 0;
  }
  if (name[3] < '1' || name[3] > '9') return 0;
  long value = 0;
  for (const char* p = name + 3; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > 32767) return 0;
  }
  return static_cast<int>(value);
}

std::unique_ptr<SerialDevice> OpenSerialPort(int port_number, const SerialSettings& settings,
                                             SerialOpenError* error) {
  *error = SerialOpenError{};
  if (installed_opener != nullptr) return installed_opener(port_number, settings, error);
  return OpenSystemSerialPort(port_number, settings, error);
}

}  // namespace platform

}  // namespace firmcaster
