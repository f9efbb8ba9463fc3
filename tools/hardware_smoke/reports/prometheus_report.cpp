/*
 * Produces the metrics in two stages: the run summary is first copied into plain structs, then
 * those are rendered as text. Rendering walks devices and checks once and drops each value into
 * the Family it belongs to, because the text format wants a metric's samples together under one
 * header while the data is grouped by device. The families are written out at the end in a fixed
 * order. A provisional run takes a short path that reports only that a run started and has not
 * finished.
 */
#include "prometheus_report.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include <zel_support/escape.h>
#include <zel_support/utf8.h>

#include "harness/check_run.h"
#include "run_summary.h"

namespace hardware_smoke {

namespace {

// Keeps the fraction, so 250 milliseconds give 0.25.
double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The statuses a check can end in, each a series of its own (1 for the one it is in, 0 for the
// others), so that an alert selects the status it cares about.
constexpr CheckStatus kStatuses[] = {CheckStatus::passed, CheckStatus::failed, CheckStatus::undetermined,
                                     CheckStatus::interrupted, CheckStatus::not_run};

// A label value as the exposition format quotes it, every byte sequence that is not UTF-8 replaced:
// the format carries UTF-8 only, and a scraper drops a whole file over one bad label value.
std::string label_value(std::string_view text) {
  // Invalid bytes are replaced first, so the escaping step works on valid UTF-8.
  return zel_support::escaped(zel_support::lossy_utf8(text), zel_support::EscapeStyle::metric_label);
}

// One metric family: its HELP and TYPE lines and its samples. A family with no samples is left
// out, as a scraper would drop it anyway.
class Family {
 public:
  // Keeps views, not copies: the name and help text must outlive the object, as string literals
  // do.
  Family(std::string_view name, std::string_view help) : name_(name), help_(help) {}

  // `labels` as name, value pairs, in the order given.
  void sample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, double value) {
    // An empty text marks the first label, which gets no comma before it. Two labels come out as
    // device="/dev/zel0",check="x", and a sample without labels is written without braces.
    std::string text;
    for (const auto& [label, label_text] : labels) {
      text += fmt::format("{}{}=\"{}\"", text.empty() ? "" : ",", label, label_value(label_text));
    }
    const std::string braces = text.empty() ? std::string() : "{" + text + "}";
    // Nothing here notices a repeated label set. Callers must give each one once per family, since
    // the format does not allow the same series twice in a file.
    samples_ += fmt::format("{}{} {}\n", name_, braces, value);
  }

  void append_to(std::string& report) const {
    // This is how an optional value disappears from the report: its caller adds no sample, and the
    // header is then skipped too.
    if (samples_.empty()) return;
    report += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{}", name_, help_, name_, samples_);
  }

 private:
  std::string_view name_;
  std::string_view help_;
  std::string samples_;
};

// The steps of a check, a step it went through more than once summed into one, in the order of
// their first appearance.
std::vector<PrometheusStep> merged_steps(const std::vector<PrometheusStep>& steps) {
  // Steps become series told apart by their name, so a repeated name has to be folded before
  // sampling. For load 0.5, read 0.1, load 0.25 the result is load 0.75, then read 0.1. The search
  // is linear, which suits short step lists and keeps the order.
  std::vector<PrometheusStep> merged;
  for (const PrometheusStep& step : steps) {
    const auto same = std::find_if(merged.begin(), merged.end(),
                                   [&step](const PrometheusStep& seen) { return seen.name == step.name; });
    if (same == merged.end()) {
      merged.push_back(step);
    } else {
      same->seconds += step.seconds;
    }
  }
  return merged;
}

}  // namespace

// Copies names and times out of the summary, so the result can be rendered without it. The fields
// are filled in for an unfinished run as well; prometheus_report decides what to show then.
PrometheusRun prometheus_run(const RunSummary& summary) {
  PrometheusRun run;
  run.provisional = !summary.finished;
  run.exit_status = exit_status(summary);
  run.busy = undetermined_only_by_busy_devices(summary);
  // Left empty when the devices were not chosen on the command line, which keeps the found-devices
  // metric out of the report.
  if (summary.per_device) run.devices_found = summary.devices.size();
  run.devices_expected = summary.expected_devices;
  run.started_at = summary.started_at;
  run.seconds = seconds(summary.duration);
  run.wall_seconds = seconds(summary.wall_duration);
  for (const DeviceRun& device_run : summary.devices) {
    // The reference stays valid through the loop body because the devices vector does not grow
    // again until the next device; the same holds for each check below.
    PrometheusDevice& device = run.devices.emplace_back();
    device.device = device_run.device;
    device.busy = device_busy(device_run);
    // Any other outcome leaves the optional empty, so "not determined" is not mistaken for "did
    // not fail".
    if (const std::string outcome = device_outcome_name(summary, device_run); outcome == "passed" || outcome == "failed") {
      device.failed = outcome == "failed";
    }
    for (const CheckRun& check_run : device_run.checks) {
      PrometheusCheck& check = device.checks.emplace_back();
      check.name = check_run.check->name;
      // Kept as text and later compared with status_name of each known status, so both sides must
      // come from that function for a sample to be 1.
      check.status = status_name(check_run.status);
      check.seconds = seconds(check_run.duration);
      check.wall_seconds = seconds(check_run.wall_duration);
      for (const StepTime& step : check_run.steps) check.steps.push_back({step.name, seconds(step.duration)});
      check.soak = check_run.figures.soak;
    }
  }
  return run;
}

// Fills the families first and joins them last; values are decided by the sampling code, order by
// the list at the end.
std::string prometheus_report(const PrometheusRun& run) {
  Family incomplete("zel_smoke_run_incomplete",
                    "1 while the last run has not finished (a run killed before its end leaves 1), 0 once it has.");
  incomplete.sample({}, run.provisional ? 1 : 0);
  Family started("zel_smoke_last_run_timestamp_seconds", "When the last run started, in seconds since the Unix epoch.");
  // The wall-clock start as a fraction of seconds, given as a value since the samples carry no
  // timestamps of their own.
  started.sample({}, std::chrono::duration<double>(run.started_at.time_since_epoch()).count());
  // Returns before the results are touched, so figures already present in the struct do not reach
  // the file while the run is unfinished.
  if (run.provisional) {
    std::string report;
    for (const Family* family : {&incomplete, &started}) family->append_to(report);
    return report;
  }

  Family status("zel_smoke_check_status",
                "Status of each selected check on each device: 1 for the status it ended in, 0 for the others.");
  // Times are on the device clock, the monotonic clock the device waits run on; the wall clock's
  // time of a check and of the run beside them tells a device clock that ran ahead of real time.
  Family check_seconds("zel_smoke_check_duration_seconds",
                       "How long each check ran on each device, on the device clock (0 when it did not run).");
  Family check_wall_seconds("zel_smoke_check_wall_duration_seconds",
                            "How long each check ran on each device, on the wall clock (0 when it did not run).");
  Family step_seconds("zel_smoke_step_duration_seconds",
                      "How long each step of each check took on each device, on the device clock.");
  Family soak_iterations("zel_smoke_soak_iterations",
                         "Host calls the soak made on each device, the check's own call included.");
  Family soak_latency("zel_smoke_soak_latency_seconds",
                      "Latency of one host call in the soak on each device: its median, 99th percentile and maximum, "
                      "on the device clock.");
  Family soak_calls("zel_smoke_soak_calls_per_second",
                    "Host calls per second the soak made on each device, on the device clock.");
  Family soak_bytes("zel_smoke_soak_bytes_per_second",
                    "Bytes per second the soak moved on each device, its calls' input and output together, on the "
                    "device clock.");
  Family device_failed("zel_smoke_device_failed",
                        "1 when a check failed on the device, 0 when all its checks passed; absent when its checks "
                        "determined neither (undetermined, busy, interrupted).");
  Family device_busy("zel_smoke_device_busy", "1 when another program held the device, so its checks determined nothing.");
  for (const PrometheusDevice& device : run.devices) {
    // With the optional empty there is no sample for this device, while the busy metric below is
    // written for each one.
    if (device.failed) device_failed.sample({{"device", device.device}}, *device.failed ? 1 : 0);
    device_busy.sample({{"device", device.device}}, device.busy ? 1 : 0);
    for (const PrometheusCheck& check : device.checks) {
      // Writes one sample per status, not just the current one. A failed check gives 1 for failed
      // and 0 for the other four, so a change of status sets the old series to 0 instead of
      // letting it vanish.
      for (const CheckStatus each : kStatuses) {
        const std::string_view name = status_name(each);
        status.sample({{"device", device.device}, {"check", check.name}, {"status", name}},
                      check.status == name ? 1 : 0);
      }
      check_seconds.sample({{"device", device.device}, {"check", check.name}}, check.seconds);
      check_wall_seconds.sample({{"device", device.device}, {"check", check.name}}, check.wall_seconds);
      for (const PrometheusStep& step : merged_steps(check.steps)) {
        step_seconds.sample({{"device", device.device}, {"check", check.name}, {"step", step.name}}, step.seconds);
      }
      // Checks without a soak add nothing to the soak families, so a run with no soak at all has
      // none of them in its report.
      if (const auto& soak = check.soak) {
        soak_iterations.sample({{"device", device.device}, {"check", check.name}}, static_cast<double>(soak->iterations));
        // "statistic", not "quantile": the exposition format keeps that label for summaries.
        for (const auto& [statistic, milliseconds] : {std::pair<std::string_view, double>{"median", soak->latency_median_ms},
                                                      {"p99", soak->latency_p99_ms},
                                                      {"max", soak->latency_max_ms}}) {
          soak_latency.sample({{"device", device.device}, {"check", check.name}, {"statistic", statistic}},
                              milliseconds / 1000.0);
        }
        soak_calls.sample({{"device", device.device}, {"check", check.name}}, soak->calls_per_second);
        soak_bytes.sample({{"device", device.device}, {"check", check.name}}, soak->bytes_per_second);
      }
    }
  }
  // From here on this local hides the exit_status function; the value itself was worked out in
  // prometheus_run and arrives in the struct.
  Family exit_status("zel_smoke_exit_status",
                     "Exit status of the last run: 0 every selected check passed, 1 a check failed, 2 nothing "
                     "could be determined, 128+N interrupted by signal N.");
  exit_status.sample({}, run.exit_status);
  Family busy("zel_smoke_busy",
              "1 when the last run determined nothing only because its devices were in use by other programs.");
  busy.sample({}, run.busy ? 1 : 0);
  Family found("zel_smoke_devices_found", "ZEL devices the last run found (devices chosen on the command line).");
  // Tests whether a count is present, not whether it is above zero: 0 devices found is still
  // written as a sample.
  if (run.devices_found) found.sample({}, static_cast<double>(*run.devices_found));
  Family expected("zel_smoke_devices_expected", "ZEL devices the host must have (--expect-devices).");
  if (run.devices_expected) expected.sample({}, static_cast<double>(*run.devices_expected));
  Family run_seconds("zel_smoke_run_duration_seconds", "How long the last run took, on the device clock.");
  run_seconds.sample({}, run.seconds);
  Family run_wall_seconds("zel_smoke_run_wall_duration_seconds", "How long the last run took, on the wall clock.");
  run_wall_seconds.sample({}, run.wall_seconds);

  std::string report;
  // The order of this list is the order in the file, and a family missing from it is not written
  // even if it was sampled. It holds pointers to the locals above, so no samples are copied.
  for (const Family* family : {&status, &device_failed, &device_busy, &check_seconds, &check_wall_seconds,
                               &step_seconds, &soak_iterations, &soak_latency, &soak_calls, &soak_bytes, &exit_status,
                               &busy, &found, &expected, &incomplete, &started, &run_seconds, &run_wall_seconds}) {
    family->append_to(report);
  }
  return report;
}

}  // namespace hardware_smoke
