/*
 * Prepares the host calls of a packaged check, then runs them on one session and compares their
 * outputs. Before the session is used, names are looked up in the package, inputs are read and
 * expected outputs are opened against the sizes the calls declare. Faults found there are failures
 * of kind input, while a failed call or a differing output is one of kind device. The listed calls
 * pass from the reading stage to the running stage in a deque whose entries own their input bytes
 * and their open expected file.
 */
#include "call_list.h"

#include <limits>

#include <fmt/format.h>

#include <zel_driver/transfer.h>

#include "harness/check_run.h"
#include "check_steps.h"
#include "inputs/environment.h"
#include "harness/failure_reasons.h"
#include "output_comparison.h"

namespace hardware_smoke {

namespace {

// The names of a list such as "stream, scatter relay": commas and blanks separate, empty names
// are skipped.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  std::string_view::size_type at = 0;
  while (at < text.size()) {
    // For "stream, scatter" the first pass takes 0 to 6 and the second starts at 8, past the comma
    // and the blank. Trailing separators leave no start and end the loop.
    const auto start = text.find_first_not_of(", \t\n", at);
    if (start == std::string_view::npos) break;
    const auto end = text.find_first_of(", \t\n", start);
    names.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return names;
}

// A listed call's files are named after it: a name that would lead out of the folder is refused.
void check_file_name(const std::string& name) {
  // The name becomes part of a path below, so a slash, "." or ".." must not get through.
  if (name.find('/') == std::string::npos && name != "." && name != "..") return;
  fail(FailureKind::input,
       failure_line("input check", "ZEL_SMOKE_CALLS", fmt::format("host call {} cannot name a file", name), {}));
}

}  // namespace

const zel_package::HostCall& find_call(const zel_package::Application& application, const std::string& name) {
  for (const auto& candidate : application.host_exchange.calls) {
    if (candidate.name == name) return candidate;
  }
  // `fail` does not return, so this path needs no return value. The driver's own error for an
  // unknown call supplies the text.
  const zel_driver::DriverError error = zel_driver::unknown_host_call(name);
  fail(FailureKind::input, failure_line("input check", "host call " + name, error.to_string(), error.debug_string()),
       forms_of(error));
}

std::vector<std::uint8_t> read_call_input(const std::optional<std::string>& path, const zel_package::HostCall* call) {
  if (call == nullptr) {
    // The temporary is destroyed at once: opening the file is the whole test, and the maximum
    // limit keeps its size from mattering.
    if (path) InputFile(*path, "call input", std::numeric_limits<std::uint64_t>::max());
    return {};
  }
  const auto extent = zel_driver::host_input_extent(*call);
  std::optional<InputFile> file;
  if (path) file.emplace(*path, "call input", extent ? *extent : 0);
  const std::uint64_t size = file ? file->size() : 0;
  // An unset path counts as size 0, so it passes only where the call accepts an empty input.
  if (auto fits = zel_driver::check_input_length(call->name, extent, static_cast<std::size_t>(size)); !fits) {
    if (!path && extent) {
      // Unset means no input, which only a call that takes none accepts: for any other call the
      // input is missing, not wrong.
      fail(FailureKind::input,
           fmt::format("ZEL_SMOKE_INPUT must be set for hardware smoke tests: host call {} takes exactly {} bytes "
                       "of input",
                       call->name, *extent),
           forms_of(fits.error()));
    }
    const std::string subject = path ? "call input " + *path : std::string("call input (ZEL_SMOKE_INPUT unset)");
    // Without a declared extent there is no byte count to quote, so the driver's text stands in.
    const std::string reason = extent ? fmt::format("{} bytes, but host call {} takes exactly {} bytes", size,
                                                    call->name, *extent)
                                      : fits.error().to_string();
    fail(FailureKind::input, failure_line("input check", subject, reason, fits.error().debug_string()),
         forms_of(fits.error()));
  }
  // The bytes are read only here, after the size has passed.
  return file ? file->read_all() : std::vector<std::uint8_t>{};
}

std::unique_ptr<SharedInputFile> open_expected_output(const std::string& path, const zel_package::HostCall* call) {
  std::uint64_t limit = zel_driver::max_host_output_bytes;
  if (call != nullptr) {
    // A declared extent of 256 makes the limit 256; with no call or no extent the general maximum
    // stays.
    if (const auto extent = zel_driver::host_output_extent(*call)) limit = *extent;
  }
  return std::make_unique<SharedInputFile>(path, "expected output", limit);
}

std::deque<ListedCall> read_listed_calls(const zel_package::Application* application, InputProblems& problems) {
  constexpr std::string_view kList = "ZEL_SMOKE_CALLS";
  std::deque<ListedCall> calls;
  std::vector<std::string> names;
  std::string directory;
  // An unset or blank list returns early without a fault, so `names` stays empty and the loop
  // below does nothing.
  const bool listed = problems.attempt(kList, [&] {
    const auto list = variable("ZEL_SMOKE_CALLS");
    if (!list) return;
    names = split_names(*list);
    if (names.empty()) return;
    if (names.size() > max_listed_calls) {
      fail(FailureKind::input, failure_line("input check", "ZEL_SMOKE_CALLS",
                                            fmt::format("{} calls listed, at most {}", names.size(), max_listed_calls),
                                            {}));
    }
    // Asked for only once a name is listed, so an empty list does not need the directory.
    directory = required("ZEL_SMOKE_CALLS_DIR");
  });
  if (!listed) return calls;
  for (const std::string& name : names) {
    ListedCall listed_call;
    listed_call.name = name;
    const zel_package::HostCall* call = nullptr;
    const bool named = problems.attempt(kList, [&] {
      check_file_name(name);
      // Points into `application`, which must stay alive while the pointer is used. It stays null
      // without a package, and the file name is still checked.
      if (application != nullptr) call = &find_call(*application, name);
    });
    // A refused name must not reach the paths built below.
    if (!named) continue;
    const bool input_read = problems.attempt(kList, [&] {
      listed_call.input = read_call_input(fmt::format("{}/{}.input", directory, name), call);
    });
    listed_call.expected_path = fmt::format("{}/{}.expected", directory, name);
    // Attempted even when the input failed, so one pass can report faults in both files.
    const bool expected_opened = problems.attempt(kList, [&] {
      listed_call.expected_file = open_expected_output(listed_call.expected_path, call);
    });
    // Only complete calls are kept, so the result can be shorter than the list; the faults of the
    // others are in `problems`.
    if (input_read && expected_opened) calls.push_back(std::move(listed_call));
  }
  return calls;
}

std::vector<std::uint8_t> run_host_call(zel_driver::HostSession& session, const std::string& name,
                                        std::span<const std::uint8_t> input) {
  Step step("call", name);
  auto result = session.invoke(name, input);
  if (!result) {
    // The call and its input were checked against the package: what fails now is the device's.
    fail(FailureKind::device,
         failure_line("call", fmt::format("host call {}", name), result.error().to_string(),
                      result.error().debug_string()),
         forms_of(result.error()));
  }
  // Moves the output out of the local result instead of copying it.
  return std::move(*result);
}

const std::vector<std::uint8_t>& compare_with_expected(std::span<const std::uint8_t> output,
                                                       const SharedInputFile& expected_file,
                                                       const std::string& expected_path, std::string step_detail) {
  Step step("output comparison", std::move(step_detail));
  // Refers to bytes held by `expected_file`, so the reference returned below is good only while
  // that object lives.
  const std::vector<std::uint8_t>& expected = expected_file.read_all();
  // Outside a run there is no request to consult, and the full output is not asked for.
  const bool full = current_run() != nullptr && current_run()->request.full_output;
  if (auto difference = compare_output(output, expected, full)) {
    fail(FailureKind::device,
         fmt::format("output comparison failed: expected output {}: {}", expected_path, *difference));
  }
  return expected;
}

void run_listed_calls(zel_driver::HostSession& session, const std::deque<ListedCall>& calls) {
  for (const ListedCall& call : calls) {
    // Each output is compared before the next call starts, and a failure throws, so the calls
    // after it do not run.
    const auto output = run_host_call(session, call.name, call.input);
    compare_with_expected(output, *call.expected_file, call.expected_path, call.name);
  }
}

}  // namespace hardware_smoke
