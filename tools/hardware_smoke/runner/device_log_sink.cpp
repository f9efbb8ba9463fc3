/*
 * Puts the current check's device ahead of an event's own fields and hands the rebuilt event to
 * the wrapped sink; while no check is current, the event passes unchanged.
 */
#include "device_log_sink.h"

#include <vector>

#include "harness/check_run.h"

namespace hardware_smoke {

void DeviceLogSink::write(const zel_diag::Event& event) {
  const CheckRun* run = current_run();
  if (run == nullptr) {
    sink_->write(event);
    return;
  }
  std::vector<zel_diag::Field> fields;
  fields.reserve(event.fields.size() + 1);
  fields.emplace_back("device", std::string_view(run->device));
  fields.insert(fields.end(), event.fields.begin(), event.fields.end());
  sink_->write(zel_diag::Event{event.level, event.target, event.message, fields});
}

}  // namespace hardware_smoke
