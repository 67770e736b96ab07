// Moving bytes through the open port: writes that are started and left running, reads
// that collect what has arrived, the staging buffers of the packet engine, and the CTS check.
#pragma once

#include <cstdint>

#include "serial/PortRecord.h"
#include "serial/SerialLinkState.h"

namespace firmcaster {

constexpr int32_t kStagingSize = 65536;

// Transmit staging: the frame being assembled (RunSerialLink.TransmitStagingCount bytes).
extern uint8_t TransmitStaging[kStagingSize];
// Receive staging: bytes read from the port and not yet handed out
// (RunSerialLink.ReceiveStagingCount bytes).
extern uint8_t ReceiveStaging[kStagingSize];

// Bytes whose writes were started, or -1.
int32_t WriteCommPortOverlapped(PortRecord& port, const uint8_t* data, int32_t length);
// Byte count of the retired write, 0 if the oldest write is still running after waitMs, -1.
int32_t CompleteOldestWrite(PortRecord& port, uint32_t waitMs);
// Waits for every pending write; true when all ended with their full length.
bool FlushWrites(PortRecord& port);
// Bytes read (0 when nothing has arrived) or -1.
int32_t ReadCommPortOverlapped(PortRecord& port, uint8_t* buffer, int32_t wanted);
// Bytes read within ReplyTimeout, or -1.
int32_t ReadBlockTimed(PortRecord& port, uint8_t* buffer, int32_t wanted);
// Bytes taken into the transmit staging buffer.
int32_t TransmitBlock(PortRecord& port, const uint8_t* bytes, int32_t length);
// All wanted bytes, or fewer when ReplyTimeout ran out.
int32_t ReceiveBlock(PortRecord& port, uint8_t* destination, int32_t wanted);
// True when CTS is seen within 1000 ms.
bool WaitForCts();
// Reports a block to the comm-error reporter: "[Read(3) 01 45 10]".
void TraceBlock(const char* leading, const uint8_t* bytes, int32_t length, const char* closing);

}  // namespace firmcaster
