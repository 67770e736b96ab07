// The state of the link to the units, reached from one place: the flags that say how the
// unit is reached (boot address, duplex, buffered protocol, long frames, proxy), and the one
// reset of everything the link keeps for a run. The rest of the link's state lives with the
// code that uses it and is reset from here: the port and its buffers (serial/PortRecord.h,
// serial/PortIo.h, serial/PortManagement.h), the exchange in progress
// (protocol/PacketEngine.h), the window rings (protocol/Window.h) and the saved connection
// rate (protocol/LineSpeed.h).
#pragma once

#include <cstdint>

// Address the boot loader and flash programmer answer at.
extern uint8_t BootAddress;
// Duplex (overlapped) comms may be used: -o given and CTS seen. Turned off for the rest of
// the run when a transfer meets a block longer than 128 bytes.
extern bool DuplexComms;
// The target is reached through a proxy that buffers chunks.
extern bool BufferedProtocol;
// The connected unit's software takes long ('H') remote-file frames.
extern bool LongFramesAllowed;
// Frames carry the proxy header while ProxyMode is on.
extern bool ProxyMode;
extern uint8_t ProxyAddress;
extern uint8_t ProxyPort;

// The one reset of the link: every item above and the state listed at the top back to their
// start values, the port let go of. Used by the program before a run's search and by every
// test fixture that touches the link.
void ResetLinkState();
