/*
 * Turns the command line into an Options record and at most one usage error, driven by a table
 * that holds each option's spelling, value kind and help text. parse_options walks the arguments
 * once, finds the row for each option, fetches its value through option_value and dispatches on
 * the row's id. A bad argument does not end the walk, so a caller must look at the error before
 * relying on the options. Pairings of device options are checked after the walk, while the rules
 * that tie levels to other options are left to apply_level.
 */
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
  // The argument must begin with `name`, whose length says where an "=" would stand: for
  // "--jobs=4" that is index 6, and the value starts at 7. An empty value, as in "--jobs=", is
  // returned as it is, so each option has to judge it.
  const std::string_view argument = arguments[i];
  if (argument.size() > name.size() && argument[name.size()] == '=') {
    return std::string(argument.substr(name.size() + 1));
  }
  // The next argument is taken whatever it looks like: "--device --list" makes "--list" the path.
  // Moving the caller's index past it keeps the loop from parsing the value again as a name or an
  // option.
  if (i + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value", name));
  return std::string(arguments[++i]);
}

// A count of at most six decimal digits: no host carries more devices, nor wants more lanes.
std::optional<std::size_t> count_value(std::string_view text) {
  // The length limit also rules out overflow, since the largest result is 999999. Leading zeros
  // count towards it, so "0000001" is refused.
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    // For "42" the count goes from 0 to 4, then 4 * 10 + 2 = 42.
    count = count * 10 + static_cast<std::size_t>(digit - '0');
  }
  return count;
}

using zel_support::OptionValue;

// An id may have several rows: the second report row has no spelling and only adds usage text, as
// both report forms are told apart by their value in one case of the parser. Every kind but none
// makes the parser fetch a value. A new id also needs a case in parse_options, whose switch has no
// default and would accept the option without effect.
constexpr OptionRow options[] = {
    {OptionId::include_ignored, "--include-ignored", "--ignored", OptionValue::none, "--include-ignored, --ignored",
     "run the ignored checks (all checks are ignored)"},
    {OptionId::list, "--list", {}, OptionValue::none, "--list",
     "list the checks with their ignore reasons and the levels, run nothing"},
    {OptionId::level, "--level", {}, OptionValue::value, "--level LEVEL",
     "1 or quick: device_initializes; 2 or medium: both checks; 3 or long: both, then a soak: the host "
     "call repeated on the same session, every output compared, with latency and throughput figures. "
     "Implies --include-ignored; no check names with it"},
    {OptionId::duration, "--duration", {}, OptionValue::value, "--duration SECONDS",
     "how long the soak of level 3 goes on, in real (wall-clock) time (default 60), however many calls that "
     "makes; at most a week"},
    {OptionId::iterations, "--iterations", {}, OptionValue::value, "--iterations N",
     "or how many calls it makes, the check's own call included (1 to 10^12)"},
    {OptionId::report, "--report", {}, OptionValue::value, "--report json[:FILE]",
     "write a JSON report to FILE, or to standard output (the console output then goes to standard "
     "error); schema in /usr/share/doc/zel-host-stack/smoke-report.md"},
    {OptionId::report, {}, {}, OptionValue::value, "--report prometheus:FILE",
     "also write the results as Prometheus metrics to FILE, for the node exporter's textfile collector "
     "(name it *.prom in its directory)"},
    {OptionId::junit, "--junit", {}, OptionValue::value, "--junit FILE",
     "write a JUnit XML report to FILE; one report file at most"},
    {OptionId::gtest_output, "--gtest_output", {}, OptionValue::joined, "--gtest_output=xml:FILE",
     "the same as --junit FILE"},
    {OptionId::status_line, "--status-line", {}, OptionValue::value, "--status-line=BYTES",
     "print one line of at most BYTES bytes (16 to 4096) on standard output, the first failure line or "
     "else the outcome, for a node problem detector; the console output then goes to standard error"},
    {OptionId::progress, "--progress", {}, OptionValue::none, "--progress",
     "show a progress line on stderr even when it is not a terminal"},
    {OptionId::no_progress, "--no-progress", {}, OptionValue::none, "--no-progress",
     "never show the progress line (default: shown on a terminal)"},
    {OptionId::full_output, "--full-output", {}, OptionValue::none, "--full-output",
     "on an output mismatch, print both byte sequences in full (also ZEL_SMOKE_FULL_OUTPUT=1)"},
    {OptionId::device, "--device", {}, OptionValue::value, "--device PATH",
     "check the device node PATH (repeatable: each device on a lane of its own); overrides ZEL_DEVICE"},
    {OptionId::all_devices, "--all-devices", {}, OptionValue::none, "--all-devices",
     "check every ZEL device node of the host (/dev/zel0, /dev/zel1, ...), in numeric order; overrides "
     "ZEL_DEVICE"},
    {OptionId::expect_devices, "--expect-devices", {}, OptionValue::value, "--expect-devices N",
     "with --all-devices: fewer than N devices found is a failure (exit 1)"},
    {OptionId::jobs, "--jobs", {}, OptionValue::value, "--jobs N",
     "check at most N devices at once (default: all of them)"},
    {OptionId::help, "--help", "-h", OptionValue::none, "-h, --help", "this text"},
    {OptionId::version, "--version", {}, OptionValue::none, "--version", "the version of hardware_smoke"},
};

}  // namespace

std::span<const OptionRow> option_table() { return options; }

ParsedOptions parse_options(std::span<char* const> arguments) {
  ParsedOptions parsed;
  Options& options = parsed.options;
  const auto refuse = [&parsed](std::string text) {
    // The first error wins, so with an unknown option followed by "--jobs 0" the message is about
    // the unknown option.
    if (!parsed.error) parsed.error = std::move(text);
  };
  // Both --junit and --gtest_output end here, so one of each counts as given twice.
  const auto add_junit = [&](std::string path) {
    if (path.empty()) {
      refuse("the JUnit report needs a file name");
    } else if (options.junit_path) {
      refuse("only one JUnit report can be written (given twice)");
    } else {
      options.junit_path = std::move(path);
    }
  };
  bool names_only = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // After "--" even an argument with a leading dash is a check name, and so is a second "--". An
    // empty argument is a name as well.
    if (names_only || !argument.starts_with("-")) {
      options.names.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      names_only = true;
      continue;
    }
    const OptionRow* option = zel_support::find_option(option_table(), argument);
    if (option == nullptr) {
      refuse(fmt::format("unknown option {}", argument));
      continue;
    }
    std::string value;
    if (option->value != OptionValue::none) {
      // option_value needs the form that was typed, because its length locates the "=".
      const std::string_view name = argument.starts_with(option->spelling) ? option->spelling : option->alias;
      auto given = option_value(arguments, i, name);
      if (!given) {
        refuse(given.error());
        continue;
      }
      value = std::move(*given);
    }
    switch (option->id) {
      case OptionId::include_ignored:
        options.include_ignored = true;
        break;
      case OptionId::list:
        options.list = true;
        break;
      case OptionId::help:
        options.help = true;
        break;
      case OptionId::version:
        options.version = true;
        break;
      case OptionId::progress:
        options.progress = true;
        break;
      case OptionId::no_progress:
        options.progress = false;
        break;
      case OptionId::full_output:
        options.full_output = true;
        break;
      case OptionId::level:
        // A refused value leaves the field empty, even if an earlier --level had set it; among
        // good values the last one counts.
        options.level = parse_level(value);
        if (!options.level) refuse(fmt::format("--level takes 1, 2, 3, quick, medium or long, not \"{}\"", value));
        break;
      case OptionId::iterations:
        options.soak_iterations = parse_iterations(value);
        if (!options.soak_iterations) {
          refuse(fmt::format("--iterations takes a whole number from 1 to 10^12, not \"{}\"", value));
        }
        break;
      case OptionId::duration:
        options.soak_seconds = parse_seconds(value);
        if (!options.soak_seconds) refuse(fmt::format("--duration takes seconds above 0, at most a week, not \"{}\"", value));
        break;
      case OptionId::all_devices:
        options.all_devices = true;
        break;
      case OptionId::device:
        // Reached with "--device=" or an empty argument. Paths naming one device twice are left to
        // select_devices, which can compare the nodes.
        if (value.empty()) {
          refuse("--device needs a device node path");
        } else {
          options.devices.push_back(std::move(value));
        }
        break;
      case OptionId::expect_devices:
      case OptionId::jobs: {
        const bool jobs = option->id == OptionId::jobs;
        const auto count = count_value(value);
        // Zero lanes is refused because LaneSettings reads a jobs value of 0 as every lane at
        // once. Zero expected devices is accepted, and any number found satisfies it.
        if (!count || (jobs && *count == 0)) {
          refuse(fmt::format("{} takes a {} number, not \"{}\"", option->spelling, jobs ? "positive" : "whole", value));
        } else if (jobs) {
          options.jobs = count;
        } else {
          options.expect_devices = count;
        }
        break;
      }
      case OptionId::report:
        // The prefix is 11 characters long, so "prometheus:a.prom" gives "a.prom"; a bare
        // "prometheus:" falls through to the format error at the end.
        if (value.starts_with("prometheus:") && value.size() > 11) {
          // Each format once; a file for the node exporter's textfile collector, never standard output.
          if (options.prometheus_report_path) {
            refuse("--report prometheus given twice");
          } else {
            options.prometheus_report_path = value.substr(11);
          }
        } else if (options.json_report && (value == "json" || value.starts_with("json:"))) {
          refuse("--report given twice");
        } else if (value == "json") {
          options.json_report = true;
        } else if (value.starts_with("json:") && value.size() > 5) {
          // The path is set only in this form; plain "json" leaves it unset, which stands for
          // standard output.
          options.json_report = true;
          options.json_report_path = value.substr(5);
        } else {
          refuse(fmt::format("--report takes json, json:FILE or prometheus:FILE, not \"{}\"", value));
        }
        break;
      case OptionId::status_line: {
        std::size_t bytes = 0;
        const auto [end, fault] = std::from_chars(value.data(), value.data() + value.size(), bytes);
        // from_chars stops at the first character that is not a digit, so comparing `end` refuses
        // "64k", which would otherwise read as 64. Empty and overflowing text come back as a
        // fault.
        if (fault != std::errc() || end != value.data() + value.size() || bytes < 16 || bytes > 4096) {
          refuse(fmt::format("--status-line takes a number of bytes from 16 to 4096, not \"{}\"", value));
        } else {
          options.status_line_bytes = bytes;
        }
        break;
      }
      case OptionId::junit:
        add_junit(std::move(value));
        break;
      case OptionId::gtest_output:
        // The one GoogleTest flag kept, for dashboards that already pass it: XML only.
        if (!value.starts_with("xml:") || value.size() == 4) {
          refuse("--gtest_output takes xml:FILE (use --report json[:FILE] for JSON)");
        } else {
          add_junit(value.substr(4));
        }
        break;
    }
  }
  // Tested after the loop so that the order of the options does not matter.
  if (options.all_devices && !options.devices.empty()) refuse("--device and --all-devices cannot be combined");
  // select_devices uses the expected count only when it enumerates the nodes, so without
  // --all-devices it would be ignored.
  if (options.expect_devices && !options.all_devices) refuse("--expect-devices needs --all-devices");
  return parsed;
}

}  // namespace hardware_smoke
