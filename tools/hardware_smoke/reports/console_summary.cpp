/*
 * Builds the text that closes a run on the console: count lines first, then optional notes on a
 * device shortfall and on differing clocks, then one verdict line. Check statuses are tallied into
 * a fixed array indexed by the status, and the same totals serve both the count line and the
 * reason in the verdict. That reason comes from an ordered chain of tests, each relying on the
 * earlier ones having returned, so moving one changes what the others may assume.
 */
#include "console_summary.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner/device_selection.h"
#include "runner/interrupts.h"

namespace hardware_smoke {

namespace {

using Counts = std::array<std::size_t, 5>;

// The enumerator's value is the index, so CheckStatus must keep its values within 0 to 4; a sixth
// status needs a larger array and a place in counts_text.
std::size_t count_of(const Counts& counts, CheckStatus status) { return counts[static_cast<std::size_t>(status)]; }

// Takes the tally by value and returns it with these checks added, which lets console_summary
// carry one total through several devices; when left out, it starts from zeros.
Counts count(const std::vector<CheckRun>& checks, Counts counts = {}) {
  for (const CheckRun& run : checks) ++counts[static_cast<std::size_t>(run.status)];
  return counts;
}

std::string counts_text(const Counts& counts) {
  return fmt::format("{} passed, {} failed, {} undetermined, {} interrupted, {} not run",
                     count_of(counts, CheckStatus::passed), count_of(counts, CheckStatus::failed),
                     count_of(counts, CheckStatus::undetermined), count_of(counts, CheckStatus::interrupted),
                     count_of(counts, CheckStatus::not_run));
}

// Why the run ended as it did, after "hardware_smoke: OUTCOME (exit N)".
std::string why(const RunSummary& summary, const Counts& counts) {
  const int status = exit_status(summary);
  // True for zero devices too, but that case has returned before the wording at the end is chosen.
  const bool several = summary.devices.size() != 1;
  if (summary.interrupted_by != 0) return fmt::format(": interrupted by {}", signal_name(summary.interrupted_by));
  if (status == 1) {
    std::vector<std::string> reasons;
    // A single device is not named, so its reason may stay empty; otherwise the failing ones are
    // listed, e.g. ": a check failed on /dev/zel0, /dev/zel2".
    if (several) {
      std::vector<std::string> failed;
      for (const DeviceRun& device : summary.devices) {
        if (device_outcome_name(summary, device) == "failed") failed.push_back(device.device);
      }
      if (!failed.empty()) reasons.push_back(fmt::format("a check failed on {}", fmt::join(failed, ", ")));
    }
    if (summary.shortfall) reasons.push_back(device_count_shortfall(summary));
    return reasons.empty() ? std::string() : fmt::format(": {}", fmt::join(reasons, "; "));
  }
  if (summary.devices.empty()) {
    return status == 0 ? std::string(": no ZEL device found, none expected")
                       : fmt::format(": no ZEL device found ({})", device_node_pattern);
  }
  // Compared with the number of selected checks, so a single check that ran is enough to move on
  // to the reasons below.
  if (status == 2 && count_of(counts, CheckStatus::not_run) == summary.check_count()) {
    return ": no check ran (the checks need hardware; run them with --include-ignored)";
  }
  // Has to come before the general status 2 wording, which does not say which devices are busy.
  if (undetermined_only_by_busy_devices(summary)) {
    // A job holds the device: said in words a scheduler's health check can act on (never a drain).
    std::vector<std::string> busy;
    for (const DeviceRun& device : summary.devices) {
      if (device_busy(device)) busy.push_back(device.device);
    }
    return fmt::format(": busy: {} in use by another program", fmt::join(busy, ", "));
  }
  if (status == 2) {
    return several ? ": an input could not be used, or a device was in use (see the checks' lines above)"
                   : ": an input could not be used, or the device was in use (see the check's line above)";
  }
  return "";
}

}  // namespace

std::string console_summary(const RunSummary& summary) {
  Counts counts{};
  for (const DeviceRun& device : summary.devices) counts = count(device.checks, counts);
  std::string lines;
  if (summary.devices.size() == 1) {
    lines += fmt::format("[==========] {} {} selected: {}\n", summary.check_count(),
                         summary.check_count() == 1 ? "check" : "checks", counts_text(counts));
  } else {
    // Also taken with no devices: the loop adds nothing and the total reads "0 checks selected on
    // 0 devices".
    for (const DeviceRun& device : summary.devices) {
      lines += fmt::format("[==========] {}: {} ({} {}: {})\n", device.device, device_outcome_name(summary, device),
                           device.checks.size(), device.checks.size() == 1 ? "check" : "checks",
                           counts_text(count(device.checks)));
    }
    lines += fmt::format("[==========] {} {} selected on {} devices: {}\n", summary.check_count(),
                         summary.check_count() == 1 ? "check" : "checks",
                         summary.devices.size(), counts_text(counts));
  }
  if (summary.shortfall) lines += fmt::format("hardware_smoke: {}\n", *summary.shortfall);
  if (const Span run = summary.time(); run.clocks_differ()) {
    lines += fmt::format("hardware_smoke: times are on the device clock (the monotonic clock the device waits run "
                         "on), which ran {} while the wall clock ran {}\n",
                         duration_text(run.device), duration_text(run.wall));
  }
  lines += fmt::format("hardware_smoke: {} (exit {}){}\n", outcome_name(summary), exit_status(summary),
                       why(summary, counts));
  return lines;
}

}  // namespace hardware_smoke
