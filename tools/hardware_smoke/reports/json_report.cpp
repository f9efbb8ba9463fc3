/*
 * Turns a run's records into one JSON text by nesting small builders: figures go into their check,
 * and checks into their device or, for a run without per-device reporting, straight into the root.
 * Values that do not exist are written as null rather than left out, so a reader finds the same
 * keys in each document of a schema version. The summary's finished flag governs the overall
 * outcome, exit status and busy flag, which lets the same function describe a run still under way.
 */
#include "json_report.h"

#include <nlohmann/json.hpp>

#include <zel_diag/sinks.h>
#include <zel_version.h>

#include "runner/interrupts.h"

namespace hardware_smoke {

namespace {

// Keys in the order the schema describes them, for readers who open the file.
using json = nlohmann::ordered_json;

// Keeps the fraction: a step of 1500 microseconds gives 1.5, not 1.
double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

json figures_json(const CheckFigures& figures) {
  // Both keys are set up front; each stays null unless the check recorded that kind of figure.
  json out = {{"load", nullptr}, {"soak", nullptr}};
  if (const auto& load = figures.load) {
    out["load"] = {{"bytes", load->bytes}, {"seconds", load->seconds}, {"bytes_per_second", load->bytes_per_second}};
  }
  if (const auto& soak = figures.soak) {
    out["soak"] = {{"iterations", soak->iterations},
                   {"seconds", soak->seconds},
                   {"wall_seconds", soak->wall_seconds},
                   {"latency_ms", {{"median", soak->latency_median_ms}, {"p99", soak->latency_p99_ms},
                                   {"max", soak->latency_max_ms}}},
                   {"calls_per_second", soak->calls_per_second},
                   {"bytes_per_second", soak->bytes_per_second}};
  }
  return out;
}

json check_json(const CheckRun& run) {
  json check = {{"name", run.check->name},
                {"status", status_name(run.status)},
                {"busy", run.busy()},
                {"duration_ms", milliseconds(run.duration)},
                {"wall_duration_ms", milliseconds(run.wall_duration)},
                {"steps", json::array()},
                {"notes", run.notes},
                {"error", nullptr}};
  // Both arms are json because the conditional needs one type; an empty reason becomes null, not
  // "".
  check["not_run_reason"] = run.not_run_reason.empty() ? json(nullptr) : json(run.not_run_reason);
  for (const StepTime& step : run.steps) {
    json entry = {{"name", step.name}, {"duration_ms", milliseconds(step.duration)}};
    entry["detail"] = step.detail.empty() ? json(nullptr) : json(step.detail);
    check["steps"].push_back(std::move(entry));
  }
  check["figures"] = figures_json(run.figures);
  // Without a failure record the error stays null. With one, its empty texts become null one by
  // one, while the summary is written as it is.
  if (run.failure) {
    const auto& error = run.failure->error;
    check["error"] = {{"summary", run.failure->summary},
                      {"failed_at", run.failed_at.empty() ? json(nullptr) : json(run.failed_at)},
                      {"variant", error.variant.empty() ? json(nullptr) : json(error.variant)},
                      {"text", error.text.empty() ? json(nullptr) : json(error.text)},
                      {"debug", error.debug.empty() ? json(nullptr) : json(error.debug)}};
  }
  return check;
}

json checks_json(const std::vector<CheckRun>& checks) {
  // Starting from an explicit array keeps an empty list as [], where a default-constructed json
  // would print null.
  json array = json::array();
  for (const CheckRun& run : checks) array.push_back(check_json(run));
  return array;
}

}  // namespace

std::string json_report(const RunSummary& summary) {
  // A run whose devices came from the command line reports per device (version 2); one that took
  // its device from ZEL_DEVICE keeps the document its readers have always had (version 1).
  json report = {{"schema", "zel-hardware-smoke-report"},
                 {"schema_version", summary.per_device ? 2 : 1},
                 {"tool", {{"name", "hardware_smoke"}, {"version", zel::version}}},
                 {"host", host_name()}};
  // Version 1 has room for one device: the first is reported, and with none the name is an empty
  // string and the checks an empty array.
  if (!summary.per_device) {
    report["device"] = summary.devices.empty() ? std::string() : summary.devices.front().device;
  }
  report["started_at"] = zel_diag::rfc3339_timestamp(summary.started_at);
  // Every time is on the device clock, which the device waits run on; the wall clock's beside it.
  report["duration_ms"] = milliseconds(summary.duration);
  report["wall_duration_ms"] = milliseconds(summary.wall_duration);
  report["outcome"] = summary.finished ? outcome_name(summary) : "incomplete";
  report["exit_status"] = summary.finished ? json(exit_status(summary)) : json(nullptr);
  // The short circuit keeps this false until the run has finished, as checks still to come could
  // change the answer.
  report["busy"] = summary.finished && undetermined_only_by_busy_devices(summary);
  if (!summary.per_device) {
    report["checks"] = summary.devices.empty() ? json::array() : checks_json(summary.devices.front().checks);
  } else {
    // Null means no expectation was given, which differs from expecting 0 devices.
    report["expected_devices"] = summary.expected_devices ? json(*summary.expected_devices) : json(nullptr);
    report["devices"] = json::array();
    for (const DeviceRun& device : summary.devices) {
      report["devices"].push_back({{"device", device.device},
                                   {"outcome", summary.finished ? device_outcome_name(summary, device) : "incomplete"},
                                   {"busy", device_busy(device)},
                                   {"duration_ms", milliseconds(device.duration)},
                                   {"wall_duration_ms", milliseconds(device.wall_duration)},
                                   {"checks", checks_json(device.checks)}});
    }
  }
  report["interrupted_by"] = summary.interrupted_by != 0 ? json(signal_name(summary.interrupted_by)) : json(nullptr);
  report["usage_error"] = summary.usage_error.empty() ? json(nullptr) : json(summary.usage_error);
  // The replace handler matters because the default one throws on a string that is not valid
  // UTF-8, and a single odd byte in a note would then cost the whole report.
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace hardware_smoke
