#include "serial/PortIo.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "QuillSub/QuillSub.h"
#include "platform/Platform.h"
#include "serial/PortErrors.h"
#include "shell/FatalExit.h"

namespace firmcaster {

uint8_t TransmitStaging[kStagingSize];
uint8_t ReceiveStaging[kStagingSize];

namespace {

using platform::SerialDevice;

constexpr uint32_t kRingMask = kTransmitRingSize - 1;
// One byte of the ring stays free, so that head == tail always means "empty".
constexpr uint32_t kMaxInFlight = kTransmitRingSize - 1;
constexpr int32_t kTraceBytes = 17;
// While the ring or the slots are full, the oldest write is waited for in slices of this
// length (the wait ends as soon as the write does).
constexpr uint32_t kFullRingWaitMs = 10;
// After a failed read, ReceiveBlock tries again this much later.
constexpr uint32_t kReceiveRetryMs = 10;
constexpr uint32_t kCtsWaitMs = 1000;

bool WritePending(const PortRecord& port) { return port.oldestSlot != port.nextSlot; }

uint32_t FreeRingSpace(const PortRecord& port) {
  return kMaxInFlight - ((port.headPos - port.tailPos) & kRingMask);
}

void ReportSystemError(const PortRecord& port) { ReportCommError(PortErrorText(port).c_str()); }

// A port that has gone (adapter unplugged, far end closed) cannot come back within the run:
// one clear message instead of retries until every reply time limit has run out.
void EndIfLost(const PortRecord& port) {
  if (port.IsOpen() && port.handle->Lost()) FatalError(PortLostText(port));
}

// After a failed read or write: the line error behind it, if the device knows one.
void ReportLineStateAfterFailure(PortRecord& port) {
  uint32_t errors = 0;
  if (!port.handle->ClearErrors(&errors)) {
    ReportSystemError(port);
    return;
  }
  if (const char* text = LineErrorText(errors)) ReportCommError(text);
}

int32_t ExpectedLength(const PendingWrite& slot) {
  return static_cast<int32_t>((uint32_t{slot.endPos} - uint32_t{slot.startPos}) & kRingMask);
}

void RetireOldest(PortRecord& port) {
  PendingWrite& slot = port.slots[port.oldestSlot];
  port.tailPos = slot.endPos;
  slot = PendingWrite{};
  ++port.oldestSlot;
}

// A write that ended: its full length is good; anything less is a write that timed out.
int32_t EndedWrite(uint32_t transferred, int32_t expected) {
  if (transferred != static_cast<uint32_t>(expected)) {
    ReportCommError("Write error: TIMEOUT");
    return -1;
  }
  return expected;
}

// Delivers up to wanted bytes from the front of the receive staging buffer.
int32_t Deliver(uint8_t* destination, int32_t wanted) {
  const int32_t n = std::min(wanted, RunSerialLink.ReceiveStagingCount);
  if (n <= 0) return 0;
  std::memcpy(destination, ReceiveStaging, static_cast<size_t>(n));
  std::memmove(ReceiveStaging, ReceiveStaging + n,
               static_cast<size_t>(RunSerialLink.ReceiveStagingCount - n));
  RunSerialLink.ReceiveStagingCount -= n;
  return n;
}

}  // namespace

int32_t CompleteOldestWrite(PortRecord& port, uint32_t waitMs) {
  if (!port.IsOpen()) {
    ReportCommError(kPortNotOpenText);
    return -1;
  }
  if (!WritePending(port)) return -1;  // nothing to retire; the slots stay as they are
  PendingWrite& slot = port.slots[port.oldestSlot];
  const int32_t expected = ExpectedLength(slot);
  int32_t result = -1;
  if (slot.doneAtOnce) {
    result = expected;
  } else if (slot.writeId >= 0) {
    uint32_t transferred = 0;
    switch (port.handle->WaitWrite(slot.writeId, waitMs, &transferred)) {
      case SerialDevice::WriteWait::kRunning:
        return 0;
      case SerialDevice::WriteWait::kEnded:
        result = EndedWrite(transferred, expected);
        break;
      case SerialDevice::WriteWait::kFailed:
        ReportSystemError(port);
        EndIfLost(port);
        break;
      case SerialDevice::WriteWait::kWaitFailed:
        ReportCommError("Write error: invalid event");
        break;
    }
    port.handle->FinishWrite(slot.writeId);
    slot.writeId = -1;
  }
  RetireOldest(port);
  return result;
}

bool FlushWrites(PortRecord& port) {
  if (!port.IsOpen()) {
    ReportCommError(kPortNotOpenText);
    return false;
  }
  bool allGood = true;
  while (WritePending(port)) {
    PendingWrite& slot = port.slots[port.oldestSlot];
    bool good = slot.doneAtOnce;
    if (!slot.doneAtOnce && slot.writeId >= 0) {
      uint32_t transferred = 0;
      SerialDevice::WriteWait state;
      do {
        state = port.handle->WaitWrite(slot.writeId, platform::kWaitForever, &transferred);
      } while (state == SerialDevice::WriteWait::kRunning);
      if (state == SerialDevice::WriteWait::kEnded) {
        good = EndedWrite(transferred, ExpectedLength(slot)) >= 0;
      } else if (state == SerialDevice::WriteWait::kFailed) {
        ReportSystemError(port);
      } else {
        ReportCommError("Write error: invalid event");
      }
      port.handle->FinishWrite(slot.writeId);
      slot.writeId = -1;
    }
    if (!good) allGood = false;
    RetireOldest(port);
  }
  return allGood;
}

int32_t WriteCommPortOverlapped(PortRecord& port, const uint8_t* data, int32_t length) {
  const uint32_t start = platform::TickCount();
  if (length <= 0) return 0;
  if (!port.IsOpen()) {
    ReportCommError(kPortNotOpenText);
    return -1;
  }
  const uint32_t limit = port.timeoutMs > 0 ? static_cast<uint32_t>(port.timeoutMs) : 0;
  const uint32_t fullWait = limit != 0 ? limit : kFullRingWaitMs;
  int32_t started = 0;
  while (started < length) {
    if (limit != 0 && platform::TickCount() - start >= limit) return started;
    if (static_cast<uint8_t>(port.nextSlot + 1) == port.oldestSlot) {
      const int32_t retired = CompleteOldestWrite(port, fullWait);
      if (retired < 0) return -1;
      if (retired == 0) continue;
    }
    const uint32_t space = FreeRingSpace(port);
    if (space == 0) {
      if (CompleteOldestWrite(port, fullWait) < 0) return -1;
      continue;
    }
    // One write never wraps: the rest goes into the next write at position 0.
    const uint32_t chunk = std::min(
        {static_cast<uint32_t>(length - started), space, kTransmitRingSize - port.headPos});
    while (WritePending(port)) {
      const int32_t retired = CompleteOldestWrite(port, 0);
      if (retired < 0) return -1;
      if (retired == 0) break;
    }

    const uint8_t slotIndex = port.nextSlot;
    PendingWrite& slot = port.slots[slotIndex];
    slot = PendingWrite{};
    slot.startPos = static_cast<uint16_t>(port.headPos);
    std::memcpy(port.transmitRing + port.headPos, data + started, chunk);
    port.headPos = (port.headPos + chunk) & kRingMask;
    slot.endPos = static_cast<uint16_t>(port.headPos);
    ++port.nextSlot;
    const uint8_t* bytes = port.transmitRing + slot.startPos;
    TraceBlock("<WriteCommPortOverlapped", bytes, static_cast<int32_t>(chunk), ">");
    started += static_cast<int32_t>(chunk);

    int writeId = -1;
    uint32_t written = 0;
    const SerialDevice::WriteStart result =
        port.handle->StartWrite(bytes, chunk, &writeId, &written);
    if (result == SerialDevice::WriteStart::kPending) {
      slot.writeId = writeId;
      continue;
    }
    if (result == SerialDevice::WriteStart::kDone && written == chunk) {
      slot.doneAtOnce = true;  // retired as complete
      continue;
    }
    // Nothing of this write is still running: its slot is given back, so that the failure
    // is not counted a second time by the next read or write.
    port.headPos = slot.startPos;
    slot = PendingWrite{};
    port.nextSlot = slotIndex;
    if (result == SerialDevice::WriteStart::kDone) {
      ReportCommError("Write error: TIMEOUT");
    } else {
      ReportSystemError(port);
      EndIfLost(port);
      ReportLineStateAfterFailure(port);
    }
    return -1;
  }
  return started;
}

int32_t ReadCommPortOverlapped(PortRecord& port, uint8_t* buffer, int32_t wanted) {
  if (wanted <= 0) return 0;
  if (!port.IsOpen()) {
    ReportCommError(kPortNotOpenText);
    return -1;
  }
  const uint32_t limit = port.timeoutMs > 0 ? static_cast<uint32_t>(port.timeoutMs) : 0;
  uint32_t readStarted = platform::TickCount();
  int32_t total = 0;
  while (total < wanted) {
    if (limit != 0 && platform::TickCount() - readStarted >= limit) break;
    // Bytes already read are delivered even when this call then fails; the failure has
    // been reported and shows again on the next call.
    if (WritePending(port) && CompleteOldestWrite(port, 0) < 0) return total > 0 ? total : -1;
    readStarted = platform::TickCount();
    const long got = port.handle->Read(buffer + total, static_cast<uint32_t>(wanted - total));
    if (got < 0) {
      ReportSystemError(port);
      EndIfLost(port);
      ReportLineStateAfterFailure(port);
      return total > 0 ? total : -1;
    }
    if (got == 0) break;
    TraceBlock("[ReadCommPortOverlapped", buffer + total, static_cast<int32_t>(got), "]");
    total += static_cast<int32_t>(got);
  }
  return total;
}

int32_t ReadBlockTimed(PortRecord& port, uint8_t* buffer, int32_t wanted) {
  const uint32_t start = platform::TickCount();
  int32_t total = 0;
  while (total < wanted) {
    const int64_t elapsed = platform::TickCount() - start;
    if (elapsed >= RunSerialLink.ReplyTimeout) break;
    bool woke = false;
    if (port.IsOpen())
      woke = port.handle->WaitForInput(static_cast<uint32_t>(RunSerialLink.ReplyTimeout - elapsed));
    const int32_t got = ReadCommPortOverlapped(port, buffer + total, wanted - total);
    if (got < 0) return -1;
    total += got;
    if (got == 0 && woke) platform::Sleep(1);  // a wake-up without data: do not spin
  }
  return total;
}

int32_t TransmitBlock(PortRecord&, const uint8_t* bytes, int32_t length) {
  if (length <= 0) return 0;
  const int32_t space = kStagingSize - RunSerialLink.TransmitStagingCount;
  if (length > space) {
    WriteText(DebugSink(), "<TRANSMIT BUFFER OVERFLOW>\r\n");
    length = space;
  }
  std::memcpy(TransmitStaging + RunSerialLink.TransmitStagingCount, bytes,
              static_cast<size_t>(length));
  RunSerialLink.TransmitStagingCount += length;
  return length;
}

int32_t ReceiveBlock(PortRecord& port, uint8_t* destination, int32_t wanted) {
  const uint32_t start = platform::TickCount();
  // Never more than the staging buffer can hold.
  wanted = std::clamp<int32_t>(wanted, 0, kStagingSize);
  while (RunSerialLink.ReceiveStagingCount < wanted) {
    const int64_t elapsed = platform::TickCount() - start;
    if (elapsed > RunSerialLink.ReplyTimeout) break;
    bool woke = false;
    if (port.IsOpen()) {
      woke = port.handle->WaitForInput(
          static_cast<uint32_t>(RunSerialLink.ReplyTimeout - elapsed + 1));
    }
    const int32_t got =
        ReadCommPortOverlapped(port, ReceiveStaging + RunSerialLink.ReceiveStagingCount,
                               kStagingSize - RunSerialLink.ReceiveStagingCount);
    if (got < 0) {
      WriteText(DebugSink(), "[RECEIVE FAIL]\r\n");
      platform::Sleep(kReceiveRetryMs);
      continue;
    }
    RunSerialLink.ReceiveStagingCount += got;
    RunSerialLink.TotalBytesReceived += got;
    if (got == 0 && woke) platform::Sleep(1);  // a wake-up without data: do not spin
  }
  return Deliver(destination, wanted);
}

bool WaitForCts() {
  const uint32_t start = platform::TickCount();
  bool failing = false;
  while (RunPort.IsOpen()) {
    bool cts = false;
    if (RunPort.handle->GetCts(&cts)) {
      failing = false;
      if (cts) {
        WriteText(InfoSink(), "-- CTS signal received from unit\r\n");
        return true;
      }
    } else if (!failing) {
      // Reported once per run of failures, not once per poll.
      ReportSystemError(RunPort);
      failing = true;
    }
    if (platform::TickCount() - start > kCtsWaitMs) break;
    platform::Sleep(1);
  }
  if (!RunPort.IsOpen()) ReportCommError(kPortNotOpenText);
  WriteText(InfoSink(), "-- no CTS signal received from unit, overlapped mode disabled\r\n");
  return false;
}

void TraceBlock(const char* leading, const uint8_t* bytes, int32_t length, const char* closing) {
  if (CommErrorReporter == nullptr) return;
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = leading;
  if (length > 0) {
    text += '(';
    text += std::to_string(length);
    text += ')';
  }
  for (int32_t i = 0; i < length; ++i) {
    if (i == kTraceBytes) {
      text += "...";
      break;
    }
    text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  text += closing;
  ReportCommError(text.c_str());
}

}  // namespace firmcaster
