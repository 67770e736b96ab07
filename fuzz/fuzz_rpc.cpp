// The unit commands' reply readers (units/Rpc, the line-speed requests of
// protocol/LineSpeed and the acknowledgements of the window rings, protocol/Window.h) fed
// with whatever a unit might send. Head: flags, then four ops (low
// five bits: which command, high three: a parameter); then the replies (ReplyLine.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ReplyLine.h"
#include "ReplyRecorder.h"
#include "protocol/LineSpeed.h"
#include "protocol/Window.h"
#include "record/UnitRecord.h"
#include "units/Rpc.h"

using namespace firmcaster;

namespace {

using fuzzing::Bytes;

constexpr int kOps = 4;
const uint8_t kBlock[128] = {0x12, 0x34, 0x56, 0x78, 0x9A};

void RunOp(uint8_t op, Unit& unit) {
  const uint8_t param = op >> 5;
  switch (op & 0x1F) {
    case 1: ReadUnitInfo(unit); break;
    case 2: ReadBasicInfo(unit); break;
    case 3: GotoBootLoader(); break;
    case 4: ReadBootLoaderVersion(unit); break;
    case 5: ReadBootLoaderRelease(unit); break;
    case 6: ReadAdvancedInfo(unit); break;
    case 7: ReadExtendedInfo(unit); break;
    case 8: ReadInformationText(unit, static_cast<uint8_t>(param * 37)); break;
    case 9: {
      uint8_t ids[kMaxRemoteUnits];
      int count = 0;
      if (ListRemoteUnits(ids, count) && (count < 0 || count > kMaxRemoteUnits)) __builtin_trap();
      break;
    }
    case 10: ResetSystem(unit); break;
    case 11: {
      uint8_t modbus = 0;
      GetModbusAddress(unit, modbus);
      break;
    }
    case 12: IsVComPort(unit); break;
    case 13: GetBufferSize(unit); break;
    case 14: Reset(unit); break;
    case 15: IsUnitReady(unit); break;
    case 16: {
      uint16_t ids[kMaxDebugLogIds];
      int count = 0;
      if (GetDebugLogs(unit, ids, count) && (count < 0 || count > kMaxDebugLogIds)) __builtin_trap();
      break;
    }
    case 17: {
      ProxySearchResult result;
      SearchFirmcasterProxy(7, result);
      break;
    }
    case 18: OpenFirmcasterProxy(7); break;
    case 19: CloseFirmcasterProxy(7); break;
    case 20: Ping(unit.Address); break;
    case 21: SetUnitBaudRate(unit, param & 1 ? 921600 : 115200); break;
    case 22: SetProgrammerBaudRate(unit, param & 1 ? 460800 : 115200, param & 2); break;
    case 23: SetProxyBaudRate(7, 2, 115200); break;
    case 24: ChangePacketBaudRate(param & 1 ? 57600 : 115200, param & 2, 100); break;
    // The acknowledgements of the window rings (protocol/Window.h): blocks sent, then waited
    // for; with the duplex and buffered flags they go through the rings.
    case 25: {
      for (int i = 0; i <= param; ++i) WriteProgrammerBlock(0x10000000u + i * 128u, kBlock, 128);
      DrainProgrammerBlocks();
      break;
    }
    case 26: {
      for (int i = 0; i <= param; ++i) WriteMcuBlock(unit, 0x8000u + i * 128u, kBlock, 128, i == 0);
      DrainMcuBlocks(unit);
      break;
    }
    case 27: {
      for (int i = 0; i <= param; ++i) SendStringsBlock(i * 128u, kBlock, 128);
      FinishStringsBlocks();
      break;
    }
    default: break;
  }
}

// The head: flags, then the ops.
void RunOps(const uint8_t* head) {
  Unit unit;
  unit.Mode = modeTolvenorSoftware;
  unit.Address = 5;
  unit.SoftwareVersion = 611;
  fuzzing::RunGuarded([&] {
    for (int i = 1; i <= kOps; ++i) RunOp(head[i], unit);
  });
}

void WriteSeeds(const std::string& folder) {
  using fuzzing::kFlagDebug;
  using fuzzing::kFlagDetail;
  fuzzing::WriteReplySeeds(folder,
                           {
                               {"identity", "ta1.bus", {0, 1, 6, 7, 11}},
                               {"identity-trace", "da2-remotes.bus", {kFlagDetail, 2, 7, 9, 12}},
                               {"remotes", "da2-remotes.bus", {kFlagDebug, 9, 16, 13, 15}},
                               {"logs", "da2-logs.bus", {0, 16, 8 | (3 << 5), 20, 1}},
                               {"boot", "ta1.bus", {kFlagDebug, 3, 4, 5, 13}},
                               {"speed", "ta1.bus", {kFlagDebug, 21, 24, 20, 1}},
                               {"jig", "jig-proxy.bus", {kFlagDebug, 17, 18, 23, 19}},
                               {"restart", "ta1.bus", {0, 10, 15, 14, 1}},
                               {"programmer-blocks", "programmer.bus",
                                {kFlagDebug, 25 | (2 << 5), 25, 0, 0}},
                               {"programmer-duplex", "programmer.bus",
                                {fuzzing::kFlagDuplex, 25 | (7 << 5), 26 | (3 << 5), 27 | (2 << 5), 0}},
                               {"mcu-blocks", "programmer.bus", {kFlagDebug, 26 | (4 << 5), 26, 0, 0}},
                               {"buffered", "programmer.bus",
                                {fuzzing::kFlagBuffered, 25 | (3 << 5), 26 | (3 << 5), 0, 0}},
                           },
                           RunOps);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzzing::StartTarget(WriteSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RunReplyInput(data, size, kOps, RunOps);
  return 0;
}
