#include "status_line.h"

#include <fmt/format.h>

#include "harness/check_run.h"
#include "console_summary.h"
#include "run_summary.h"

namespace hardware_smoke {

namespace {

// The console's last line: the outcome, the exit status and why.
std::string closing_line(const RunSummary& summary) {
  if (!summary.usage_error.empty()) {
    return fmt::format("hardware_smoke: {} (exit {}): {}", outcome_name(summary), exit_status(summary),
                       summary.usage_error);
  }
  std::string lines = console_summary(summary);
  if (!lines.empty() && lines.back() == '\n') lines.pop_back();
  return lines.substr(lines.rfind('\n') + 1);
}

std::string first_failure_line(const RunSummary& summary) {
  for (const DeviceRun& device : summary.devices) {
    for (const CheckRun& run : device.checks) {
      if (run.failure && !run.failure->summary.empty()) return fmt::format("{}: {}", run.label, run.failure->summary);
    }
  }
  return "";
}

}  // namespace

std::string status_line(const RunSummary& summary, std::size_t max_bytes) {
  // A run that found its devices in use failed nothing: its closing line says "busy", which a
  // supervisor tells apart from a fault.
  std::string line = undetermined_only_by_busy_devices(summary) ? std::string() : first_failure_line(summary);
  if (line.empty()) line = closing_line(summary);
  line = line.substr(0, line.find('\n'));
  if (line.size() > max_bytes) {
    std::size_t cut = max_bytes;
    // Back to the first byte of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0u) == 0x80u) --cut;
    line.resize(cut);
  }
  return line;
}

}  // namespace hardware_smoke
