// What one invocation of hardware_smoke did, as the console's last lines and the reports show it,
// and the exit status that follows from it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness/check_run.h"

namespace hardware_smoke {

// One device's lane: the selected checks, in table order, on that device.
struct DeviceRun {
  std::string device;  // the device path the checks use
  Clock::duration duration{};       // on the device clock
  Clock::duration wall_duration{};  // on the wall clock
  std::vector<CheckRun> checks;
};

struct RunSummary {
  std::vector<DeviceRun> devices;  // in the order they were selected
  // The devices came from the command line (--device, --all-devices): the reports give a result
  // per device. Otherwise the one device is ZEL_DEVICE's and the reports are as they always were.
  bool per_device = false;
  std::optional<std::size_t> expected_devices;  // --expect-devices
  std::optional<std::string> shortfall;         // fewer devices found than expected, and which
  std::chrono::system_clock::time_point started_at;
  Clock::duration duration{};       // on the device clock
  Clock::duration wall_duration{};  // on the wall clock
  int interrupted_by = 0;        // the signal, or 0
  bool finished = false;         // false while the checks run: the report is provisional
  std::string usage_error;       // why the run could not start (no checks then), or empty

  // Every check of every device.
  std::size_t check_count() const;
  // How long the run took, on both clocks.
  Span time() const { return Span{duration, wall_duration}; }
};

// Over every device: 128 + signal when interrupted; 1 when a check failed on any device or fewer
// devices were found than expected; 2 when anything was undetermined or not run, or nothing was
// checked (unless no device was expected); 0 when every selected check passed on every device.
int exit_status(const RunSummary& summary);

// "passed", "failed", "undetermined" or "interrupted".
std::string outcome_name(const RunSummary& summary);

// A device another program held when a check of it ran: a job is using it.
bool device_busy(const DeviceRun& device);

// The run determined nothing only because devices were in use by other programs: its exit status
// is 2, every check that did not pass found its device busy. Such a run says nothing against the
// host, so nothing acts on it as on a fault.
bool undetermined_only_by_busy_devices(const RunSummary& summary);

// "3 devices found, 4 expected" when fewer devices were found than expected, else empty.
std::string device_count_shortfall(const RunSummary& summary);

// One device's outcome, by the same rules over its own checks: "failed" when a check failed on
// it, else "interrupted" when the signal stopped it before all its checks passed.
std::string device_outcome_name(const RunSummary& summary, const DeviceRun& device);

// The host's name, as both reports give it; empty when it cannot be had.
std::string host_name();

}  // namespace hardware_smoke
