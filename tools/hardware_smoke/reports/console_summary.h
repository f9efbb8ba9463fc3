// The console's closing lines: the checks counted by outcome (and, when several devices were
// checked, each device's outcome), then the run's outcome, its exit status and why.
#pragma once

#include <string>

#include "run_summary.h"

namespace hardware_smoke {

std::string console_summary(const RunSummary& summary);

}  // namespace hardware_smoke
