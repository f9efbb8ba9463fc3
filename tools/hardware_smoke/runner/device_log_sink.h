// ZEL_LOG's events when several devices are checked at once: each event a lane emits names the
// device it concerns (field `device`), so that the interleaved lines of the lanes can be told
// apart. Events from outside a lane (the package read shared by all) go out as they are.
#pragma once

#include <memory>

#include <zel_diag/diag.h>

namespace hardware_smoke {

class DeviceLogSink final : public zel_diag::Sink {
 public:
  explicit DeviceLogSink(std::shared_ptr<zel_diag::Sink> sink) : sink_(std::move(sink)) {}
  void write(const zel_diag::Event& event) override;

 private:
  std::shared_ptr<zel_diag::Sink> sink_;
};

}  // namespace hardware_smoke
