// Opening a COM port: through the backend, unless a test has installed an in-memory port.
#include "platform/SerialDevice.h"

namespace platform {

namespace {
SerialOpener installed_opener = nullptr;
}  // namespace

void SetSerialOpener(SerialOpener opener) { installed_opener = opener; }

std::unique_ptr<SerialDevice> OpenSerialPort(int port_number, const SerialSettings& settings,
                                             SerialOpenError* error) {
  *error = SerialOpenError{};
  if (installed_opener != nullptr) return installed_opener(port_number, settings, error);
  return OpenSystemSerialPort(port_number, settings, error);
}

}  // namespace platform
