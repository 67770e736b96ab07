// The write path's speed: a software image written into the MCU flash of the in-process
// virtual unit through the program's own MCU writes, on a line paced at wire time (11 bits a
// byte at 8N2) with a 1 ms unit turnaround, in each way of carrying the blocks, at 115200 and
// 921600 baud. For each it prints the payload rate, its fraction of the raw line rate and its
// fraction of the mode's protocol bound: the payload over the time that the mode's own
// request frames, acknowledgements and turnarounds must take on the line. Also the program's
// CPU time (the line model and the simulated unit left out) against the line time, and the
// peak memory of the whole process. It prints and judges nothing, so a slow machine never
// fails a build. (figures prints these rows with every other transfer of the program.)
//
//   write_path [image-KiB]    (default 256)
#include <cstdio>
#include <cstdlib>

#include "BenchLine.h"
#include "Transfers.h"

int main(int argc, char** argv) {
  const int kib = argc > 1 ? std::atoi(argv[1]) : 256;
  const uint32_t payload = static_cast<uint32_t>(kib <= 0 ? 256 : kib) * 1024;
  bench::StartBench();

  std::printf("Write path: %u KiB image, 8N2 (11 bits a byte), unit turnaround %.0f ms\n\n",
              payload / 1024, bench::kTurnaroundUs / 1000.0);
  bench::PrintRowHeader();
  for (const int32_t rate : {115200, 921600}) {
    for (const bench::Row& row : bench::McuWriteRows(rate, payload)) bench::PrintRow(row);
  }
  std::printf("\npeak memory: %.1f MB\n", bench::PeakMemoryMb());
  bench::TableComplete();
  return 0;
}
