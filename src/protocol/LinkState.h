// Process-wide state of the link to the units, beside the engine's own.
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
