// Device lanes: each device's selected checks run in table order on a thread of its own, so that
// the two checks never run at once on one device (a bring-up resets the ICU, a session start
// detaches every buffer), while different devices are checked side by side.
#pragma once

#include <cstdio>
#include <vector>

#include "progress.h"
#include "reports/run_summary.h"

namespace hardware_smoke {

struct LaneSettings {
  bool include_ignored = false;  // run the checks rather than skip them with their ignore reason
  std::size_t jobs = 0;          // lanes at once; 0: every lane at once
  std::FILE* console = stdout;   // where the checks' lines go
  ProgressLine* progress = nullptr;
};

// Runs every lane of `devices` and fills in its checks' records, printing each check's lines as
// it starts and ends. Returns when every lane has ended; a signal ends each lane's running check
// through its ordinary release paths and leaves the lane's later checks not run.
void run_device_lanes(std::vector<DeviceRun>& devices, const LaneSettings& settings);

}  // namespace hardware_smoke
