// The windowed carrier: duplex comms with hardware handshaking. Blocks go out at once and stay
// in the layout's window ring until the unit acknowledges them (WindowRing.*).
#include "QuillSub/QuillSub.h"
#include "protocol/BlockCarrier.h"
#include "protocol/LineSpeed.h"
#include "protocol/LinkState.h"
#include "protocol/WindowRing.h"
#include "shell/FatalExit.h"
#include "shell/RunSettings.h"

namespace firmcaster {

namespace {

// The line is reopened with handshaking within this limit.
constexpr int32_t kLineSwitchTimeoutMs = 1000;

void WriteWindowSize(int windowSize) {
  TextSink info = InfoSink();
  WriteText(info, "-- window size = ");
  WriteInt(info, windowSize);
  WriteText(info, "\r\n");
}

class WindowedBlocks final : public BlockCarrier {
 public:
  bool Windowed() const override { return true; }

  void StartTransfer(WindowRing ring, int windowSize) const override {
    SetWindowLimit(ring, windowSize);
    if (RunLink.ProxyMode) {
      WriteText(InfoSink(), "-- using overlapped (duplex) comms through proxy\r\n");
      WriteWindowSize(windowSize);
      return;
    }
    WriteText(InfoSink(), "-- using overlapped (duplex) comms\r\n");
    WriteText(DebugSink(), "-- hardware handshaking enabled\r\n");
    RunSerialLink.HardwareHandshaking = true;
    if (!ChangePacketBaudRate(RunSettings.InitialBaudRate, RunSettings.EvenParity,
                              kLineSwitchTimeoutMs)) {
      FatalError("Unable to change baudrate");
    }
    WriteWindowSize(windowSize);
  }

  void LimitWindow(WindowRing ring, int limit) const override { SetWindowLimit(ring, limit); }

  bool Write(const BlockLayout& layout, const window::Target& target,
             const CarriedBlock& block) const override {
    window::Ring& ring = window::RingOf(layout.window);
    if (!layout.sequenced) {
      return window::Queue(ring, target, block.address, block.address, block.data, block.length);
    }
    const uint16_t word = static_cast<uint16_t>((RunLink.McuBlockSequence & window::kSequenceMask) |
                                                (block.firstPiece ? window::kFirstPieceFlag : 0));
    if (!window::Queue(ring, target, word, block.address, block.data, block.length)) return false;
    RunLink.McuBlockSequence =
        static_cast<uint16_t>((RunLink.McuBlockSequence + 1) & window::kSequenceMask);
    return true;
  }

  bool Finish(const BlockLayout& layout, const window::Target& target) const override {
    return window::Drain(window::RingOf(layout.window), target);
  }
};

}  // namespace

const BlockCarrier& WindowedCarrier() {
  static const WindowedBlocks carrier;
  return carrier;
}

}  // namespace firmcaster
