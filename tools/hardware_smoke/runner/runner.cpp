#include "runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <zel_diag/sinks.h>
#include <zel_version.h>

#include "harness/check_run.h"
#include "reports/console_summary.h"
#include "device_lanes.h"
#include "device_log_sink.h"
#include "device_selection.h"
#include "interrupts.h"
#include "levels.h"
#include "options.h"
#include "usage.h"
#include "progress.h"
#include "report_kinds.h"
#include "reports/report_file.h"
#include "reports/run_summary.h"
#include "harness/stack_events.h"

namespace hardware_smoke {

void fail(FailureKind kind, std::string summary, ErrorForms error) {
  throw CheckAborted{kind, std::move(summary), std::move(error)};
}

namespace {

// Where the console lines go: standard output, or standard error when the JSON report takes it.
std::FILE* console = stdout;

// Ends a run that cannot start. The reports asked for still get their document (no checks,
// outcome undetermined, exit status 2, the usage error), where they can be written.
int usage_error(const std::string& text, const Options& options) {
  fmt::print(stderr, "hardware_smoke: {}\nTry 'hardware_smoke --help'.\n", text);
  RunSummary summary;
  summary.started_at = std::chrono::system_clock::now();
  summary.per_device = options.devices_selected();
  // Today's report names the one device it would have checked; a report per device has none.
  if (!summary.per_device) summary.devices.push_back(DeviceRun{environment_device(), {}, {}, {}});
  summary.usage_error = text;
  summary.finished = true;
  // A report file that cannot be written is itself the usage error just printed.
  [[maybe_unused]] const auto unwritten = emit_reports(summary, options, ReportMoment::usage_error);
  return 2;
}

// A report whose path is already an input of the checks or a device node would replace it before
// the checks read it: refused before anything is written, and the report forgotten, so that the
// usage error's own report does not replace it either.
std::optional<std::string> report_over_used_file(Options& options, std::span<const Check> checks,
                                                 const std::vector<std::string>& devices) {
  std::vector<UsedFile> used;
  for (const Check& check : checks) {
    for (const std::string_view variable : check.input_variables) {
      const std::string name(variable);
      if (const char* path = std::getenv(name.c_str()); path != nullptr && *path != '\0') used.push_back({name, path});
    }
  }
  for (const std::string& device : devices) used.push_back({"device", device});
  for (auto [name, path] : {std::pair{"JSON report", &options.json_report_path},
                            std::pair{"JUnit report", &options.junit_path},
                            std::pair{"Prometheus report", &options.prometheus_report_path}}) {
    if (!*path) continue;
    if (const auto same = report_overwrites(**path, used)) {
      std::string refusal = fmt::format("the {} {} is the same file as {} {}", name, **path, same->what, same->path);
      path->reset();
      if (path == &options.json_report_path) options.json_report = false;
      return refusal;
    }
  }
  return std::nullopt;
}

// A report path that cannot take its report ends the run before any check runs, so that the
// run's result is never lost at its end.
std::expected<void, std::string> check_writable(const std::string& path, std::string_view what) {
  if (auto usable = check_report_path(path); !usable) {
    return std::unexpected(fmt::format("cannot write {} {}: {}", what, path, usable.error()));
  }
  return {};
}

}  // namespace

int run_checks(int argc, char** argv, std::span<const Check> checks) {
  // First of all, before any thread exists: every thread inherits the blocked signals.
  static const InterruptWatch interrupts;

  auto parsed = parse_options(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  Options options = std::move(parsed.options);
  const auto usage_error = [&options](const std::string& text) { return hardware_smoke::usage_error(text, options); };
  if (parsed.error) return usage_error(*parsed.error);
  if (auto level_error = apply_level(options)) return usage_error(*level_error);
  if (options.help) {
    fmt::print("{}", usage_text());
    return 0;
  }
  if (options.version) {
    fmt::print("hardware_smoke {}\n", zel::version);
    return 0;
  }
  if (options.list) {
    for (const Check& check : checks) fmt::print("{}: ignored, {}\n", check.name, check.ignore_reason);
    fmt::print("{}", levels_text(checks));
    return 0;
  }
  for (const std::string& name : options.names) {
    bool known = false;
    for (const Check& check : checks) known = known || check.name == name;
    if (!known) return usage_error(fmt::format("no check named {} (see --list)", name));
  }
  if (const char* full = std::getenv("ZEL_SMOKE_FULL_OUTPUT"); full != nullptr && std::string_view(full) == "1") {
    options.full_output = true;
  }
  if (options.junit_path) {
    if (auto writable = check_writable(*options.junit_path, "JUnit report"); !writable) {
      return usage_error(writable.error());
    }
  }
  if (options.json_report_path) {
    if (auto writable = check_writable(*options.json_report_path, "JSON report"); !writable) {
      return usage_error(writable.error());
    }
  }
  if (options.prometheus_report_path) {
    if (auto writable = check_writable(*options.prometheus_report_path, "Prometheus report"); !writable) {
      options.prometheus_report_path.reset();  // nothing can be written there
      return usage_error(writable.error());
    }
    for (const auto& other : {options.junit_path, options.json_report_path}) {
      if (other && same_report_path(*other, *options.prometheus_report_path)) {
        options.prometheus_report_path.reset();  // its report would overwrite the other's file
        return usage_error("the Prometheus report needs a file of its own");
      }
    }
  }
  // The same file under two names (./r.json and r.json) is caught too.
  if (options.junit_path && options.json_report_path && same_report_path(*options.junit_path, *options.json_report_path)) {
    options.json_report_path.reset();  // the usage error's report would overwrite the JUnit file
    options.json_report = false;
    return usage_error("the JUnit and JSON reports need different files");
  }
  if (options.status_line_bytes && options.json_report && !options.json_report_path) {
    return usage_error("--status-line and --report json both want standard output (give the report a file)");
  }
  if ((options.json_report && !options.json_report_path) || options.status_line_bytes) console = stderr;

  auto log_request = zel_diag::request_from_environment("ZEL_LOG");
  if (!log_request) return usage_error(log_request.error());
  auto selection = select_devices(options);
  if (!selection) return usage_error(selection.error());
  if (auto overwrite = report_over_used_file(options, checks, selection->devices)) return usage_error(*overwrite);
  // With several lanes at once, the console, the progress line and the events name the device.
  const bool name_devices = selection->devices.size() > 1;

  auto sinks = std::make_shared<zel_diag::FanOutSink>();
  sinks->add(std::make_shared<StackEventSink>(), StackEventSink::level);
  if (*log_request) {
    std::shared_ptr<zel_diag::Sink> log = zel_diag::make_sink(**log_request);
    if (name_devices) log = std::make_shared<DeviceLogSink>(std::move(log));
    sinks->add(std::move(log), (*log_request)->level);
  }
  zel_diag::install(sinks, sinks->level());

  // Diagnostic event lines on the terminal would tear a line rewritten in place: with ZEL_LOG the
  // progress line is shown only when asked for.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  ProgressLine progress(options.progress.value_or(terminal && !*log_request), terminal, selection->devices.size());

  RunSummary summary;
  const Instant started = Instant::now();
  summary.started_at = started.wall;
  summary.per_device = options.devices_selected();
  summary.expected_devices = selection->expected;
  summary.shortfall = selection->shortfall;
  for (std::size_t lane = 0; lane < selection->devices.size(); ++lane) {
    DeviceRun device{selection->devices[lane], {}, {}, {}};
    for (const Check& check : checks) {
      const bool selected = level_selects(options, check) &&
                            (options.names.empty() ||
                             std::find(options.names.begin(), options.names.end(), check.name) != options.names.end());
      if (!selected) continue;
      CheckRun run;
      run.check = &check;
      run.device = device.device;
      run.device_from_environment = !options.devices_selected();
      run.lane = lane;
      run.label = name_devices ? fmt::format("{} on {}", check.name, device.device) : std::string(check.name);
      run.progress = &progress;
      run.request.full_output = options.full_output;
      if (!check.soak.empty()) run.request.soak = soak_length(options);
      device.checks.push_back(std::move(run));
    }
    summary.devices.push_back(std::move(device));
  }

  // A provisional report, so that the file holds a valid document even if the run never finishes
  // (a second signal, a kill): outcome "incomplete".
  if (auto unwritten = emit_reports(summary, options, ReportMoment::provisional)) return usage_error(*unwritten);

  {
    // The checks' input files are read once for every lane, starting now: a lane brings its
    // device up while the package is still being read. A fault is kept for the checks to report.
    std::jthread early_reader;
    if (options.include_ignored && !summary.devices.empty()) {
      std::vector<void (*)()> readers;
      for (const CheckRun& run : summary.devices.front().checks) {
        if (run.check->read_inputs != nullptr) readers.push_back(run.check->read_inputs);
      }
      if (!readers.empty()) {
        early_reader = std::jthread([readers] {
          for (auto read : readers) {
            try {
              read();
            } catch (...) {  // kept by the shared inputs, and thrown again in every lane's check
            }
          }
        });
      }
    }
    run_device_lanes(summary.devices, LaneSettings{options.include_ignored, options.jobs.value_or(0), console,
                                                   &progress});
  }

  const Span took = between(started, Instant::now());
  summary.duration = took.device;
  summary.wall_duration = took.wall;
  summary.interrupted_by = InterruptWatch::signal();
  summary.finished = true;
  progress.print(console, console_summary(summary));

  // A report that cannot be written loses the run's result: nothing can be determined from it.
  const bool reports_written = !emit_reports(summary, options, ReportMoment::final);
  return reports_written ? exit_status(summary) : 2;
}

}  // namespace hardware_smoke
