// The reports a run emits: one table of report kinds (JUnit, Prometheus, JSON, the status line),
// each with where the command line sends it and the moments it is written at, and the one place
// that emits them.
#pragma once

#include <optional>
#include <string>

#include "options.h"
#include "reports/run_summary.h"

namespace hardware_smoke {

enum class ReportMoment {
  usage_error,  // the run cannot start: the reports that can say why, a file that fails unsaid
  provisional,  // before any check runs: a report file holds a valid document whatever follows
  final,        // the run has ended
};

// Emits, in table order, every report the options ask for at `moment`. Standard output carries
// one report, the first that wants it, and never a provisional one. At the end of the run a report
// that cannot be written is said on standard error. Returns the first that could not be written
// ("cannot write JSON report PATH: REASON"), or nothing when all were.
std::optional<std::string> emit_reports(const RunSummary& summary, const Options& options, ReportMoment moment);

}  // namespace hardware_smoke
