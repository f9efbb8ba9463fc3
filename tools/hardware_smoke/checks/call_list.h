// The host calls the packaged check makes on its one session: the check's own call (ZEL_SMOKE_CALL
// with ZEL_SMOKE_INPUT and ZEL_SMOKE_EXPECTED), then each call that ZEL_SMOKE_CALLS names, whose
// input and expected output are NAME.input and NAME.expected in ZEL_SMOKE_CALLS_DIR. Everything
// but the expected outputs is read and checked against the package before the device is touched;
// each expected output is opened and sized then too, and read once its call has returned.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zel_driver/session.h>
#include <zel_package/application.h>

#include "inputs/input_files.h"
#include "inputs/input_problems.h"
#include "inputs/shared_inputs.h"

namespace hardware_smoke {

// At most this many calls may be listed: each holds its expected output file open until it runs.
inline constexpr std::size_t max_listed_calls = 64;

// The call named `name`, as the session will find it: the first of that name. A name the package
// does not have fails the check as a fault of the inputs, before the device is opened.
const zel_package::HostCall& find_call(const zel_package::Application& application, const std::string& name);

// The call's input: exactly as long as the call's input extent, which is checked on the file's
// size before a byte is read. Empty when no input file is named; a call that takes input then
// fails the check as a missing input. Without a call to size it against (`call` null: the package
// or the call cannot be used), a named file is only opened and typed, and nothing is returned.
std::vector<std::uint8_t> read_call_input(const std::optional<std::string>& path, const zel_package::HostCall* call);

// The expected output file of `call`, opened and sized against the call's output extent (or,
// with `call` null, against the largest output a call may declare); read once, when first
// compared, for every lane.
std::unique_ptr<SharedInputFile> open_expected_output(const std::string& path, const zel_package::HostCall* call);

// One call of ZEL_SMOKE_CALLS with its input and its expected output file.
struct ListedCall {
  std::string name;
  std::vector<std::uint8_t> input;
  std::string expected_path;
  std::unique_ptr<SharedInputFile> expected_file;
};

// The calls ZEL_SMOKE_CALLS names (separated by commas or blanks), in order; none when it is unset
// or empty. ZEL_SMOKE_CALLS_DIR must then be set. Each call must be in the package, and both of its
// files must be readable and of the sizes the call takes. Every fault is kept in `problems` as one
// of ZEL_SMOKE_CALLS; without a package (`application` null) the files are only opened and typed.
std::deque<ListedCall> read_listed_calls(const zel_package::Application* application, InputProblems& problems);

// Runs the named call on the session as the step "call" (its detail the call's name) and returns
// its output; a call the device fails fails the check.
std::vector<std::uint8_t> run_host_call(zel_driver::HostSession& session, const std::string& name,
                                        std::span<const std::uint8_t> input);

// Reads the expected output as the step "output comparison" and fails the check when `output`
// differs from it; returns the expected bytes.
const std::vector<std::uint8_t>& compare_with_expected(std::span<const std::uint8_t> output,
                                                       const SharedInputFile& expected_file,
                                                       const std::string& expected_path, std::string step_detail = {});

// Runs each listed call on the session after the check's own, comparing each with its expected
// output.
void run_listed_calls(zel_driver::HostSession& session, const std::deque<ListedCall>& calls);

}  // namespace hardware_smoke
