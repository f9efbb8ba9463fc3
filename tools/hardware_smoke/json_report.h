// The JSON report (--report json[:FILE]): one self-describing document per run, for fleet
// dashboards. Its schema is described in docs/smoke-report.md.
#pragma once

#include <expected>
#include <string>

#include "run_summary.h"

namespace hardware_smoke {

// The report as text; always a valid JSON document (bytes that are not UTF-8 are replaced). Before
// the run has finished it is the provisional report: outcome "incomplete", exit_status null.
std::string json_report(const RunSummary& summary);

// Writes `report` to `path`, replacing what is there; the OS reason when it cannot.
std::expected<void, std::string> write_report_file(const std::string& path, const std::string& report);

}  // namespace hardware_smoke
