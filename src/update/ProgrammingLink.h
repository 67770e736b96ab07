// What the programmer download and the MCU flash writes share: how the link carries bulk
// blocks (proxy, duplex with hardware handshaking, buffered chunks, or stop-and-wait), the
// transfer statistics and the per-block trace lines.
#pragma once

#include <cstdint>

#include "protocol/Window.h"
#include "record/UnitRecord.h"

namespace firmcaster {

// "-- using proxy" through a proxy, then the link's carrier announces the transfer and sets
// it up (protocol/BlockCarrier.h): with duplex comms on a direct link, hardware
// handshaking is switched on (a port that cannot be reopened so ends the run with "Unable to
// change baudrate"). windowSize is the number of blocks kept in flight on the ring while
// duplex comms are on.
void StartProgrammingLink(WindowRing ring, int windowSize);
// Switches hardware handshaking off again when it is on ("-- hardware handshaking
// disabled"); the port itself is switched with the next line change.
void EndHardwareHandshaking();

// A record longer than 128 bytes cannot travel in a duplex window: duplex comms and the
// read-back are turned off for the rest of the run ("-- overlapped mode turned off (using
// large packets)"). Nothing happens for shorter records or without duplex comms.
void TurnOffDuplexForLargeRecord(int32_t length);

// Whether every record of the image can reach a unit buffer of bufferSize bytes: whole, or,
// with piecesWhileDuplex and while duplex comms carry them, cut into buffer-sized pieces. A
// record sent whole that is too long for the duplex window ends duplex comms for the records
// after it, as TurnOffDuplexForLargeRecord does; duplex is the state before the image and
// becomes the state after it. Nothing is sent.
bool RecordsReachBuffer(const uint8_t* image, uint32_t imageLength, int32_t bufferSize,
                        bool piecesWhileDuplex, bool& duplex);

// The boot sector window: from the first write of a boot loader image, which erases the
// boot sector with the backup fields in it, until the programmer has finished that write
// (the backup fields written back, ResetProgrammer answered), a unit cut off may not start
// again. Meanwhile stops wait (every exchange keeps its own time limits), and a run that
// fails adds "The unit's boot loader may be damaged; the next run restores the backup
// fields" after its message. Closing honours a stop recorded meanwhile at once; closing a
// window that is not open does nothing.
void OpenBootSectorWindow();
void CloseBootSectorWindow();

// The time and byte count at the start of a transfer, for its statistics line.
struct TransferStart {
  uint32_t tick = 0;
  int32_t bytes = 0;
};
TransferStart StartSendCount();
TransferStart StartReceiveCount();
// "Bytes sent = ... : Time = ... mS : Data rate = ... baud" then "COMPLETE" on the debug
// output, from the growth of the sent (received) byte count; the time counts at least 1 ms.
void EndSendCount(const TransferStart& start);
void EndReceiveCount(const TransferStart& start);

// Whether a boot loader release counts as at least `release` (releases 128 to 255 are
// negative numbers to the boot loader's own comparisons).
bool ReleaseAtLeast(const Unit& unit, int release);

}  // namespace firmcaster
