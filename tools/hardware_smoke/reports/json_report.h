// The JSON report (--report json[:FILE]): one self-describing document per run, for fleet
// dashboards. Its schema is described in docs/smoke-report.md.
#pragma once

#include <string>

#include "run_summary.h"

namespace hardware_smoke {

// The report as text; always a valid JSON document (bytes that are not UTF-8 are replaced). Before
// the run has finished it is the provisional report: outcome "incomplete", exit_status null.
std::string json_report(const RunSummary& summary);

}  // namespace hardware_smoke
