// A check's own lines on the console: the banner that starts each of them, in the familiar
// bracketed style, one of its own for every way a check can end, all of one width, and the
// check's failure lines, each of which names the check.
#pragma once

#include <string>
#include <string_view>

#include "harness/check_run.h"

namespace hardware_smoke {

inline constexpr std::string_view run_banner = "[ RUN      ]";
// A check that did not run: ignored, or left out by an interrupt.
inline constexpr std::string_view skipped_banner = "[  SKIPPED ]";

// The banner of a check's closing line: "[       OK ]" passed, "[  FAILED  ]" failed,
// "[  UNKNOWN ]" undetermined (an input could not be used), "[   BUSY   ]" undetermined because
// another program held the device, "[  STOPPED ]" interrupted, "[  SKIPPED ]" not run.
std::string_view outcome_banner(const CheckRun& run);

// The failure's summary as console lines: every line that starts a fault gets "{label}: " before
// it; the indented lines that explain the one above them stay as they are.
std::string failure_lines(std::string_view label, std::string_view summary);

}  // namespace hardware_smoke
