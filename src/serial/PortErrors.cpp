/*
 * Builds port failure messages from two sources: an open port is asked through its handle, while a
 * port that failed to open has no handle, so its system text is kept in RunSerialLink.
 * RememberOpenErrorText must therefore run before the closed-port and open-failure texts are
 * built. The kept text stays until the next call replaces it.
 */
#include "serial/PortErrors.h"

#include <string>
#include <string_view>

#include "platform/SerialDevice.h"
#include "serial/SerialLinkState.h"

namespace {

constexpr size_t kMaxSystemText = 255;

String PortName(int port) { return String("COM") + String(std::to_string(port)); }

}  // namespace

String SystemErrorLine(const std::string& systemText) {
  // An empty system text is fine here and leaves just "Error: ".
  return String("Error: ") + String(std::string_view(systemText).substr(0, kMaxSystemText));
}

void RememberOpenErrorText(const std::string& systemText) {
  RunSerialLink.LastOpenErrorText = systemText;
}

String PortErrorText(const PortRecord& port) {
  if (port.IsOpen()) return SystemErrorLine(port.handle->LastErrorText());
  if (RunSerialLink.LastOpenErrorText.empty()) return String(kPortNotOpenText);
  return SystemErrorLine(RunSerialLink.LastOpenErrorText);
}

const char* LineErrorText(uint32_t errors) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kLineErrorTexts[] = {
      {platform::kLineFraming, "Comm port framing error"},
      {platform::kLineOverrun, "Comm port overrun"},
      {platform::kLineParity, "Comm port parity error"},
      {platform::kLineBreak, "Comm port break"},
  };
  if (errors == 0) return nullptr;
  for (const auto& entry : kLineErrorTexts) {
    // One message per call: framing and parity set together report framing alone.
    if ((errors & entry.bit) != 0) return entry.text;
  }
  // Reached when bits are set but none is in the table.
  return "Comm port error";
}

bool PortHeldByAnotherProgram(int error) {
  // kErrorNoPermission is left out, so a missing access right does not count as a busy port.
  return error == platform::kErrorAccessDenied || error == platform::kErrorSharingViolation;
}

String OpenFailureText(int port, int error) {
  String text = PortName(port);
  if (error == platform::kErrorNotPresent) return text + " is not present on this computer";
  if (PortHeldByAnotherProgram(error)) return text + " is being used by another application";
  if (error == platform::kErrorInvalidParameter) {
    return text + " does not support requested baud rate";
  }
  if (error == platform::kErrorNoPermission) {
    return text + ": " + SystemErrorLine(RunSerialLink.LastOpenErrorText);
  }
  // Code 31 on port 4 gives "COM4:31:Error: " and the kept text.
  return text + ":" + String(std::to_string(error)) + ":" +
         SystemErrorLine(RunSerialLink.LastOpenErrorText);
}

String PortLostText(const PortRecord& port) {
  String text = PortName(port.portNumber) + " has been disconnected";
  // On a closed port PortErrorText would return the text of an earlier failed open, so the reason
  // is left out.
  if (port.IsOpen()) text += String(" (") + PortErrorText(port) + ")";
  return text;
}
