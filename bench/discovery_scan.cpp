// How much the scan of COM1 to COM99 costs when the ports are not there, set against the
// reply time limits that any search must spend anyway: one reply limit, and the check of
// one port on which nothing answers (measured here on a pseudo-terminal with nobody at the
// other end). The scan over absent ports should be a small fraction of either; the numbers
// are printed as ratios, not judged. (figures prints the same with every other figure.)
//
// Usage: discovery_scan [scans]   (default 50)
#include <cstdio>
#include <cstdlib>

#include "BenchLine.h"

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::atoi(argv[1]) : 50;
  bench::StartBench();
  const bench::ScanCost scan = bench::MeasureScan(scans);
  bench::TableComplete();
  if (!scan.measured) {
    std::fprintf(stderr, "%s\n", scan.error.c_str());
    return 1;
  }
  std::printf("scan of COM1-COM99, none present: median %.3f ms, best %.3f ms (%d scans)\n",
              scan.medianMs, scan.bestMs, scan.scans);
  std::printf("one reply time limit (%d ms): the scan costs %.4f of it\n", scan.replyLimitMs,
              scan.medianMs / scan.replyLimitMs);
  std::printf("check of one silent port (measured %.0f ms): the scan costs %.5f of it\n",
              scan.silentPortMs, scan.medianMs / scan.silentPortMs);
  return 0;
}
