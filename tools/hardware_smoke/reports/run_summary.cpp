/*
 * Turns the check records of a run into an exit status and derives the run's outcome word from
 * that status, so the two cannot disagree. exit_status judges across devices, while checks_status
 * judges one device's checks without regard to the signal, which device_outcome_name then adds.
 * Nothing is cached, so an answer taken before the records are complete can change.
 */
#include "run_summary.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace hardware_smoke {

namespace {

bool any(const std::vector<CheckRun>& checks, CheckStatus status) {
  return std::any_of(checks.begin(), checks.end(), [status](const CheckRun& run) { return run.status == status; });
}

bool any(const RunSummary& summary, CheckStatus status) {
  return std::any_of(summary.devices.begin(), summary.devices.end(),
                     [status](const DeviceRun& device) { return any(device.checks, status); });
}

// The status of a set of checks by the exit-status rules, the signal aside.
int checks_status(const std::vector<CheckRun>& checks) {
  if (any(checks, CheckStatus::failed)) return 1;
  // An interrupted check or an empty list counts as 2 here; device_outcome_name turns that 2 into
  // "interrupted" when the run has a signal.
  if (any(checks, CheckStatus::undetermined) || any(checks, CheckStatus::not_run) ||
      any(checks, CheckStatus::interrupted) || checks.empty()) {
    return 2;
  }
  return 0;
}

std::string status_outcome(int status) {
  switch (status) {
    case 0: return "passed";
    case 1: return "failed";
    case 2: return "undetermined";
    default: return "interrupted";
  }
}

}  // namespace

std::size_t RunSummary::check_count() const {
  std::size_t count = 0;
  for (const DeviceRun& device : devices) count += device.checks.size();
  return count;
}

int exit_status(const RunSummary& summary) {
  // The order of these tests is their precedence: the signal outranks a failed check, so signal 15
  // gives 143 even after a failure.
  if (summary.interrupted_by != 0) return 128 + summary.interrupted_by;
  if (!summary.usage_error.empty()) return 2;
  // Tested before the empty device list below, so a shortfall with no device found at all gives 1
  // rather than 2.
  if (any(summary, CheckStatus::failed) || summary.shortfall) return 1;
  // A host expected to have no device has nothing to check, and that is as it should be.
  if (summary.devices.empty()) return summary.expected_devices == std::size_t{0} ? 0 : 2;
  if (any(summary, CheckStatus::undetermined) || any(summary, CheckStatus::not_run) || summary.check_count() == 0) {
    return 2;
  }
  return 0;
}

std::string outcome_name(const RunSummary& summary) { return status_outcome(exit_status(summary)); }

std::string device_outcome_name(const RunSummary& summary, const DeviceRun& device) {
  // A check that failed before the signal came is the device's result; the signal otherwise.
  const int status = checks_status(device.checks);
  if (status == 2 && summary.interrupted_by != 0) return "interrupted";
  return status_outcome(status);
}

bool device_busy(const DeviceRun& device) {
  return std::any_of(device.checks.begin(), device.checks.end(), [](const CheckRun& run) { return run.busy(); });
}

bool undetermined_only_by_busy_devices(const RunSummary& summary) {
  if (exit_status(summary) != 2 || !summary.usage_error.empty()) return false;
  bool busy = false;
  for (const DeviceRun& device : summary.devices) {
    for (const CheckRun& run : device.checks) {
      if (run.status != CheckStatus::passed && !run.busy()) return false;
      busy = busy || run.busy();
    }
  }
  // With no checks at all the loops leave this false, so an empty run is not put down to busy
  // devices.
  return busy;
}

std::string device_count_shortfall(const RunSummary& summary) {
  if (!summary.shortfall || !summary.expected_devices) return "";
  const std::size_t found = summary.devices.size();
  return fmt::format("{} {} found, {} expected", found, found == 1 ? "device" : "devices", *summary.expected_devices);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, because a truncated name need not come
  // back terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace hardware_smoke
