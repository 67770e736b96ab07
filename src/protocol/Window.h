// Windowed transfers: bulk blocks are sent at once and remembered in a ring of slots until
// the unit acknowledges them, so that several blocks are on the wire while the program
// reads the acknowledgements of earlier ones. Six rings: programmer chunks and MCU chunks
// (collected by a buffering proxy and then committed), programmer blocks and strings blocks
// (acknowledged one by one, in any order), MCU blocks (acknowledged cumulatively by
// sequence number) and file blocks (acknowledged cumulatively, or refused). Also the
// stop-and-wait writes used when no window may be used.
//
// All exchanges go through the packet engine on the process-wide RunPort, and every reply is
// awaited with the current ReplyTimeout. A write or wait that fails empties its ring, so the
// next transfer never starts with stale blocks outstanding.
//
// The ring mechanism is in WindowRing.*, each layout in a file of its own: ProgrammerWindow,
// McuWindow, FileWindow, StringsWindow and the chunks of BufferedCarrier. How the programmer
// and MCU records travel is the link's carrier (BlockCarrier.h): windowed, buffered or
// stop-and-wait, one file each.
#pragma once

#include <cstdint>

#include "protocol/LinkState.h"
#include "record/UnitRecord.h"

namespace firmcaster {

// Largest block a slot holds (and a windowed request carries).
constexpr int32_t kWindowBlockSize = 128;

enum class WindowRing {
  kProgrammerChunks,
  kMcuChunks,
  kProgrammerBlocks,
  kMcuBlocks,
  kFileBlocks,
  kStringsBlocks,
};

// Most blocks in flight on a ring. The limit is kept between 1 and the ring's capacity
// (slots - 1). The programmer-block, MCU-block and strings-block limits are chosen by the
// transfers for the unit at hand; every ring starts at 8.
void SetWindowLimit(WindowRing ring, int limit);
int WindowLimit(WindowRing ring);
// Blocks sent and not yet retired.
int WindowOutstanding(WindowRing ring);
// Empties one ring / every ring (and resets the limits; part of ResetLinkState).
void EmptyWindow(WindowRing ring);
void ResetWindows();

// --- Flash programmer download ------------------------------------------------------------

// Writes one record at a flash address on the link's carrier (protocol/BlockCarrier.h):
// queued in the programmer-block window when windowed, sent as chunks plus a commit when
// buffered, else written stop-and-wait (0x20 up to 128 bytes, 0x24 above).
bool WriteProgrammerBlock(uint32_t address, const uint8_t* data, int32_t length);
// Waits, on the link's carrier, until every programmer block written is acknowledged.
bool FinishProgrammerBlocks();
// Waits until the oldest programmer block is acknowledged and retires it. True at once when
// none is outstanding.
bool WaitProgrammerBlock();
// WaitProgrammerBlock until none is outstanding.
bool DrainProgrammerBlocks();

// --- MCU flash programming ----------------------------------------------------------------

// As WriteProgrammerBlock, for the MCU flash; the first piece of a record carries the
// first-piece flag in its sequence word (windowed).
bool WriteMcuBlock(const Unit& unit, uint32_t address, const uint8_t* data, int32_t length,
                   bool firstPiece);
// As FinishProgrammerBlocks, for the MCU blocks.
bool FinishMcuBlocks(const Unit& unit);
// Reads acknowledgements until at least the oldest MCU block is retired; false when the unit
// reported a failure or no acknowledgement came. True at once when none is outstanding.
bool WaitMcuBlock(const Unit& unit);
// WaitMcuBlock until none is outstanding.
bool DrainMcuBlocks(const Unit& unit);

// --- Remote file blocks -------------------------------------------------------------------

// Empties the file ring when a remote file is opened or created; longFrames is the flag
// the file was opened with (it selects the long 'H' data frames when the unit takes them).
void StartFileRing(bool longFrames);
// Sends one file data block (no reply awaited, nothing queued).
void SendFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                   const uint8_t* data, int32_t length);
// Queues one block (at most 128 bytes) of the open file: waits for the oldest block first
// when the window is full, then sends it and keeps it until it is acknowledged.
bool QueueFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo, uint32_t offset,
                    const uint8_t* data, int32_t length);
// Waits until the oldest file block is acknowledged (recovering the line when the unit
// refuses a block or stays silent). True at once when none is outstanding.
bool WaitFileBlock(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo);
// Waits until every file block is acknowledged.
bool OverlappedWriteFinish(uint8_t unitAddress, uint8_t driveNo, uint16_t fileNo);

// --- Strings file blocks (duplex mode) ------------------------------------------------------

// Queues one block (at most 128 bytes) of the strings file.
bool SendStringsBlock(uint32_t offset, const uint8_t* data, int32_t length);
// Waits until the oldest strings block is acknowledged. True at once when none is
// outstanding.
bool WaitStringsBlock();
// Waits until every strings block is acknowledged.
bool FinishStringsBlocks();

}  // namespace firmcaster
