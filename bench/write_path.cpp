// The write path's speed: a software image written into the MCU flash of the in-process
// virtual unit through the program's own MCU writes, on a line paced at wire time (11 bits a
// byte at 8N2) with a 1 ms unit turnaround, in each way of carrying the blocks, at 115200 and
// 921600 baud. For each it prints the payload rate, its fraction of the raw line rate and its
// fraction of the mode's protocol bound: the payload over the time that the mode's own
// request frames, acknowledgements and turnarounds must take on the line. Also the program's
// CPU time (the line model and the simulated unit left out) against the line time, and the
// peak memory of the whole process. It prints and judges nothing, so a slow machine never fails a build.
//
//   write_path [image-KiB]    (default 256)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QuillSub/QuillSub.h"
#include "catalogue/ImageContainer.h"
#include "platform/Platform.h"
#include "protocol/LinkState.h"
#include "protocol/PacketEngine.h"
#include "serial/PortIo.h"
#include "serial/PortManagement.h"
#include "shell/RunSettings.h"
#include "update/McuFlash.h"
#include "update/PacedPort.h"
#include "wire/BigEndian.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kImageStart = 0x10000;
constexpr uint64_t kTurnaroundUs = 1000;
constexpr double kBitsPerByte = 11.0;  // start, 8 data, 2 stop

enum class Mode { kLargeStopAndWait, kDuplex128, kStopAndWait128 };

struct ModeInfo {
  const char* name;
  uint32_t record;      // record length of the image
  uint16_t buffer;      // the programmer's buffer
  bool duplex;
  uint32_t requestHead;  // bytes of a request besides its data (head, fields, CRC)
  uint32_t reply;        // bytes of an acknowledgement (echo, fields, status, CRC)
};

ModeInfo Info(Mode mode) {
  switch (mode) {
    case Mode::kLargeStopAndWait:
      // head 4, address 4, length 2, CRC 2; reply: echo 4, address 4, length 2, status, CRC 2
      return {"LARGE records, stop-and-wait", 8192, 8192, false, 12, 13};
    case Mode::kDuplex128:
      // head 4, sequence 2, address 4, count 1, CRC 2; its acknowledgement runs the other way
      return {"128-byte duplex, window 8", 128, 128, true, 13, 14};
    case Mode::kStopAndWait128:
      // head 4, address 4, count 1, CRC 2; reply: echo 4, address 4, count 1, status, CRC 2
      return {"128-byte stop-and-wait", 128, 128, false, 11, 12};
  }
  return {};
}

Bytes Image(uint32_t bytes, uint32_t record) {
  Bytes image(8);
  StoreBigEndianLong(image.data(), kImageStart);
  StoreBigEndianLong(image.data() + 4, bytes);
  for (uint32_t at = 0; at < bytes; at += record) {
    uint8_t head[6];
    StoreBigEndianLong(head, kImageStart + at);
    StoreBigEndianWord(head + 4, static_cast<uint16_t>(record));
    image.insert(image.end(), head, head + 6);
    // Byte n of the image is n * 7 + 3: what the flash must hold afterwards.
    for (uint32_t i = 0; i < record; ++i) image.push_back(static_cast<uint8_t>((at + i) * 7 + 3));
  }
  image.insert(image.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  return image;
}

// Seconds the mode's own frames must take for the image: stop-and-wait sends a request, waits
// the turnaround and reads the acknowledgement before the next; duplex keeps the forward line
// busy with requests while the acknowledgements come back the other way, so only the last
// acknowledgement and one turnaround add to the requests.
double BoundSeconds(const ModeInfo& m, uint32_t payload, double byteSeconds) {
  const double blocks = static_cast<double>(payload) / m.record;
  const double request = (m.record + m.requestHead) * byteSeconds;
  const double turnaround = kTurnaroundUs / 1e6;
  if (m.duplex) return blocks * request + turnaround + m.reply * byteSeconds;
  return blocks * (request + turnaround + m.reply * byteSeconds);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

struct Result {
  bool written = false;
  double lineSeconds = 0;
  double cpuSeconds = 0;
};

Result Run(Mode mode, int32_t rate, uint32_t payload) {
  const ModeInfo m = Info(mode);
  sim::UnitConfig unit;
  unit.name = "bench unit";
  unit.cardNumber = 648;
  unit.circuitCode = 6;
  unit.mcuType = kMcuLpc4078;
  unit.mode = sim::UnitMode::kProgrammer;
  unit.rate = static_cast<uint32_t>(rate);
  unit.bootRate = static_cast<uint32_t>(rate);
  unit.bufferSize = m.buffer;
  unit.programmerBufferSize = m.buffer;
  paced::PacedPort port(unit);
  port.Line().SetTurnaroundUs(kTurnaroundUs);
  port.Install();

  RunSettings = RunSettingsRecord{};
  RunSettings.PortNumber = 1;
  RunSettings.InitialBaudRate = rate;
  InstallOutputGates();
  ResetLinkState();
  RunLink.BootAddress = 1;
  RunLink.DuplexComms = m.duplex;
  Result result;
  if (!OpenPortDevice(RunPort, 1, rate, 2, false, false, false, 0)) return result;
  RunSerialLink.ReplyTimeout = BaseReplyTimeout;

  Unit record;
  record.Mode = modeFlashProgrammer;
  record.Address = 5;
  record.McuType = kMcuLpc4078;
  record.BufferSize = m.buffer;
  const Bytes image = Image(payload, m.record);

  const uint64_t startUs = port.NowUs();
  const double startCpu = CpuSeconds();
  result.written = ProgramMcuFlash(record, image.data(), image.size(), nullptr);
  // The program's own CPU time: the line model and the simulated unit are left out.
  // (The two clocks differ by their granularity; a share below it reads as 0.)
  result.cpuSeconds = std::max(0.0, CpuSeconds() - startCpu - port.HarnessCpuSeconds());
  result.lineSeconds = static_cast<double>(port.NowUs() - startUs) / 1e6;
  const Bytes held = port.TheUnit().McuFlash().Read(kImageStart, payload);
  for (uint32_t i = 0; i < payload && result.written; ++i) {
    if (held[i] != static_cast<uint8_t>(i * 7 + 3)) result.written = false;
  }
  ResetLinkState();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t kib = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 256;
  const uint32_t payload = (kib == 0 ? 256 : kib) * 1024;
  platform::ScriptedConsole console;  // the program's own lines are not part of the table
  platform::SetConsole(&console);
  StartMicroClock();

  std::printf("Write path: %u KiB image, 8N2 (11 bits a byte), unit turnaround %.0f ms\n\n",
              payload / 1024, kTurnaroundUs / 1000.0);
  std::printf("%-30s %7s %10s %9s %9s %9s %7s\n", "mode", "baud", "bytes/s", "of line",
              "of bound", "line s", "CPU");
  for (int32_t rate : {115200, 921600}) {
    const double byteSeconds = kBitsPerByte / rate;
    const double lineBytesPerSecond = rate / kBitsPerByte;
    for (Mode mode : {Mode::kLargeStopAndWait, Mode::kDuplex128, Mode::kStopAndWait128}) {
      const ModeInfo m = Info(mode);
      const Result r = Run(mode, rate, payload);
      if (!r.written) {
        std::printf("%-30s %7d  FAILED: the flash does not hold the image\n", m.name, rate);
        continue;
      }
      const double bytesPerSecond = payload / r.lineSeconds;
      const double bound = payload / BoundSeconds(m, payload, byteSeconds);
      std::printf("%-30s %7d %10.0f %9.3f %9.3f %9.2f %6.2f%%\n", m.name, rate, bytesPerSecond,
                  bytesPerSecond / lineBytesPerSecond, bytesPerSecond / bound, r.lineSeconds,
                  100.0 * r.cpuSeconds / r.lineSeconds);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\npeak memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
  platform::SetConsole(nullptr);
  return 0;
}
