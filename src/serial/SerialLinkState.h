// What the serial layer keeps of the run's link, in one struct with its start values, so
// that one assignment of a fresh value resets it. The protocol layer's part of the link sits
// beside it in protocol/LinkState.h. The large buffers stay with their code: the open port
// and its transmit ring (RunPort, serial/PortRecord.h) and the staging buffers
// (serial/PortIo.h).
#pragma once

#include <cstdint>
#include <string>

#include "QuillSub/DynamicStrings.h"

namespace firmcaster {

constexpr int32_t kDefaultReplyTimeout = 1000;

struct SerialLinkState {
  // How long ReceiveBlock waits for a reply, in ms (set by the baud-rate changes).
  int32_t ReplyTimeout = kDefaultReplyTimeout;
  int32_t TotalBytesSent = 0;
  int32_t TotalBytesReceived = 0;
  // Bytes in the transmit staging buffer (the frame being assembled).
  int32_t TransmitStagingCount = 0;
  // Bytes read from the port and not yet handed out.
  int32_t ReceiveStagingCount = 0;
  // True while the port is opened with CTS output flow control.
  bool HardwareHandshaking = false;
  // The lock file this run made and holds (and removes when it closes the port); empty
  // when none. LockFile is its handle (-1 when none).
  String LockFilePath;
  int LockFile = -1;
  // The system text of the last failed open, for the port error reports.
  std::string LastOpenErrorText;
  // What would help after the last open failed for want of permission (the device's owner,
  // group and mode, the user's groups, the advice); empty otherwise.
  std::string LastOpenAdvice;
};

// The serial part of the one link of the run (a run serves one port; a station runs one
// process per port).
extern SerialLinkState RunSerialLink;

}  // namespace firmcaster
