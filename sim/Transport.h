// The line end of the simulator: a pseudo-terminal whose slave side stands in for a COM
// port. The simulator keeps the slave open itself, so the program can close and reopen the
// port (as it does to change the line speed) without the line going away, and so the line
// settings the program set stay readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LineSettings.h"

namespace sim {

class PtyTransport {
 public:
  PtyTransport() = default;
  ~PtyTransport();
  PtyTransport(const PtyTransport&) = delete;
  PtyTransport& operator=(const PtyTransport&) = delete;

  // Opens the pair; the slave starts in raw mode at 9600 8N1.
  bool Open(std::string& error);
  // Publishes the slave as a symbolic link (for example DIR/com1); a stale link of that
  // name is replaced. Removed again by Close.
  bool Link(const std::string& path, std::string& error);
  void Close();

  const std::string& SlavePath() const { return slavePath_; }
  const std::string& LinkPath() const { return linkPath_; }

  // Waits up to timeoutMs for bytes from the program and appends them to `bytes`; then
  // reads the line settings the program has set, which are those the bytes were sent at.
  // Returns false when nothing arrived.
  bool Read(int timeoutMs, std::vector<uint8_t>& bytes, LineSettings& settings);

  // The settings the program has set on the line now.
  bool CurrentSettings(LineSettings& settings) const;

  // Sends bytes to the program at once. Bytes that do not fit into the terminal's input
  // queue (nobody reads it) are lost, as on a line with no receiver.
  void Write(const uint8_t* data, size_t size);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string linkPath_;
};

}  // namespace sim
