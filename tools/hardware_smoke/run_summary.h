// What one invocation of hardware_smoke did, as the console's last lines and the JSON report show
// it, and the exit status that follows from it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "check_run.h"

namespace hardware_smoke {

struct RunSummary {
  std::string device;  // the device path the checks use
  std::chrono::system_clock::time_point started_at;
  Clock::duration duration{};
  std::vector<CheckRun> checks;  // the selected checks, in table order
  int interrupted_by = 0;        // the signal, or 0
  bool finished = false;         // false while the checks run: the report is provisional
  std::string usage_error;       // why the run could not start (no checks then), or empty
};

// 0 every selected check ran and passed; 1 a check failed; 2 nothing could be determined;
// 128 + signal when interrupted.
int exit_status(const RunSummary& summary);

// "passed", "failed", "undetermined" or "interrupted".
std::string outcome_name(const RunSummary& summary);

// The host's name, as both reports give it; empty when it cannot be had.
std::string host_name();

// e.g. "12.3 ms", "8.04 s".
std::string duration_text(Clock::duration duration);

}  // namespace hardware_smoke
