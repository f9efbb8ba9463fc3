#include "report_kinds.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "reports/json_report.h"
#include "reports/junit_report.h"
#include "reports/prometheus_report.h"
#include "reports/report_file.h"
#include "reports/status_line.h"

namespace hardware_smoke {

namespace {

// Where the options send a report: nowhere (not wanted), a file, or standard output (no file).
struct Destination {
  bool wanted = false;
  std::optional<std::string> file;
};

struct ReportKind {
  std::string_view name;  // as a line about its file names it
  Destination (*destination)(const Options& options);
  std::string (*render)(const RunSummary& summary, const Options& options);
  bool at_usage_error;  // a run that cannot start still writes it
  bool provisional;     // written before the checks run too, outcome "incomplete"

  bool emitted_at(ReportMoment moment) const {
    switch (moment) {
      case ReportMoment::usage_error: return at_usage_error;
      case ReportMoment::provisional: return provisional;
      case ReportMoment::final: return true;
    }
    return false;
  }
};

// In the order they are written at the end of a run. A usage error leaves the JUnit report out:
// with no check there is no test case for a dashboard to show.
constexpr ReportKind report_kinds[] = {
    {"JUnit report",
     [](const Options& options) { return Destination{options.junit_path.has_value(), options.junit_path}; },
     [](const RunSummary& summary, const Options&) { return junit_report(summary); }, false, false},
    {"Prometheus report",
     [](const Options& options) {
       return Destination{options.prometheus_report_path.has_value(), options.prometheus_report_path};
     },
     [](const RunSummary& summary, const Options&) { return prometheus_report(prometheus_run(summary)); }, true,
     true},
    {"JSON report",
     [](const Options& options) { return Destination{options.json_report, options.json_report_path}; },
     [](const RunSummary& summary, const Options&) { return json_report(summary); }, true, true},
    {"status line",
     [](const Options& options) { return Destination{options.status_line_bytes.has_value(), std::nullopt}; },
     [](const RunSummary& summary, const Options& options) {
       return status_line(summary, *options.status_line_bytes) + "\n";
     },
     true, false},
};

}  // namespace

std::optional<std::string> emit_reports(const RunSummary& summary, const Options& options, ReportMoment moment) {
  std::optional<std::string> first_unwritten;
  bool standard_output_taken = false;
  for (const ReportKind& kind : report_kinds) {
    const Destination destination = kind.destination(options);
    if (!destination.wanted || !kind.emitted_at(moment)) continue;
    if (!destination.file) {
      // What went to standard output cannot be taken back: only a run's last word goes there.
      if (moment == ReportMoment::provisional || standard_output_taken) continue;
      standard_output_taken = true;
      fmt::print(stdout, "{}", kind.render(summary, options));
      std::fflush(stdout);
      continue;
    }
    if (auto written = write_report_file(*destination.file, kind.render(summary, options)); !written) {
      std::string unwritten = fmt::format("cannot write {} {}: {}", kind.name, *destination.file, written.error());
      if (moment == ReportMoment::final) fmt::print(stderr, "hardware_smoke: {}\n", unwritten);
      if (!first_unwritten) first_unwritten = std::move(unwritten);
    }
  }
  return first_unwritten;
}

}  // namespace hardware_smoke
