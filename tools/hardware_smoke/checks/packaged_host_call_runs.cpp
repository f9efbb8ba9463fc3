#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include <zel_driver/loader.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>
#include <zel_runtime/runtime.h>

#include "call_list.h"
#include "harness/check_run.h"
#include "check_steps.h"
#include "check_table.h"
#include "inputs/environment.h"
#include "inputs/input_files.h"
#include "inputs/input_problems.h"
#include "runner/interrupts.h"
#include "inputs/read_once.h"
#include "inputs/shared_inputs.h"
#include "soak.h"

namespace hardware_smoke {

namespace {

// Opens the package file and decodes it from the open descriptor.
zel_package::Application read_package(const std::string& path) {
  const InputFile file(path, "package", input_limits::package);
  // The first bytes say whether this is a package at all; the reader still gets the whole file.
  std::array<std::uint8_t, 8> head{};
  const ssize_t head_size = ::pread(file.fd(), head.data(), head.size(), 0);
  if (head_size < 0) fail_reading(path, "package", errno);
  auto application = zel_package::Application::read(file.fd(), InterruptWatch::stop_token());
  if (!application && application.error() == zel_package::PackageError(zel_package::IoError{
                                                 std::string(zel_package::interrupted_read)})) {
    fail(FailureKind::interrupted,
         failure_line("package read", "package " + path, "interrupted", application.error().debug_string()),
         forms_of(application.error()));
  }
  if (!application) {
    std::string reason =
        content_reason(InputKind::package, std::span(head).first(static_cast<std::size_t>(head_size)));
    if (reason.empty()) reason = application.error().to_string();
    fail(FailureKind::input,
         failure_line("package read", "package " + path, reason, application.error().debug_string()),
         forms_of(application.error()));
  }
  return std::move(*application);
}

// The loader takes whole batches of 64 tiles, at most 2,048, and refuses any other count with
// this error before it writes a register. Checked here, with the inputs, so that such a package
// never opens the device, and so that the line can say how many tiles the package has: the
// loader's own text does not.
void check_loadable(const zel_package::Application& application, const std::string& path) {
  const std::size_t tiles = application.tiles.size();
  if (zel_driver::load::takes_tile_count(tiles)) return;
  const zel_runtime::RuntimeError error(zel_driver::load::tile_count_error());
  fail(FailureKind::input,
       failure_line("package check", "package " + path, zel_driver::load::tile_count_reason(tiles),
                    error.debug_string()),
       forms_of(error));
}

// The package, read and verified once per run and shared read-only by every device's lane.
struct PackageInput {
  std::string path;
  zel_package::Application application;
};

const PackageInput& shared_package() {
  static ReadOnce<PackageInput> package;
  return package.get([] {
    PackageInput read;
    read.path = required("ZEL_SMOKE_PACKAGE");
    read.application = read_package(read.path);
    return read;
  });
}

// Everything the check reads before it touches a device, once per run, with every fault of those
// inputs in the order of their variables.
struct CallInputs {
  // Null when the package cannot be used (its fault is among the problems).
  const PackageInput* package = nullptr;
  std::string bootloader_path;
  std::vector<std::uint8_t> bootloader;
  const ConfigurationImage* configuration = nullptr;
  std::string call;
  std::vector<std::uint8_t> input;
  std::optional<std::string> expected_path;
  // Opened and sized now, so that a missing or oversized file never costs a load; read once the
  // first call has returned.
  std::unique_ptr<SharedInputFile> expected_file;
  // The further calls of ZEL_SMOKE_CALLS, each with its input and its expected output file.
  std::deque<ListedCall> listed_calls;
  // What is wrong with any of them: each input is checked even when another cannot be used, so
  // that one run says all there is to fix.
  InputProblems problems;
};

const CallInputs& shared_call_inputs() {
  static ReadOnce<CallInputs> inputs;
  return inputs.get([] {
    CallInputs read;
    InputProblems& problems = read.problems;
    problems.attempt("ZEL_CONFIG", [&] {
      read.configuration = &configuration_image();
      InputPaths paths;
      paths.configuration = read.configuration->path;
      check_configuration(paths, read.configuration->bytes);
    });
    problems.attempt("ZEL_SMOKE_PACKAGE", [&] {
      const PackageInput& package = shared_package();
      check_loadable(package.application, package.path);
      read.package = &package;
    });
    problems.attempt("ZEL_BOOTLOADER", [&] {
      read.bootloader_path = required("ZEL_BOOTLOADER");
      read.bootloader = read_input_file(read.bootloader_path, "bootloader", input_limits::bootloader);
      InputPaths paths;
      paths.bootloader = read.bootloader_path;
      check_bootloader(paths, read.bootloader);
    });
    // The call, its input and its expected output are sized against the package's call when there
    // is one; without it their files are still opened and typed.
    const zel_package::HostCall* host_call = nullptr;
    problems.attempt("ZEL_SMOKE_CALL", [&] {
      read.call = variable("ZEL_SMOKE_CALL").value_or("graph");
      if (read.package != nullptr) host_call = &find_call(read.package->application, read.call);
    });
    problems.attempt("ZEL_SMOKE_INPUT", [&] {
      const std::optional<std::string> input_path = variable("ZEL_SMOKE_INPUT");
      if (!input_path && read.package == nullptr) {
        fail(FailureKind::input, fmt::format("ZEL_SMOKE_INPUT is unset: whether host call {} takes input is known "
                                             "only from a package that can be used",
                                             read.call.empty() ? "graph" : read.call));
      }
      read.input = read_call_input(input_path, host_call);
    });
    problems.attempt("ZEL_SMOKE_EXPECTED", [&] {
      read.expected_path = variable("ZEL_SMOKE_EXPECTED");
      if (read.expected_path) read.expected_file = open_expected_output(*read.expected_path, host_call);
    });
    read.listed_calls = read_listed_calls(read.package != nullptr ? &read.package->application : nullptr, problems);
    return read;
  });
}

}  // namespace

void read_packaged_call_inputs() { shared_call_inputs(); }

void packaged_host_call_runs() {
  // Everything but the expected output is gathered before the device is touched, so a missing or
  // broken input never opens the device node. The files are read once per run, whichever lane
  // (or the run's early reader) gets to them first.
  InputPaths paths;
  const CallInputs* inputs = nullptr;
  {
    Step step("package read");
    // Read (or waited for) here, so that its time is this step's. A package that cannot be used
    // is reported below, with every other input that cannot.
    try {
      shared_package();
    } catch (const CheckAborted& failure) {
      if (failure.kind != FailureKind::input) throw;
    }
  }
  {
    Step step("input files read");
    InputProblems problems;
    problems.attempt("ZEL_DEVICE", [&] { paths.device = checked_device(); });
    inputs = &shared_call_inputs();
    problems.add(inputs->problems);
    problems.fail_if_any();
    paths.package = inputs->package->path;
    paths.bootloader = inputs->bootloader_path;
    paths.configuration = inputs->configuration->path;
  }
  const PackageInput* package = inputs->package;
  const zel_package::Application& application = package->application;
  const std::vector<std::uint8_t>& bootloader = inputs->bootloader;
  const std::vector<std::uint8_t>& configuration = inputs->configuration->bytes;
  const std::string& call = inputs->call;
  const std::vector<std::uint8_t>& input = inputs->input;
  const std::optional<std::string>& expected_path = inputs->expected_path;
  const SharedInputFile* expected_file = inputs->expected_file.get();
  const std::deque<ListedCall>& listed_calls = inputs->listed_calls;

  const auto runtime = bring_up(paths, configuration);
  {
    // The loader's first batch event ends this step and starts "load" (stack_events.cpp).
    Step step("bootloader install");
    if (auto loaded = runtime->load(application, bootloader, application.host_exchange.startup_mark); !loaded) {
      fail_with("load", loaded.error(), paths, configuration, bootloader);
    }
  }
  // Declared after the runtime, so released before it: pages are detached while the device is open.
  std::optional<zel_driver::HostSession> session;
  {
    Step step("session start");
    auto created = runtime->host_session(application);
    if (!created) fail_with("session start", created.error(), paths, configuration, bootloader);
    session.emplace(std::move(*created));
    if (auto started = session->start(); !started) {
      fail(FailureKind::device,
           failure_line("session start", "device " + paths.device, started.error().to_string(),
                        started.error().debug_string()),
           forms_of(started.error()));
    }
  }
  const Instant call_started = Instant::now();
  const std::vector<std::uint8_t> output = run_host_call(*session, call, input);
  const Instant call_ended = Instant::now();
  // What a soak compares every later output with: the expected output, or else the first output.
  std::span<const std::uint8_t> reference = output;
  if (expected_file) {
    reference = compare_with_expected(output, *expected_file, *expected_path);
  } else {
    current_run()->notes.push_back(fmt::format(
        "output not compared: ZEL_SMOKE_EXPECTED is unset (host call {} returned {} bytes)", call, output.size()));
  }
  if (current_run() != nullptr && current_run()->request.soak) {
    const SoakCall repeated{call, input, output, reference, call_started, call_ended};
    soak_step(*session, repeated, expected_file ? "expected output " + *expected_path : "the output of iteration 1");
  }
  run_listed_calls(*session, listed_calls);
  // A page the device cannot be detached from means a device that is not healthy.
  Step step("session release");
  if (auto closed = session->close(); !closed) {
    fail(FailureKind::device,
         failure_line("session release", "device " + paths.device, closed.error().to_string(),
                      closed.error().debug_string()),
         forms_of(closed.error()));
  }
}

}  // namespace hardware_smoke
