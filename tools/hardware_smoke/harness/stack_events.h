// Follows the stack's own diagnostic events for the running check: the loader's batches become
// the "load" step, its batch count and bytes, and the progress line's "batch n of N".
#pragma once

#include <zel_diag/diag.h>

namespace hardware_smoke {

class StackEventSink final : public zel_diag::Sink {
 public:
  // The most verbose level of the events it follows.
  static constexpr zel_diag::Level level = zel_diag::Level::debug;
  void write(const zel_diag::Event& event) override;
};

}  // namespace hardware_smoke
