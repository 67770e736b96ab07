#include "serial/PortErrors.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/SerialDevice.h"
#include "serial/SerialLinkState.h"

namespace firmcaster {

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

void RememberOpenFailure(const platform::SerialOpenError& failure) {
  RememberOpenErrorText(failure.text);
  RunSerialLink.LastOpenAdvice =
      failure.code == platform::kErrorNoPermission && failure.access.known
          ? AccessAdvice(failure.access)
          : std::string();
}

namespace {

std::string ModeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

bool ReadAndWrite(unsigned mode, unsigned readBit, unsigned writeBit) {
  return (mode & readBit) != 0 && (mode & writeBit) != 0;
}

// What would help a user who may not open the device, first match wins.
std::string AccessHelp(const platform::DeviceAccess& a) {
  const char* const elsewhere =
      "the mode allows it, so something else refuses it (an access control list or a security "
      "module): ask the administrator";
  if (a.user_is_owner) {
    if (!ReadAndWrite(a.mode, 0400, 0200)) {
      return "its mode does not let its owner read and write it: chmod u+rw " + a.path;
    }
    return elsewhere;
  }
  if (ReadAndWrite(a.mode, 0040, 0020)) {
    if (a.user_in_group) return elsewhere;
    if (a.group_lists_user) {
      return "the user was added to group " + a.group + " after logging in: log in again";
    }
    return "add the user to group " + a.group + " (usermod -a -G " + a.group + " " + a.user +
           ") and log in again";
  }
  if (ReadAndWrite(a.mode, 0004, 0002)) return elsewhere;
  return "only its owner " + a.owner + " may read and write it, not its group: ask the " +
         "administrator for access";
}

}  // namespace

std::string AccessAdvice(const platform::DeviceAccess& access) {
  std::string text = access.path + ": owner " + access.owner + ", group " + access.group +
                     ", mode " + ModeText(access.mode) + "; the user " + access.user;
  if (access.user_groups.empty()) {
    text += " is in no group";
  } else {
    text += access.user_groups.size() == 1 ? " is in the group " : " is in the groups ";
    for (size_t i = 0; i < access.user_groups.size(); ++i) {
      if (i > 0) text += ", ";
      text += access.user_groups[i];
    }
  }
  return text + "; " + AccessHelp(access);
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

String OpenFailureText(int port, int error, bool withAdvice) {
  String text = PortName(port);
  if (error == platform::kErrorNotPresent) return text + " is not present on this computer";
  if (PortHeldByAnotherProgram(error)) return text + " is being used by another application";
  if (error == platform::kErrorInvalidParameter) {
    return text + " does not support requested baud rate";
  }
  if (error == platform::kErrorNoPermission) {
    text += String(": ") + String(std::string_view(RunSerialLink.LastOpenErrorText).substr(0, kMaxSystemText));
    if (withAdvice && !RunSerialLink.LastOpenAdvice.empty()) {
      text += String("; ") + String(RunSerialLink.LastOpenAdvice);
    }
    return text;
  }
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

}  // namespace firmcaster
