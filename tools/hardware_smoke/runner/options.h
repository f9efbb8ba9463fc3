// hardware_smoke's own command line. Everything it does not know is refused (exit 2), so that a
// mistyped option never turns into a run that checks nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zel_support/help_text.h>

namespace hardware_smoke {

struct Options {
  bool include_ignored = false;  // --include-ignored, or --ignored (every check is ignored)
  bool list = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> names;           // CHECK... in the order given
  std::optional<std::string> junit_path;    // --junit FILE, or --gtest_output=xml:FILE
  bool json_report = false;                 // --report json[:FILE]
  std::optional<std::string> json_report_path;  // empty: standard output
  std::optional<std::string> prometheus_report_path;  // --report prometheus:FILE
  std::optional<bool> progress;             // --progress / --no-progress; unset: when stderr is a terminal
  std::optional<std::size_t> status_line_bytes;  // --status-line=BYTES: one line on standard output
  bool full_output = false;                 // --full-output, or ZEL_SMOKE_FULL_OUTPUT=1
  std::optional<int> level;                 // --level 1|2|3 (quick, medium, long)
  std::optional<std::uint64_t> soak_iterations;  // --iterations N (level 3)
  std::optional<double> soak_seconds;       // --duration SECONDS (level 3)
  std::vector<std::string> devices;         // --device PATH, in the order given
  bool all_devices = false;                 // --all-devices
  std::optional<std::size_t> expect_devices;  // --expect-devices N
  std::optional<std::size_t> jobs;          // --jobs N; unset: every lane at once

  // Whether the devices come from the command line rather than ZEL_DEVICE: the reports then give
  // a result per device.
  bool devices_selected() const { return all_devices || !devices.empty(); }
};

// The options, and the first usage error when there is one. Parsing goes on past an error, so that
// a JSON report asked for anywhere on the command line can still say what was wrong.
struct ParsedOptions {
  Options options;
  std::optional<std::string> error;
};
ParsedOptions parse_options(std::span<char* const> arguments);

// Every option the parser recognises, with its help: --help lists this table, and the parser
// finds each argument in it, so an option cannot be accepted without being documented.
enum class OptionId {
  include_ignored, list, level, duration, iterations, report, junit, gtest_output, status_line,
  progress, no_progress, full_output, device, all_devices, expect_devices, jobs, help, version,
};
using OptionRow = zel_support::OptionTableRow<OptionId>;
std::span<const OptionRow> option_table();

}  // namespace hardware_smoke
