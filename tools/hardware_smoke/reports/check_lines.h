// A check's own lines on the console: its failure lines, each of which names the check.
#pragma once

#include <string>
#include <string_view>

namespace hardware_smoke {

// The failure's summary as console lines: every line that starts a fault gets "{label}: " before
// it; the indented lines that explain the one above them stay as they are.
std::string failure_lines(std::string_view label, std::string_view summary);

}  // namespace hardware_smoke
