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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <zel_diag/sinks.h>
#include <zel_version.h>

#include "check_run.h"
#include "interrupts.h"
#include "json_report.h"
#include "junit_report.h"
#include "options.h"
#include "progress.h"
#include "prometheus_report.h"
#include "report_file.h"
#include "run_summary.h"
#include "stack_events.h"

namespace hardware_smoke {

void fail(FailureKind kind, std::string summary, ErrorForms error) {
  throw CheckAborted{kind, std::move(summary), std::move(error)};
}

namespace {

constexpr std::string_view kSuite = "hardware_smoke";
// What GoogleTest records as the checks' source location (JUnit `file`): the program, never a
// path of the machine it was built on.
constexpr const char* kLocation = "hardware_smoke";

// Where the console lines go: standard output, or standard error when the JSON report takes it.
std::FILE* console = stdout;

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(console, format, std::forward<Args>(args)...);
  std::fflush(console);
}

// The device as the checks will see it; a malformed value is reported by the checks themselves.
std::string device_path() {
  const char* device = std::getenv("ZEL_DEVICE");
  return device != nullptr ? device : "/dev/zel0";
}

// Ends a run that cannot start. The reports asked for still get their document (no checks,
// outcome undetermined, exit status 2, the usage error), where they can be written.
int usage_error(const std::string& text, const Options& options) {
  fmt::print(stderr, "hardware_smoke: {}\nTry 'hardware_smoke --help'.\n", text);
  RunSummary summary;
  summary.started_at = std::chrono::system_clock::now();
  summary.device = device_path();
  summary.usage_error = text;
  summary.finished = true;
  // A report file that cannot be written is itself the usage error just printed.
  if (options.json_report && !options.json_report_path) {
    fmt::print(stdout, "{}", json_report(summary));
    std::fflush(stdout);
  } else if (options.json_report) {
    [[maybe_unused]] const auto written = write_report_file(*options.json_report_path, json_report(summary));
  }
  if (options.prometheus_report_path) {
    [[maybe_unused]] const auto written =
        write_report_file(*options.prometheus_report_path, prometheus_report(prometheus_run(summary)));
  }
  return 2;
}

// A report path that cannot take its report ends the run before any check runs, so that the
// run's result is never lost at its end.
std::expected<void, std::string> check_writable(const std::string& path, std::string_view what) {
  if (auto usable = check_report_path(path); !usable) {
    return std::unexpected(fmt::format("cannot write {} {}: {}", what, path, usable.error()));
  }
  return {};
}

std::string steps_text(const CheckRun& run) {
  std::string text;
  for (const StepTime& step : run.steps) {
    text += fmt::format("{}{} {}{}", text.empty() ? "" : ", ", step.name, duration_text(step.duration),
                        step.detail.empty() ? "" : fmt::format(" ({})", step.detail));
  }
  return text;
}

void record_in_engine(const std::string& text, testing::TestPartResult::Type type) {
  GTEST_MESSAGE_AT_(kLocation, -1, text.c_str(), type);
}

// One registered check: runs the body, records its outcome and prints its lines.
class CheckCase : public testing::Test {
 public:
  CheckCase(CheckRun& run, bool include_ignored) : run_(run), include_ignored_(include_ignored) {}

  void TestBody() override {
    const std::string_view name = run_.check->name;
    say("[ RUN      ] {}.{}\n", kSuite, name);
    if (!include_ignored_ || InterruptWatch::signal() != 0) {
      run_.not_run_reason = InterruptWatch::signal() != 0 ? std::string("not run: interrupted")
                                                          : fmt::format("ignored: {}", run_.check->ignore_reason);
      say("[  SKIPPED ] {}.{}: {}\n", kSuite, name, run_.not_run_reason);
      record_in_engine(run_.not_run_reason, testing::TestPartResult::kSkip);
      return;
    }
    run();
    if (run_.progress != nullptr) run_.progress->clear();
    for (const std::string& note : run_.notes) say("{}: {}\n", name, note);
    if (run_.failure) say("{}: {}\n", name, run_.failure->summary);
    const char* tag = run_.status == CheckStatus::passed ? "[       OK ]" : "[  FAILED  ]";
    say("{} {}.{} ({}, {})\n", tag, kSuite, name, status_name(run_.status), duration_text(run_.duration));
    if (!run_.steps.empty()) say("             steps: {}\n", steps_text(run_));
    if (run_.failure) {
      record_in_engine(fmt::format("{}: {}", name, run_.failure->summary), testing::TestPartResult::kFatalFailure);
    }
  }

 private:
  void run() {
    set_current_run(&run_);
    const auto started = Clock::now();
    try {
      run_.check->body();
      run_.status = CheckStatus::passed;
    } catch (const CheckAborted& aborted) {
      run_.failure = aborted;
      run_.status = aborted.kind == FailureKind::input ? CheckStatus::undetermined : CheckStatus::failed;
    } catch (const std::bad_alloc& exhausted) {
      // The host ran out of memory: nothing was learnt about the device.
      run_.failure = CheckAborted{FailureKind::input, fmt::format("out of memory: {}", exhausted.what()), {}};
      run_.status = CheckStatus::undetermined;
    } catch (const std::exception& unexpected) {
      run_.failure = CheckAborted{FailureKind::device, fmt::format("unexpected error: {}", unexpected.what()), {}};
      run_.status = CheckStatus::failed;
    }
    run_.end_step();
    run_.duration = Clock::now() - started;
    set_current_run(nullptr);
    // Whatever the check's own result, an interrupt is what ended it.
    if (const int signal = InterruptWatch::signal(); signal != 0 && run_.status != CheckStatus::passed) {
      run_.status = CheckStatus::interrupted;
      const std::string where = run_.failed_at.empty() ? std::string() : fmt::format(" during {}", run_.failed_at);
      const auto stopped_after = std::max(Clock::now() - InterruptWatch::taken_at(), Clock::duration::zero());
      std::string summary = fmt::format("interrupted by {}{}; stopped {} after the signal", signal_name(signal), where,
                                        duration_text(stopped_after));
      // What the check was doing when it ended: the file being read, the wait that gave up.
      if (run_.failure && !run_.failure->summary.empty()) {
        summary += fmt::format(" ({})", run_.failure->summary);
      }
      if (!run_.failure) run_.failure = CheckAborted{};
      run_.failure->kind = FailureKind::interrupted;
      run_.failure->summary = std::move(summary);
    }
  }

  CheckRun& run_;
  bool include_ignored_;
};

// GoogleTest reads GTEST_* environment variables; none of them may change what a run does.
void settle_engine_flags() {
  // The runner writes the JUnit report itself, from its own records.
  GTEST_FLAG_SET(output, std::string());
  GTEST_FLAG_SET(filter, "*");
  GTEST_FLAG_SET(also_run_disabled_tests, false);
  GTEST_FLAG_SET(break_on_failure, false);
  GTEST_FLAG_SET(catch_exceptions, true);
  GTEST_FLAG_SET(fail_fast, false);
  GTEST_FLAG_SET(list_tests, false);
  GTEST_FLAG_SET(repeat, 1);
  GTEST_FLAG_SET(shuffle, false);
  GTEST_FLAG_SET(throw_on_failure, false);
  GTEST_FLAG_SET(recreate_environments_when_repeating, false);
}

void print_summary(const RunSummary& summary) {
  std::size_t counts[5] = {};
  for (const CheckRun& run : summary.checks) ++counts[static_cast<int>(run.status)];
  say("[==========] {} checks selected: {} passed, {} failed, {} undetermined, {} interrupted, {} not run\n",
      summary.checks.size(), counts[static_cast<int>(CheckStatus::passed)],
      counts[static_cast<int>(CheckStatus::failed)], counts[static_cast<int>(CheckStatus::undetermined)],
      counts[static_cast<int>(CheckStatus::interrupted)], counts[static_cast<int>(CheckStatus::not_run)]);
  const int status = exit_status(summary);
  std::string why;
  if (summary.interrupted_by != 0) {
    why = fmt::format(": interrupted by {}", signal_name(summary.interrupted_by));
  } else if (status == 2 && counts[static_cast<int>(CheckStatus::not_run)] == summary.checks.size()) {
    why = ": no check ran (the checks need hardware; run them with --include-ignored)";
  } else if (status == 2) {
    why = ": an input could not be used, or the device was in use (see the check's line above)";
  }
  say("hardware_smoke: {} (exit {}){}\n", outcome_name(summary), status, why);
}

}  // namespace

int run_checks(int argc, char** argv, std::span<const Check> checks) {
  // First of all, before any thread exists: every thread inherits the blocked signals.
  static const InterruptWatch interrupts;

  auto parsed = parse_options(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  Options options = std::move(parsed.options);
  const auto usage_error = [&options](const std::string& text) { return hardware_smoke::usage_error(text, options); };
  if (parsed.error) return usage_error(*parsed.error);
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
  if (options.json_report && !options.json_report_path) console = stderr;

  auto log_request = zel_diag::request_from_environment("ZEL_LOG");
  if (!log_request) return usage_error(log_request.error());
  auto sinks = std::make_shared<zel_diag::FanOutSink>();
  sinks->add(std::make_shared<StackEventSink>(), StackEventSink::level);
  if (*log_request) sinks->add(zel_diag::make_sink(**log_request), (*log_request)->level);
  zel_diag::install(sinks, sinks->level());

  // Diagnostic event lines on the terminal would tear a line rewritten in place: with ZEL_LOG the
  // progress line is shown only when asked for.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  ProgressLine progress(options.progress.value_or(terminal && !*log_request), terminal);

  RunSummary summary;
  summary.started_at = std::chrono::system_clock::now();
  const auto started = Clock::now();
  summary.device = device_path();
  for (const Check& check : checks) {
    const bool selected = options.names.empty() ||
                          std::find(options.names.begin(), options.names.end(), check.name) != options.names.end();
    if (!selected) continue;
    CheckRun run;
    run.check = &check;
    run.progress = &progress;
    run.full_output = options.full_output;
    summary.checks.push_back(std::move(run));
  }

  // A provisional report, so that the file holds a valid document even if the run never finishes
  // (a second signal, a kill): outcome "incomplete".
  if (options.json_report_path) {
    if (auto written = write_report_file(*options.json_report_path, json_report(summary)); !written) {
      return usage_error(fmt::format("cannot write JSON report {}: {}", *options.json_report_path, written.error()));
    }
  }

  settle_engine_flags();
  int engine_argc = 1;
  char* engine_argv[] = {argv[0], nullptr};
  testing::InitGoogleTest(&engine_argc, engine_argv);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());  // the runner prints its own lines
  for (CheckRun& run : summary.checks) {
    const bool include_ignored = options.include_ignored;
    testing::RegisterTest(std::string(kSuite).c_str(), std::string(run.check->name).c_str(), nullptr, nullptr,
                          kLocation, 0, [&run, include_ignored]() -> testing::Test* {
                            return new CheckCase(run, include_ignored);
                          });
  }
  // The outcome is the runner's, from the checks' records, not the engine's.
  [[maybe_unused]] const int engine_result = RUN_ALL_TESTS();
  progress.clear();

  summary.duration = Clock::now() - started;
  summary.interrupted_by = InterruptWatch::signal();
  summary.finished = true;
  print_summary(summary);

  // A report that cannot be written loses the run's result: nothing can be determined from it.
  bool reports_written = true;
  if (options.junit_path) {
    if (auto written = write_report_file(*options.junit_path, junit_report(summary)); !written) {
      fmt::print(stderr, "hardware_smoke: cannot write JUnit report {}: {}\n", *options.junit_path, written.error());
      reports_written = false;
    }
  }
  if (options.prometheus_report_path) {
    const std::string report = prometheus_report(prometheus_run(summary));
    if (auto written = write_report_file(*options.prometheus_report_path, report); !written) {
      fmt::print(stderr, "hardware_smoke: cannot write Prometheus report {}: {}\n", *options.prometheus_report_path,
                 written.error());
      reports_written = false;
    }
  }
  if (options.json_report) {
    const std::string report = json_report(summary);
    if (options.json_report_path) {
      if (auto written = write_report_file(*options.json_report_path, report); !written) {
        fmt::print(stderr, "hardware_smoke: cannot write JSON report {}: {}\n", *options.json_report_path,
                   written.error());
        reports_written = false;
      }
    } else {
      fmt::print(stdout, "{}", report);
      std::fflush(stdout);
    }
  }
  return reports_written ? exit_status(summary) : 2;
}

}  // namespace hardware_smoke
