/*
 * Formats a check's console text: a banner chosen from its status, and its failure summary split
 * into labelled lines.
 */
#include "check_lines.h"

#include <fmt/format.h>

namespace hardware_smoke {

std::string_view outcome_banner(const CheckRun& run) {
  switch (run.status) {
    case CheckStatus::passed: return "[       OK ]";
    case CheckStatus::failed: return "[  FAILED  ]";
    case CheckStatus::undetermined: return run.busy() ? "[   BUSY   ]" : "[  UNKNOWN ]";
    case CheckStatus::interrupted: return "[  STOPPED ]";
    case CheckStatus::not_run: return skipped_banner;
  }
  // Reached only by a value outside the listed statuses, which is shown as a failure.
  return "[  FAILED  ]";
}

std::string failure_lines(std::string_view label, std::string_view summary) {
  std::string lines;
  while (!summary.empty()) {
    const auto end = summary.find('\n');
    const std::string_view line = summary.substr(0, end);
    // With label "x", the summary "a\n  b" becomes "x: a\n  b\n". The last line gains a newline
    // even if the summary had none, and an empty summary gives no lines.
    lines += line.starts_with(' ') ? fmt::format("{}\n", line) : fmt::format("{}: {}\n", label, line);
    summary = end == std::string_view::npos ? std::string_view() : summary.substr(end + 1);
  }
  return lines;
}

}  // namespace hardware_smoke
