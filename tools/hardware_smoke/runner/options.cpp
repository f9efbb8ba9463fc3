#include "options.h"

#include <charconv>
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "levels.h"

namespace hardware_smoke {

namespace {

// "--name=value" gives "value"; "--name value" takes the next argument.
std::expected<std::string, std::string> option_value(std::span<char* const> arguments, std::size_t& i,
                                                     std::string_view name) {
  const std::string_view argument = arguments[i];
  if (argument.size() > name.size() && argument[name.size()] == '=') {
    return std::string(argument.substr(name.size() + 1));
  }
  if (i + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value", name));
  return std::string(arguments[++i]);
}

bool is_option(std::string_view argument, std::string_view name) {
  return argument == name || (argument.starts_with(name) && argument.size() > name.size() &&
                              argument[name.size()] == '=');
}

// A count of at most six decimal digits: no host carries more devices, nor wants more lanes.
std::optional<std::size_t> count_value(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(digit - '0');
  }
  return count;
}

}  // namespace

ParsedOptions parse_options(std::span<char* const> arguments) {
  ParsedOptions parsed;
  Options& options = parsed.options;
  const auto refuse = [&parsed](std::string text) {
    if (!parsed.error) parsed.error = std::move(text);
  };
  bool names_only = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (names_only || !argument.starts_with("-")) {
      options.names.emplace_back(argument);
    } else if (argument == "--") {
      names_only = true;
    } else if (argument == "--include-ignored" || argument == "--ignored") {
      options.include_ignored = true;
    } else if (argument == "--list") {
      options.list = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--progress") {
      options.progress = true;
    } else if (argument == "--no-progress") {
      options.progress = false;
    } else if (argument == "--full-output") {
      options.full_output = true;
    } else if (is_option(argument, "--level") || is_option(argument, "--iterations") ||
               is_option(argument, "--duration")) {
      const std::string_view name = argument.substr(0, argument.find('='));
      auto value = option_value(arguments, i, name);
      if (!value) {
        refuse(value.error());
      } else if (name == "--level") {
        options.level = parse_level(*value);
        if (!options.level) refuse(fmt::format("--level takes 1, 2, 3, quick, medium or long, not \"{}\"", *value));
      } else if (name == "--iterations") {
        options.soak_iterations = parse_iterations(*value);
        if (!options.soak_iterations) {
          refuse(fmt::format("--iterations takes a whole number from 1 to 10^12, not \"{}\"", *value));
        }
      } else {
        options.soak_seconds = parse_seconds(*value);
        if (!options.soak_seconds) {
          refuse(fmt::format("--duration takes seconds above 0, at most a week, not \"{}\"", *value));
        }
      }
    } else if (argument == "--all-devices") {
      options.all_devices = true;
    } else if (is_option(argument, "--device")) {
      auto value = option_value(arguments, i, "--device");
      if (!value) {
        refuse(value.error());
      } else if (value->empty()) {
        refuse("--device needs a device node path");
      } else {
        options.devices.push_back(std::move(*value));
      }
    } else if (is_option(argument, "--expect-devices") || is_option(argument, "--jobs")) {
      const std::string_view name = argument.starts_with("--jobs") ? "--jobs" : "--expect-devices";
      auto value = option_value(arguments, i, name);
      const auto count = value ? count_value(*value) : std::nullopt;
      if (!value) {
        refuse(value.error());
      } else if (!count || (name == "--jobs" && *count == 0)) {
        refuse(fmt::format("{} takes a {} number, not \"{}\"", name, name == "--jobs" ? "positive" : "whole", *value));
      } else if (name == "--jobs") {
        options.jobs = count;
      } else {
        options.expect_devices = count;
      }
    } else if (is_option(argument, "--report")) {
      auto value = option_value(arguments, i, "--report");
      if (!value) {
        refuse(value.error());
      } else if (value->starts_with("prometheus:") && value->size() > 11) {
        // Each format once; a file for the node exporter's textfile collector, never standard output.
        if (options.prometheus_report_path) {
          refuse("--report prometheus given twice");
        } else {
          options.prometheus_report_path = value->substr(11);
        }
      } else if (options.json_report && (*value == "json" || value->starts_with("json:"))) {
        refuse("--report given twice");
      } else if (*value == "json") {
        options.json_report = true;
      } else if (value->starts_with("json:") && value->size() > 5) {
        options.json_report = true;
        options.json_report_path = value->substr(5);
      } else {
        refuse(fmt::format("--report takes json, json:FILE or prometheus:FILE, not \"{}\"", *value));
      }
    } else if (is_option(argument, "--status-line")) {
      auto value = option_value(arguments, i, "--status-line");
      std::size_t bytes = 0;
      const auto [end, fault] = value ? std::from_chars(value->data(), value->data() + value->size(), bytes)
                                      : std::from_chars_result{nullptr, std::errc::invalid_argument};
      if (!value) {
        refuse(value.error());
      } else if (fault != std::errc() || end != value->data() + value->size() || bytes < 16 || bytes > 4096) {
        refuse(fmt::format("--status-line takes a number of bytes from 16 to 4096, not \"{}\"", *value));
      } else {
        options.status_line_bytes = bytes;
      }
    } else if (is_option(argument, "--junit") || argument.starts_with("--gtest_output=")) {
      std::string path;
      if (argument.starts_with("--gtest_output=")) {
        // The one GoogleTest flag kept, for dashboards that already pass it: XML only.
        const std::string_view value = argument.substr(15);
        if (!value.starts_with("xml:") || value.size() == 4) {
          refuse("--gtest_output takes xml:FILE (use --report json[:FILE] for JSON)");
          continue;
        }
        path = std::string(value.substr(4));
      } else {
        auto value = option_value(arguments, i, "--junit");
        if (!value) {
          refuse(value.error());
          continue;
        }
        path = std::move(*value);
      }
      if (path.empty()) {
        refuse("the JUnit report needs a file name");
      } else if (options.junit_path) {
        refuse("only one JUnit report can be written (given twice)");
      } else {
        options.junit_path = std::move(path);
      }
    } else {
      refuse(fmt::format("unknown option {}", argument));
    }
  }
  if (options.all_devices && !options.devices.empty()) refuse("--device and --all-devices cannot be combined");
  if (options.expect_devices && !options.all_devices) refuse("--expect-devices needs --all-devices");
  return parsed;
}

std::string usage_text() {
  return R"(usage: hardware_smoke [OPTION]... [CHECK]...

Smoke checks of an attached ZEL accelerator. Every check needs hardware and is skipped, with its
reason, unless --include-ignored is given. CHECK names select checks (see --list); without names
every check is selected.

Options:
  --include-ignored      run the ignored checks (all checks are ignored); --ignored is the same
  --list                 list the checks with their ignore reasons and the levels, run nothing
  --level LEVEL          1 or quick: device_initializes; 2 or medium: both checks; 3 or long:
                         both, then a soak: the host call repeated on the same session, every
                         output compared, with latency and throughput figures. Implies
                         --include-ignored; no check names with it
  --duration SECONDS     how long the soak of level 3 goes on (default 60)
  --iterations N         or how many calls it makes, the check's own call included
  --report json[:FILE]   write a JSON report to FILE, or to standard output (the console output
                         then goes to standard error); schema in
                         /usr/share/doc/zel-host-stack/smoke-report.md
  --report prometheus:FILE
                         also write the results as Prometheus metrics to FILE, for the node
                         exporter's textfile collector (name it *.prom in its directory)
  --junit FILE           write a JUnit XML report to FILE (--gtest_output=xml:FILE is the same);
                         one report file at most
  --status-line=BYTES    print one line of at most BYTES bytes on standard output, the first
                         failure line or else the outcome, for a node problem detector; the
                         console output then goes to standard error
  --progress             show a progress line on stderr even when it is not a terminal
  --no-progress          never show the progress line (default: shown on a terminal)
  --full-output          on an output mismatch, print both byte sequences in full
                         (also ZEL_SMOKE_FULL_OUTPUT=1)
  --device PATH          check the device node PATH (repeatable: each device on a lane of its
                         own); overrides ZEL_DEVICE
  --all-devices          check every ZEL device node of the host (/dev/zel0, /dev/zel1, ...),
                         in numeric order; overrides ZEL_DEVICE
  --expect-devices N     with --all-devices: fewer than N devices found is a failure (exit 1)
  --jobs N               check at most N devices at once (default: all of them)
  -h, --help             this text
  --version              the version of hardware_smoke

Output: each check's last line starts with a banner of how it ended: [       OK ] passed,
  [  FAILED  ] failed, [  UNKNOWN ] undetermined (an input could not be used), [   BUSY   ]
  undetermined (the device was in use), [  STOPPED ] interrupted, [  SKIPPED ] not run. The lines
  that say what went wrong come before it.

Exit status:
  0    every selected check ran and passed (on every selected device)
  1    a check failed: the device or the stack driving it has a problem; or fewer devices
       were found than --expect-devices asks for
  2    nothing could be determined: a usage error, a missing, unreadable, malformed or
       oversized input (environment variable or file; not a regular file), a report file that
       cannot be written, the device in use by another program, the same device named twice,
       no device found by --all-devices (unless --expect-devices 0), or no check ran (e.g. a
       check named without --include-ignored)
  129  interrupted by SIGHUP, 130 by SIGINT, 143 by SIGTERM (the device is released first;
       copies of one signal within half a second count once, a later one exits at once)

Environment:
  ZEL_DEVICE           device node (default /dev/zel0) when neither --device nor --all-devices
                       is given
  ZEL_CONFIG           device configuration image (required)
  ZEL_SMOKE_PACKAGE    application package (packaged_host_call_runs)
  ZEL_BOOTLOADER       secondary bootloader ELF file (packaged_host_call_runs)
  ZEL_SMOKE_CALL       host call to run (default graph)
  ZEL_SMOKE_INPUT      file holding the call's input, exactly as long as the call takes (unset:
                       no input, which only a call that takes none accepts)
  ZEL_SMOKE_EXPECTED   file holding the expected output (unset: the output is not compared)
  ZEL_SMOKE_CALLS      further host calls run after it on the same session, separated by commas
                       or blanks, each compared with its expected output
  ZEL_SMOKE_CALLS_DIR  folder holding NAME.input and NAME.expected of each call of ZEL_SMOKE_CALLS
  ZEL_LOG              diagnostic events on stderr: LEVEL or json:LEVEL (trace ... error)
A variable that is set but not valid UTF-8 fails the check before the device is touched. Every
input is checked before the device is opened, and one run reports each that is missing or cannot
be used, with what it is and where `zel-sim demo DIR` writes one to try the checks on the
simulated device.
)";
}

}  // namespace hardware_smoke
