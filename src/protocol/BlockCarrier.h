// How bulk blocks travel on the link: one carrier per way of carrying, chosen once whenever
// the link's mode changes (LinkState::SetDuplexComms and SetBufferedProtocol, the one place
// that reads the two flags). Windowed (WindowedCarrier.cpp): duplex with hardware
// handshaking, blocks kept in a window ring until acknowledged. Buffered
// (BufferedCarrier.cpp): through a buffering proxy, numbered chunks then a commit.
// Stop-and-wait (StopAndWaitCarrier.cpp): one record written and confirmed before the next.
// What a kind of block looks like on the wire is a BlockLayout, data beside its ring layout
// (ProgrammerWindow, McuWindow); the strings and file blocks keep their own rings. A new way
// of carrying is one file here plus its line in LinkState::ChooseCarrier.
#pragma once

#include <cstdint>

#include "protocol/Window.h"

namespace firmcaster {

namespace window {
struct Target;
}

// What a kind of bulk block needs from whichever carrier takes it.
struct BlockLayout {
  WindowRing window;      // the ring of its windowed blocks
  WindowRing chunks;      // the ring of its chunks through a buffering proxy
  uint8_t commitCommand;  // the commit after the chunks
  uint8_t longCommand;    // a stop-and-wait record above 128 bytes
  bool withResult;        // stop-and-wait replies and commits carry a result byte
  bool sequenced;         // windowed blocks are keyed by the 15-bit block sequence, not the address
};

// One record (or piece of one) of a layout.
struct CarriedBlock {
  uint8_t shortCommand;  // a stop-and-wait record up to 128 bytes
  uint32_t address;
  const uint8_t* data;
  int32_t length;
  bool firstPiece;  // the first piece of a record (sequenced windowed blocks flag it)
};

class BlockCarrier {
 public:
  virtual ~BlockCarrier() = default;
  // Whether blocks stay in flight until acknowledged: records may then be cut into pieces of
  // the unit's buffer, but none may exceed 128 bytes, and the unit's buffer size is not asked.
  virtual bool Windowed() const = 0;
  // The lines that announce a bulk transfer on ring and what the carrier sets up for it;
  // windowSize is the number of blocks kept in flight where the carrier keeps any.
  virtual void StartTransfer(WindowRing ring, int windowSize) const = 0;
  // Keeps at most limit blocks in flight on ring (nothing where none are kept).
  virtual void LimitWindow(WindowRing ring, int limit) const = 0;
  virtual bool Write(const BlockLayout& layout, const window::Target& target,
                     const CarriedBlock& block) const = 0;
  // Waits until every block written in the layout is acknowledged.
  virtual bool Finish(const BlockLayout& layout, const window::Target& target) const = 0;
};

// The carrier of the link as set up: windowed while duplex comms are on, buffered while a
// buffering proxy is in use, else stop-and-wait.
const BlockCarrier& LinkCarrier();

// The carriers, one file each.
const BlockCarrier& WindowedCarrier();
const BlockCarrier& BufferedCarrier();
const BlockCarrier& StopAndWaitCarrier();

}  // namespace firmcaster
