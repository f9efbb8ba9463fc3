// What a smoke check is, and how a check body fails.
#pragma once

#include <string>
#include <span>
#include <string_view>

namespace hardware_smoke {

// One row of the check table: a named body that needs hardware, hence ignored unless asked for,
// and what the check offers the runner, which knows a check by its row alone.
// `read_inputs`, when there is one, reads the check's input files for the whole run: the runner
// starts it as the run starts, so that the package is being read while the lanes bring their
// devices up; the body then finds the inputs read (or waits for them).
// `level`: the lowest diagnostic level (--level) that runs the check.
// `soak`, when not empty, is what the check repeats at the soak level, as --list names it ("the
// host call"): the runner hands such a check the soak the command line asks for.
struct Check {
  std::string_view name;
  std::string_view ignore_reason;
  void (*body)();
  void (*read_inputs)() = nullptr;
  int level = 1;
  std::string_view soak = {};
  // The environment variables that name the files the check reads, so that the runner can keep
  // a report from being written over one of them.
  std::span<const std::string_view> input_variables = {};
};

// Why a check ended early. `input`: an environment variable or a file it names is missing,
// unreadable or malformed, so nothing was learnt about the device. `busy`: another program holds
// the device, so nothing was learnt about it either, and nothing is wrong with the host: a job is
// using it. `device`: the device or the stack driving it failed. `interrupted`: a signal asked the
// run to stop.
enum class FailureKind { input, busy, device, interrupted };

// The error object behind a failure, when there is one: its variant path (e.g. "Driver.Io"),
// display text and exact debug form.
struct ErrorForms {
  std::string variant;
  std::string text;
  std::string debug;
};

// Thrown by the `fail` helpers to abort a check body; the runner records the check with it.
// `summary` is the operator's line without the check name: what failed, the path, a plain reason
// and the exact error debug form. Never escapes the runner.
struct CheckAborted {
  FailureKind kind = FailureKind::device;
  std::string summary;
  ErrorForms error;
};

[[noreturn]] void fail(FailureKind kind, std::string summary, ErrorForms error = {});

}  // namespace hardware_smoke
