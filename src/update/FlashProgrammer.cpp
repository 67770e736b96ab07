#include "update/FlashProgrammer.h"

#include <algorithm>

#include "QuillSub/QuillSub.h"
#include "QuillSub/TraceGuard.h"
#include "catalogue/CatalogueData.h"
#include "catalogue/ImageContainer.h"
#include "files/FileTransfer.h"
#include "platform/Platform.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/UnitRequest.h"
#include "protocol/Window.h"
#include "shell/FatalExit.h"
#include "shell/RunReport.h"
#include "shell/RunSettings.h"
#include "units/Rpc.h"
#include "update/ProgrammingLink.h"
#include "wire/BigEndian.h"

namespace firmcaster {

namespace {

constexpr int kRequestAttempts = 8;
// The start and reset requests cycle through three line settings, four rounds.
constexpr int kRestartAttempts = 12;
constexpr int32_t kExamineBlock = 128;
constexpr int32_t kRestartSwitchTimeoutMs = 100;
constexpr int32_t kLineSwitchTimeoutMs = 1000;
constexpr uint32_t kStartPauseMs = 100;
constexpr int32_t kProgrammerRate = 115200;
constexpr int32_t kFallbackRate = 9600;
// Duplex window of the download; H8S2145 units and boot loaders before release 18 keep up
// with one block in flight.
constexpr int kDownloadWindow = 8;
constexpr int kSmallDownloadWindow = 1;
constexpr int kSmallWindowBelowRelease = 18;
constexpr uint8_t kProgrammerMode = 1;
constexpr char kBufferTooSmall[] = "Unable to update unit: buffer size is too small";

void TraceRpc(const char* name) {
  TextSink debug = DebugSink();
  WriteText(debug, "RPC: ");
  TraceLine(name);
}

// Sends one command to BootAddress and waits for a reply of exactly the length given. The default
// of a single attempt suits the start and reset loops, which must change the line between tries;
// the version and mode requests pass 8 because their line is already settled.
bool Exchange(uint8_t command, const uint8_t* params, int32_t paramCount, uint8_t* reply,
              int32_t replyLength, int attempts = 1) {
  return ExchangeCommand({RunLink.BootAddress, command, params, paramCount}, reply, replyLength,
                         attempts);
}

// The line for attempt i of a start or reset: the current settings, 115200 without parity,
// 9600 without parity, in turn.
void SwitchForAttempt(int attempt, bool currentOnly) {
  // Attempts 0, 3, 6 and 9 keep this rate and parity. Attempt 4 gives 4 % 3 = 1 and so 115200,
  // attempt 5 gives 2 and so 9600. With currentOnly set, each attempt stays here.
  int32_t rate = RunSettings.InitialBaudRate;
  bool even = RunSettings.EvenParity;
  if (!currentOnly && attempt % 3 == 1) {
    rate = kProgrammerRate;
    even = false;
  } else if (!currentOnly && attempt % 3 == 2) {
    rate = kFallbackRate;
    even = false;
  }
  // A port that refuses the setting ends the run at once; it doesn't count as a failed attempt.
  if (!ChangePacketBaudRate(rate, even, kRestartSwitchTimeoutMs)) {
    FatalError("Unable to change baudrate");
  }
}

void SwitchLineOrEnd(int32_t rate, bool even) {
  if (!ChangePacketBaudRate(rate, even, kLineSwitchTimeoutMs)) {
    FatalError("Unable to change baudrate");
  }
}

void ProgrammerSpeedOrEnd(const Unit& unit, bool olderTable) {
  if (!SetProgrammerBaudRate(unit, RunSettings.ProgrammingBaudRate, olderTable)) {
    FatalError("Unable to change baud rate");
  }
}

// "Examine returned different data at 00000012 got 34 expected 56" and "Verify error" for
// every differing byte; true when all matched.
bool CompareExamined(uint32_t address, const uint8_t* got, const uint8_t* expected,
                     int32_t count) {
  // The loop carries on after a mismatch so that each bad byte gets its own line, with its own
  // address.
  bool same = true;
  for (int32_t i = 0; i < count; ++i) {
    if (got[i] == expected[i]) continue;
    same = false;
    TextSink debug = DebugSink();
    WriteText(debug, "Examine returned different data at ");
    WriteHex(debug, address + static_cast<uint32_t>(i), 8);
    WriteText(debug, " got ");
    WriteHex(debug, got[i], 2);
    WriteText(debug, " expected ");
    WriteHex(debug, expected[i], 2);
    WriteText(debug, "\r\n");
    WriteText(InfoSink(), "Verify error\r\n");
  }
  return same;
}

// One Examine of a block: the reply must echo the address and count.
bool ExamineBlock(uint32_t address, int32_t count, uint8_t* data) {
  // Four address bytes, high byte first, then the count: 128 bytes at 0x10000080 go out as 10 00
  // 00 80 80. The reply repeats these five bytes before the data, hence 5 + count.
  uint8_t request[5];
  StoreBigEndianLong(request, address);
  request[4] = static_cast<uint8_t>(count);
  uint8_t reply[5 + kExamineBlock];
  if (!Exchange(kCmdExamine, request, sizeof request, reply, 5 + count)) return false;
  // Without the echo check, a reply meant for another block could be compared with this one. data
  // is written only once the echo fits, so callers must not read it after false.
  if (BigEndianLong(reply) != address || reply[4] != count) return false;
  std::copy(reply + 5, reply + 5 + count, data);
  return true;
}

// Every record was checked against the unit's buffer before the download began.
bool WriteRecords(RecordReader& reader, uint32_t dataTotal) {
  uint32_t done = 0;
  ImageRecord record;
  while (reader.Next(&record)) {
    WriteBlockLine("Downloading $", record.address, record.length);
    TurnOffDuplexForLargeRecord(record.length);
    if (!WriteProgrammerBlock(record.address, record.data, record.length)) return false;
    done += record.length;
    ShowProgress(done, dataTotal);
  }
  if (!reader.AtEnd()) return false;
  return FinishProgrammerBlocks();
}

// Walks the image again with a reader of its own, since the one used for writing has already
// reached its end.
bool VerifyRecords(const uint8_t* image, uint32_t imageLength) {
  RecordReader reader(image, imageLength);
  const uint32_t dataTotal = reader.DataTotal();
  uint32_t done = 0;
  ImageRecord record;
  while (reader.Next(&record)) {
    WriteBlockLine("Verifying $", record.address, record.length);
    if (!VerifyMemory(record.address, record.data, record.length)) return false;
    done += record.length;
    ShowProgress(done, dataTotal);
  }
  return reader.AtEnd();
}

}  // namespace

bool DownloadFlashProgrammer(Unit& unit, const uint8_t* image, uint32_t imageLength,
                             const char* name) {
  if (image == nullptr) FatalError("Cannot update unit: there is no flash programmer for this unit");
  // Nothing of the sample catalogue goes into a unit unless asked for.
  RequireWritableCatalogue();
  // A record the boot loader cannot take is refused before anything reaches the unit.
  if (!ProgrammerFits(unit, image, imageLength)) FatalError(kBufferTooSmall);
  {
    TextSink info = InfoSink();
    WriteText(info, "Downloading ");
    WriteText(info, name != nullptr && name[0] != '\0' ? name : "programmer");
    WriteText(info, "...\r\n");
  }
  const bool smallWindow =
      DownloadsOneBlockAtATime(unit.McuType) || !ReleaseAtLeast(unit, kSmallWindowBelowRelease);
  StartProgrammingLink(WindowRing::kProgrammerBlocks,
                       smallWindow ? kSmallDownloadWindow : kDownloadWindow);
  ProgrammerSpeedOrEnd(unit, !ReleaseAtLeast(unit, kNewerRateTableRelease));

  RecordReader reader(image, imageLength);
  {
    ScopedQuietTrace quiet;
    runreport::SetTransferSubject("flashProgrammer");
    const TransferStart sent = StartSendCount();
    if (!WriteRecords(reader, reader.DataTotal())) return false;
    EndProgress();
    EndSendCount(sent);

    if (RunSettings.VerifyOn && unit.BootLoaderVersion != 1) {
      WriteText(InfoSink(), "Verifying programmer...");
      const TransferStart received = StartReceiveCount();
      if (!VerifyRecords(image, imageLength)) return false;
      EndProgress();
      EndReceiveCount(received);
    }
  }
  // Whether the start was heard shows when the programmer answers below.
  TransferToRamProgram(reader.StartAddress());
  unit.Mode = modeFlashProgrammer;
  EndHardwareHandshaking();
  if (ProgrammerKeepsLine(unit.McuType)) {
    SwitchLineOrEnd(RunSettings.InitialBaudRate, RunSettings.EvenParity);
  } else {
    SwitchLineOrEnd(kProgrammerRate, false);
    ProgrammerSpeedOrEnd(unit, false);
    if (!GetProgrammerVersion(unit) ||
        (RunLink.ProxyMode && !ConfigureProgrammer(unit, kProgrammerMode))) {
      FatalError("Unable to connect to programmer");
    }
  }
  GetBufferSize(unit);
  return true;
}

bool ProgrammerFits(const Unit& unit, const uint8_t* image, uint32_t imageLength) {
  // The download never cuts a record into pieces.
  bool duplex = false;
  return RecordsReachBuffer(image, imageLength, unit.BufferSize, false, duplex);
}

void RequireProgrammerFits(Unit& unit, const uint8_t* image, uint32_t imageLength,
                           bool restartWhenRefused) {
  if (ProgrammerFits(unit, image, imageLength)) return;
  if (restartWhenRefused) Reset(unit);
  FatalError(kBufferTooSmall);
}

// Splits the range into blocks, so 300 bytes are read as 128, 128 and 44. The first block that
// never matches ends the check, and later blocks aren't read.
bool VerifyMemory(uint32_t address, const uint8_t* expected, int32_t count) {
  if (count <= 0) return false;
  for (int32_t offset = 0; offset < count; offset += kExamineBlock) {
    const int32_t length = std::min(kExamineBlock, count - offset);
    const uint32_t at = address + static_cast<uint32_t>(offset);
    bool matched = false;
    // A mismatch is retried just like a lost reply, so a fault in one reading can still pass on
    // the next. The price is that a byte that is really wrong is reported up to 8 times.
    for (int attempt = 0; attempt < kRequestAttempts && !matched; ++attempt) {
      uint8_t got[kExamineBlock];
      matched = ExamineBlock(at, length, got) && CompareExamined(at, got, expected + offset, length);
    }
    if (!matched) return false;
  }
  return true;
}

bool TransferToRamProgram(uint32_t startAddress) {
  {
    TextSink debug = DebugSink();
    WriteText(debug, "RPC: Transfer to RAM program at $");
    WriteHex(debug, startAddress, 8);
    WriteText(debug, "\r\n");
  }
  uint8_t request[4];
  StoreBigEndianLong(request, startAddress);
  for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
    SwitchForAttempt(attempt, false);
    // No answer means moving on to the next line setting. On success the line stays at the setting
    // that worked, and the caller has to switch it from there.
    if (!Exchange(kCmdTransferToRamProgram, request, sizeof request, nullptr, 0)) continue;
    TraceLine("COMPLETE");
    // Gives the started program time before anything else is sent to it.
    platform::Sleep(kStartPauseMs);
    return true;
  }
  TraceLine("FAILED");
  return false;
}

bool GetProgrammerVersion(Unit& unit) {
  if (!AnswersProgrammerSetup(unit.McuType)) return true;
  TraceRpc("GetProgrammerVersion");
  uint8_t reply[2];
  if (!Exchange(kCmdGetProgrammerVersion, nullptr, 0, reply, sizeof reply, kRequestAttempts)) {
    TraceLine("FAILED");
    return false;
  }
  unit.ProgrammerVersionMajor = reply[0];
  unit.ProgrammerVersionMinor = reply[1];
  TraceLine("COMPLETE");
  return true;
}

bool ConfigureProgrammer(const Unit& unit, uint8_t mode) {
  if (!AnswersProgrammerSetup(unit.McuType)) return true;
  TraceRpc("ConfigureProgrammer");
  const bool done = Exchange(kCmdConfigureProgrammer, &mode, 1, nullptr, 0, kRequestAttempts);
  TraceLine(done ? "COMPLETE" : "FAILED");
  return done;
}

bool ResetProgrammer(const Unit& unit) {
  TraceRpc("ResetProgrammer");
  const bool keepsLine = ProgrammerKeepsLine(unit.McuType);
  for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
    SwitchForAttempt(attempt, keepsLine);
    if (!Exchange(kCmdResetProgrammer, nullptr, 0, nullptr, 0)) continue;
    TraceLine("COMPLETE");
    // The programmer has finished the write: a boot sector written in it is whole.
    CloseBootSectorWindow();
    if (keepsLine) {
      SwitchLineOrEnd(RunSettings.InitialBaudRate, RunSettings.EvenParity);
      return true;
    }
    SwitchLineOrEnd(kProgrammerRate, false);
    ProgrammerSpeedOrEnd(unit, false);
    if (RunLink.ProxyMode && !ConfigureProgrammer(unit, kProgrammerMode)) {
      FatalError("Unable to connect to programmer");
    }
    return true;
  }
  TraceLine("FAILED");
  return false;
}

}  // namespace firmcaster
