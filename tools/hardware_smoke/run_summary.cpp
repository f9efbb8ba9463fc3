/*
 * Maps the check records of a run to its exit status, names that status in a word, and gives
 * durations and the host name as text.
 */
#include "run_summary.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace hardware_smoke {

namespace {
bool any(const RunSummary& summary, CheckStatus status) {
  return std::any_of(summary.checks.begin(), summary.checks.end(),
                     [status](const CheckRun& run) { return run.status == status; });
}
}  // namespace

int exit_status(const RunSummary& summary) {
  // The signal is tested first and so hides a failed check: signal 2 gives 130.
  if (summary.interrupted_by != 0) return 128 + summary.interrupted_by;
  if (any(summary, CheckStatus::failed)) return 1;
  if (any(summary, CheckStatus::undetermined) || any(summary, CheckStatus::not_run) || summary.checks.empty()) {
    return 2;
  }
  return 0;
}

std::string outcome_name(const RunSummary& summary) {
  switch (exit_status(summary)) {
    case 0: return "passed";
    case 1: return "failed";
    case 2: return "undetermined";
    default: return "interrupted";
  }
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The withheld last byte stays zero and so terminates a truncated name.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string duration_text(Clock::duration duration) {
  const double ms = std::chrono::duration<double, std::milli>(duration).count();
  // Longer times get fewer decimals: 12300 ms gives "12.3 s", 8040 ms gives "8.04 s".
  if (ms >= 10'000) return fmt::format("{:.1f} s", ms / 1000);
  if (ms >= 1000) return fmt::format("{:.2f} s", ms / 1000);
  return fmt::format("{:.1f} ms", ms);
}

}  // namespace hardware_smoke
