// The Prometheus report (--report prometheus:FILE): the run's results in the text format that the
// node exporter's textfile collector reads, so that a fleet's metrics system scrapes them with the
// host's other metrics. The metrics are described in docs/smoke-report.md.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness/figures.h"

namespace hardware_smoke {

struct RunSummary;

// What the report shows, per device: plain values, so that a run over several devices feeds one
// entry per device.
struct PrometheusStep {
  std::string name;  // "package read", "load", ...
  double seconds = 0;
};

struct PrometheusCheck {
  std::string name;    // device_initializes, packaged_host_call_runs
  std::string status;  // passed, failed, undetermined, interrupted, not_run
  double seconds = 0;  // how long it ran (0 when it did not), on the device clock
  double wall_seconds = 0;  // the same on the wall clock
  std::vector<PrometheusStep> steps;
  std::optional<SoakFigures> soak;  // when the check ended with a soak (--level 3)
};

struct PrometheusDevice {
  std::string device;  // the device node, e.g. /dev/zel0
  std::vector<PrometheusCheck> checks;
  bool busy = false;  // another program held it
  // Whether the device failed, when its checks determined it (passed or failed); empty when they
  // did not (undetermined, busy, interrupted), so that the last determined result stands.
  std::optional<bool> failed;
};

struct PrometheusRun {
  // Written as the run starts: says only that a run began and has not finished, so that a run
  // killed before its end leaves "incomplete" behind, never the previous run's results.
  bool provisional = false;
  std::vector<PrometheusDevice> devices;
  std::optional<std::size_t> devices_found;     // with devices chosen on the command line
  std::optional<std::size_t> devices_expected;  // --expect-devices
  bool busy = false;  // undetermined only because devices were in use by other programs
  int exit_status = 2;
  std::chrono::system_clock::time_point started_at;
  double seconds = 0;  // how long the whole run took, on the device clock
  double wall_seconds = 0;  // the same on the wall clock
};

// The run's devices and checks as the report takes them.
PrometheusRun prometheus_run(const RunSummary& summary);

// The report as text: HELP and TYPE lines, then the samples, no timestamps (the textfile collector
// refuses them). Label values are escaped and made valid UTF-8; a step that a check went through
// twice is one series with the sum of its times.
std::string prometheus_report(const PrometheusRun& run);

}  // namespace hardware_smoke
