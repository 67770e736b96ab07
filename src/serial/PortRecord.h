// The one open COM port of the run, with the transmit ring and pending-write slots of its
// started writes.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/SerialDevice.h"

namespace firmcaster {

constexpr uint32_t kTransmitRingSize = 65536;
constexpr int kWriteSlots = 256;

struct PendingWrite {
  uint16_t startPos = 0;
  uint16_t endPos = 0;
  // The device's id of the running write; -1 once the write has been finished with
  // ("no event").
  int writeId = -1;
  // The write finished at once with all its bytes; retired as complete.
  bool doneAtOnce = false;
};

struct PortRecord {
  // The open device; null when closed, so no operation can mistake a closed port for an
  // open one.
  std::unique_ptr<platform::SerialDevice> handle;
  int16_t timeoutMs = 0;
  int16_t portNumber = 0;  // the port the handle belongs to
  uint8_t transmitRing[kTransmitRingSize] = {};
  uint32_t tailPos = 0;
  uint32_t headPos = 0;
  PendingWrite slots[kWriteSlots];
  uint8_t oldestSlot = 0;
  uint8_t nextSlot = 0;

  bool IsOpen() const { return handle != nullptr; }
  // Closes the device and zero-fills the record.
  void Reset();
};

// The one COM port of the run (a run serves one port; a station runs one process per port).
extern PortRecord RunPort;

}  // namespace firmcaster
