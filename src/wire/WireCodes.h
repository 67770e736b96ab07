// The codes on the wire: the function code after the address byte, the command group and
// the command codes of the unit commands, and the codes of the remote-file data frames. The
// one table every request builder and reply check takes its codes from.
#pragma once

#include <cstdint>

namespace firmcaster {

// --- Function codes (the byte after the address) --------------------------------------------

// A unit command: the command group and the command code follow.
constexpr uint8_t kFunctionCommand = 0x45;
// The ping and its answer.
constexpr uint8_t kFunctionPing = 0x41;
constexpr uint8_t kFunctionPingReply = 0x42;
// Remote-file data frames (read-ahead and the file-block window); the long form carries a
// form byte whose low nibble is kLongFrameForm.
constexpr uint8_t kFunctionFileFrame = 'G';
constexpr uint8_t kFunctionLongFrame = 'H';
constexpr uint8_t kLongFrameForm = 0x04;

// The sub-codes of the file data frames.
constexpr uint8_t kFileFrameReadRequest = '0';
constexpr uint8_t kFileFrameReadReply = '1';
constexpr uint8_t kFileFrameWrite = '2';
constexpr uint8_t kFileFrameAcknowledge = '3';
constexpr uint8_t kFileFrameRefuse = '4';

// --- Unit commands ----------------------------------------------------------------------------

// Every unit command carries this group before its command code; the reply echoes both as
// one 16-bit word (0x1000 + command code).
constexpr uint8_t kCommandGroup = 0x10;

// The same code can mean different things to the unit's software, its boot loader and the
// flash programmer (0x30, 0x31, 0x33); the comment names who serves it.
constexpr uint8_t kCmdReadUnitInfo = 0x10;             // software; boot loader at address 1
constexpr uint8_t kCmdGotoBootLoader = 0x11;           // software
constexpr uint8_t kCmdReadBootLoaderVersion = 0x12;    // boot loader
constexpr uint8_t kCmdReadBootLoaderRelease = 0x13;    // boot loader
constexpr uint8_t kCmdReadAdvancedInfo = 0x14;         // software
constexpr uint8_t kCmdReadExtendedInfo = 0x15;         // software
constexpr uint8_t kCmdReadInformationText = 0x16;      // software
constexpr uint8_t kCmdListRemoteUnits = 0x17;          // software
constexpr uint8_t kCmdResetSystem = 0x18;              // software
constexpr uint8_t kCmdCheckManufacturingFields = 0x19; // software
constexpr uint8_t kCmdGetModbusAddress = 0x1B;         // software
constexpr uint8_t kCmdIsVComPort = 0x1C;               // software
constexpr uint8_t kCmdGetBufferSize = 0x1F;            // boot loader release 11 and later
constexpr uint8_t kCmdOlderGetBufferSize = 0x91;       // boot loader release 10
constexpr uint8_t kCmdProgrammerBlock = 0x20;          // boot loader; also the duplex window
constexpr uint8_t kCmdExamine = 0x21;                  // boot loader
constexpr uint8_t kCmdTransferToRamProgram = 0x22;     // boot loader
constexpr uint8_t kCmdSetProgrammerBaudRate = 0x23;    // boot loader release 11 and later
constexpr uint8_t kCmdOlderSetProgrammerBaudRate = 0x90;  // older boot loaders
constexpr uint8_t kCmdProgrammerLongBlock = 0x24;      // boot loader, more than 128 bytes
constexpr uint8_t kCmdOpenFile = 0x26;                 // software
constexpr uint8_t kCmdReadFile = 0x27;                 // software
constexpr uint8_t kCmdCreateFile = 0x29;               // software
constexpr uint8_t kCmdSetFileProperties = 0x2B;        // software
constexpr uint8_t kCmdCloseFile = 0x2C;                // software
constexpr uint8_t kCmdGetFileAttributes = 0x2F;        // software
constexpr uint8_t kCmdSetUnitBaudRate = 0x30;          // software
constexpr uint8_t kCmdMcuBlock = 0x40;                 // flash programmer
constexpr uint8_t kCmdMcuBlockH8S2145 = 0x30;          // flash programmer on H8S2145 units
constexpr uint8_t kCmdMcuWindowBlock = 0x41;           // flash programmer, duplex window
constexpr uint8_t kCmdMcuWindowBlockH8S2145 = 0x31;    // the same on H8S2145 units
constexpr uint8_t kCmdGetProgrammerVersion = 0x31;     // flash programmer (not H8S2145)
constexpr uint8_t kCmdReset = 0x32;                    // software; boot loader, programmer
constexpr uint8_t kCmdIsUnitReady = 0x33;              // software
constexpr uint8_t kCmdResetProgrammer = 0x33;          // flash programmer
constexpr uint8_t kCmdGetDebugLogs = 0x34;             // software
constexpr uint8_t kCmdEraseRange = 0x35;               // flash programmer
constexpr uint8_t kCmdEraseFMS = 0x36;                 // flash programmer
constexpr uint8_t kCmdChunk = 0x38;                    // boot loader, programmer (proxy)
constexpr uint8_t kCmdProgrammerCommit = 0x39;         // boot loader
constexpr uint8_t kCmdMcuCommit = 0x3A;                // flash programmer
constexpr uint8_t kCmdConfigureProgrammer = 0x3B;      // flash programmer
constexpr uint8_t kCmdSearchFirmcasterProxy = 0x3C;    // software
constexpr uint8_t kCmdSetProxyBaudRate = 0x3D;         // software (the proxy)
constexpr uint8_t kCmdOpenFirmcasterProxy = 0x3E;      // software
constexpr uint8_t kCmdCloseFirmcasterProxy = 0x3F;     // software
constexpr uint8_t kCmdMcuLongBlock = 0x42;             // flash programmer, more than 128 bytes
constexpr uint8_t kCmdWriteBackupFields = 0x50;        // flash programmer
constexpr uint8_t kCmdReadBackupFields = 0x51;         // flash programmer
constexpr uint8_t kCmdUpdateManufacturingFields = 0x52;    // flash programmer
constexpr uint8_t kCmdPreserveManufacturingFields = 0x53;  // flash programmer
constexpr uint8_t kCmdGetStringFileAttributes = 0x58;  // flash programmer
constexpr uint8_t kCmdWriteStringsBlock = 0x59;        // flash programmer; also its window
constexpr uint8_t kCmdVerifyStringsBlock = 0x5A;       // flash programmer

// The 16-bit echo of a command in its reply.
constexpr uint16_t CommandEcho(uint8_t command) {
  return static_cast<uint16_t>(kCommandGroup << 8 | command);
}

}  // namespace firmcaster
