// The state of the link to the units, in one struct with its start values, and the one reset
// of everything the link keeps for a run. The serial layer's part (reply time limit, byte
// counts, staging counts, handshaking, lock file, last open error) is SerialLinkState
// (serial/SerialLinkState.h), reached as RunSerialLink. The large buffers stay with their
// code and are emptied by the reset: the port and its transmit ring (RunPort), the staging
// buffers (serial/PortIo.h), the exchange in progress with its request and reply buffers
// (CurrentExchange, protocol/PacketEngine.h) and the window rings with their slots
// (protocol/Window.h).
#pragma once

#include <cstdint>

#include "serial/SerialLinkState.h"

namespace firmcaster {

class BlockCarrier;

constexpr int32_t kDefaultShortReplyTimeout = 50;

struct LinkState {
  // Stop-and-wait until the link is set up otherwise.
  LinkState();

  // Address the boot loader and flash programmer answer at (discovery sets it to 1 when it
  // begins).
  uint8_t BootAddress = 0;
  // The connected unit's software takes the long ('H') remote-file frames.
  bool LongFramesAllowed = false;
  // Frames carry the proxy header while ProxyMode is on.
  bool ProxyMode = false;
  uint8_t ProxyAddress = 0;
  uint8_t ProxyPort = 0;
  // The direct link's line settings, saved connection setting and unit ID, kept while the
  // proxy is on (DirectSaved tells whether they were).
  bool DirectSaved = false;
  int32_t DirectBaudRate = 0;
  bool DirectEvenParity = false;
  int32_t DirectSavedBaudRate = 0;
  bool DirectSavedEvenParity = false;
  uint8_t DirectUnitId = 0;
  // The short reply-time preset in ms: 50; 100 while a proxy is in use.
  int32_t ShortReplyTimeout = kDefaultShortReplyTimeout;
  // The connection setting saved around a transfer (rate 0 until saved).
  int32_t SavedBaudRate = 0;
  bool SavedEvenParity = false;
  // 15-bit counter of MCU blocks; the MCU programming sets it to 0 at the start of an image.
  uint16_t McuBlockSequence = 0;

  // Duplex (overlapped) comms may be used: -o given and CTS seen. Turned off for the rest of
  // the run when a transfer meets a block longer than 128 bytes.
  void SetDuplexComms(bool on);
  // The target is reached through a proxy that buffers chunks.
  void SetBufferedProtocol(bool on);
  // How bulk blocks travel (protocol/BlockCarrier.h), chosen again by each of the two above.
  const BlockCarrier& Carrier() const { return *carrier; }

  bool operator==(const LinkState&) const = default;

 private:
  // The one reader of the duplex and buffered flags.
  void ChooseCarrier();

  bool duplexComms = false;
  bool bufferedProtocol = false;
  const BlockCarrier* carrier;
};

// The protocol part of the one link of the run (a run serves one port; a station runs one
// process per port).
extern LinkState RunLink;

// The one reset of the link: RunLink and RunSerialLink back to their start values, the port
// let go of, the exchange and the window rings emptied. Used by the program before a run's
// search and by every test fixture that touches the link.
void ResetLinkState();

}  // namespace firmcaster
