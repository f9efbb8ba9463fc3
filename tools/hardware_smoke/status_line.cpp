/*
 * Condenses a finished run into one line of text: the closing line is built from the exit status
 * and the first reason that applies, and the status line starts from it but gives way to a check's
 * failure.
 */
#include "status_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "check_run.h"
#include "interrupts.h"
#include "run_summary.h"

namespace hardware_smoke {

std::string outcome_line(const RunSummary& summary) {
  const auto count = [&summary](CheckStatus status) {
    return static_cast<std::size_t>(std::count_if(summary.checks.begin(), summary.checks.end(),
                                                  [status](const CheckRun& run) { return run.status == status; }));
  };
  const int status = exit_status(summary);
  std::string why;
  // The order decides which reason shows: a usage error hides a signal, and both hide the
  // explanations of status 2.
  if (!summary.usage_error.empty()) {
    why = fmt::format(": {}", summary.usage_error);
  } else if (summary.interrupted_by != 0) {
    why = fmt::format(": interrupted by {}", signal_name(summary.interrupted_by));
  } else if (status == 2 && count(CheckStatus::not_run) == summary.checks.size()) {
    why = ": no check ran (the checks need hardware; run them with --include-ignored)";
  } else if (status == 2) {
    why = ": an input could not be used, or the device was in use (see the check's line above)";
  }
  return fmt::format("hardware_smoke: {} (exit {}){}", outcome_name(summary), status, why);
}

std::string status_line(const RunSummary& summary, std::size_t max_bytes) {
  std::string line = outcome_line(summary);
  // The first failure with a non-empty summary, in the order of the checks, replaces the outcome
  // line.
  for (const CheckRun& run : summary.checks) {
    if (run.failure && !run.failure->summary.empty()) {
      line = fmt::format("{}: {}", run.check->name, run.failure->summary);
      break;
    }
  }
  // Without a newline, find gives npos and substr keeps the whole line.
  line = line.substr(0, line.find('\n'));
  if (line.size() > max_bytes) {
    // line[cut] exists because the line is longer than max_bytes. With max_bytes 4, "abcé" (5
    // bytes) has a continuation byte at index 4, so cut drops to 3 and "abc" remains.
    std::size_t cut = max_bytes;
    // Back to the first byte of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0u) == 0x80u) --cut;
    line.resize(cut);
  }
  return line;
}

}  // namespace hardware_smoke
