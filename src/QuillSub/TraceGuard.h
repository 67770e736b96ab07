// Per-packet trace held quiet over a transfer: while a ScopedQuietTrace is lowered, TraceDepth
// is one lower, and it is raised again on every way out of the scope (early returns
// included). Lower and Raise may be called again; each takes effect once.
#pragma once

#include "QuillSub/QuillSub.h"

namespace firmcaster {

class ScopedQuietTrace {
 public:
  // Lowered at once unless told to wait for Lower().
  explicit ScopedQuietTrace(bool lowerNow = true) {
    if (lowerNow) Lower();
  }
  ~ScopedQuietTrace() { Raise(); }
  ScopedQuietTrace(const ScopedQuietTrace&) = delete;
  ScopedQuietTrace& operator=(const ScopedQuietTrace&) = delete;

  void Lower() {
    if (lowered_) return;
    --TraceDepth;
    lowered_ = true;
  }
  void Raise() {
    if (!lowered_) return;
    ++TraceDepth;
    lowered_ = false;
  }

 private:
  bool lowered_ = false;
};

}  // namespace firmcaster
