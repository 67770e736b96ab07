#include "update/ProgrammingLink.h"

#include <algorithm>

#include "QuillSub/QuillSub.h"
#include "catalogue/ImageContainer.h"
#include "files/FileTransfer.h"
#include "platform/Platform.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LinkState.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

constexpr int32_t kLargestWindowBlock = 128;
constexpr char kBootLoaderMayBeDamaged[] =
    "The unit's boot loader may be damaged; the next run restores the backup fields";

bool boot_sector_window_open = false;

void InfoLine(const char* text) {
  TextSink info = InfoSink();
  WriteText(info, text);
  WriteText(info, "\r\n");
}

void EndCount(const char* lead, const TransferStart& start, int32_t bytesNow) {
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives 32
  // ms.
  const uint32_t elapsed = std::max<uint32_t>(platform::TickCount() - start.tick, 1);
  WriteTransferStatistics(lead, static_cast<uint32_t>(bytesNow - start.bytes), elapsed);
  WriteText(DebugSink(), "COMPLETE\r\n");
}

}  // namespace

void StartProgrammingLink(WindowRing ring, int windowSize) {
  if (RunLink.ProxyMode) InfoLine("-- using proxy");
  LinkCarrier().StartTransfer(ring, windowSize);
}

void EndHardwareHandshaking() {
  if (!RunSerialLink.HardwareHandshaking) return;
  WriteText(DebugSink(), "-- hardware handshaking disabled\r\n");
  RunSerialLink.HardwareHandshaking = false;
}

void TurnOffDuplexForLargeRecord(int32_t length) {
  if (!LinkCarrier().Windowed() || length <= kLargestWindowBlock) return;
  InfoLine("-- overlapped mode turned off (using large packets)");
  RunLink.SetDuplexComms(false);
  RunSettings.VerifyOn = false;
}

bool RecordsReachBuffer(const uint8_t* image, uint32_t imageLength, int32_t bufferSize,
                        bool piecesWhileDuplex, bool& duplex) {
  RecordReader reader(image, imageLength);
  ImageRecord record;
  while (reader.Next(&record)) {
    if (record.length > bufferSize) {
      if (!piecesWhileDuplex || !duplex) return false;
    } else if (record.length > kLargestWindowBlock) {
      duplex = false;
    }
  }
  return true;
}

void OpenBootSectorWindow() {
  boot_sector_window_open = true;
  platform::HoldStops(true);
  SetFailureNote(kBootLoaderMayBeDamaged);
}

void CloseBootSectorWindow() {
  if (!boot_sector_window_open) return;
  boot_sector_window_open = false;
  SetFailureNote(nullptr);
  platform::HoldStops(false);
  platform::CheckInterrupt();
}

TransferStart StartSendCount() { return {platform::TickCount(), RunSerialLink.TotalBytesSent}; }
TransferStart StartReceiveCount() {
  return {platform::TickCount(), RunSerialLink.TotalBytesReceived};
}
void EndSendCount(const TransferStart& start) {
  EndCount("Bytes sent = ", start, RunSerialLink.TotalBytesSent);
}
void EndReceiveCount(const TransferStart& start) {
  EndCount("Bytes received = ", start, RunSerialLink.TotalBytesReceived);
}

bool ReleaseAtLeast(const Unit& unit, int release) {
  // The cast makes release 200 count as -56, so it fails a test for 11, while 127 passes.
  return static_cast<int8_t>(unit.BootLoaderRelease) >= release;
}

}  // namespace firmcaster
