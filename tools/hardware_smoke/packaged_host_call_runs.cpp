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

#include "check_run.h"
#include "check_steps.h"
#include "checks.h"
#include "environment.h"
#include "input_files.h"
#include "interrupts.h"
#include "read_once.h"
#include "shared_inputs.h"
#include "output_comparison.h"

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

// The call named `name`, as the session will find it: the first of that name. A name the package
// does not have is a fault of the inputs, found before the device is opened.
const zel_package::HostCall& find_call(const zel_package::Application& application, const std::string& name) {
  for (const auto& candidate : application.host_exchange.calls) {
    if (candidate.name == name) return candidate;
  }
  const zel_driver::DriverError error = zel_driver::unknown_host_call(name);
  fail(FailureKind::input, failure_line("input check", "host call " + name, error.to_string(), error.debug_string()),
       forms_of(error));
}

// The call's input: exactly as long as the call's input extent, which is checked on the file's
// size before a byte is read. Empty when no input file is named.
std::vector<std::uint8_t> read_call_input(const std::optional<std::string>& path, const zel_package::HostCall& call) {
  const auto extent = zel_driver::host_input_extent(call);
  std::optional<InputFile> file;
  if (path) file.emplace(*path, "call input", extent ? *extent : 0);
  const std::uint64_t size = file ? file->size() : 0;
  if (auto fits = zel_driver::check_input_length(call.name, extent, static_cast<std::size_t>(size)); !fits) {
    const std::string subject = path ? "call input " + *path : std::string("call input (ZEL_SMOKE_INPUT unset)");
    const std::string reason = extent ? fmt::format("{} bytes, but host call {} takes exactly {} bytes", size,
                                                    call.name, *extent)
                                      : fits.error().to_string();
    fail(FailureKind::input, failure_line("input check", subject, reason, fits.error().debug_string()),
         forms_of(fits.error()));
  }
  return file ? file->read_all() : std::vector<std::uint8_t>{};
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

// Everything else the check reads before it touches a device, once per run, in the order in which
// a fault of the inputs is reported.
struct CallInputs {
  std::string bootloader_path;
  std::vector<std::uint8_t> bootloader;
  const ConfigurationImage* configuration = nullptr;
  std::string call;
  std::vector<std::uint8_t> input;
  std::optional<std::string> expected_path;
  // Opened and sized now, so that a missing or oversized file never costs a load; read once the
  // first call has returned.
  std::unique_ptr<SharedInputFile> expected_file;
};

const CallInputs& shared_call_inputs() {
  static ReadOnce<CallInputs> inputs;
  return inputs.get([] {
    const PackageInput& package = shared_package();
    CallInputs read;
    check_loadable(package.application, package.path);
    read.bootloader_path = required("ZEL_BOOTLOADER");
    read.bootloader = read_input_file(read.bootloader_path, "bootloader", input_limits::bootloader);
    InputPaths paths;
    paths.bootloader = read.bootloader_path;
    check_bootloader(paths, read.bootloader);
    read.configuration = &configuration_image();
    read.call = variable("ZEL_SMOKE_CALL").value_or("graph");
    const zel_package::HostCall& host_call = find_call(package.application, read.call);
    read.input = read_call_input(variable("ZEL_SMOKE_INPUT"), host_call);
    read.expected_path = variable("ZEL_SMOKE_EXPECTED");
    if (read.expected_path) {
      const auto extent = zel_driver::host_output_extent(host_call);
      read.expected_file = std::make_unique<SharedInputFile>(
          *read.expected_path, "expected output", extent ? *extent : zel_driver::max_host_output_bytes);
    }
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
  const PackageInput* package = nullptr;
  const CallInputs* inputs = nullptr;
  {
    Step step("package read");
    paths.device = checked_device();
    package = &shared_package();
    paths.package = package->path;
  }
  {
    Step step("input files read");
    inputs = &shared_call_inputs();
    paths.bootloader = inputs->bootloader_path;
    paths.configuration = inputs->configuration->path;
  }
  const zel_package::Application& application = package->application;
  const std::vector<std::uint8_t>& bootloader = inputs->bootloader;
  const std::vector<std::uint8_t>& configuration = inputs->configuration->bytes;
  const std::string& call = inputs->call;
  const std::vector<std::uint8_t>& input = inputs->input;
  const std::optional<std::string>& expected_path = inputs->expected_path;
  const SharedInputFile* expected_file = inputs->expected_file.get();

  const auto runtime = bring_up(paths, configuration);
  {
    // The loader's first batch event ends this step and starts "load" (stack_events.cpp).
    Step step("bootloader install");
    if (auto loaded = runtime.load(application, bootloader, application.host_exchange.startup_mark); !loaded) {
      fail_with("load", loaded.error(), paths, configuration, bootloader);
    }
  }
  // Declared after the runtime, so released before it: pages are detached while the device is open.
  std::optional<zel_driver::HostSession> session;
  {
    Step step("session start");
    auto created = runtime.host_session(application);
    if (!created) fail_with("session start", created.error(), paths, configuration, bootloader);
    session.emplace(std::move(*created));
    if (auto started = session->start(); !started) {
      fail(FailureKind::device,
           failure_line("session start", "device " + paths.device, started.error().to_string(),
                        started.error().debug_string()),
           forms_of(started.error()));
    }
  }
  std::vector<std::uint8_t> output;
  {
    Step step("call", call);
    auto result = session->invoke(call, input);
    if (!result) {
      // The call and its input were checked against the package: what fails now is the device's.
      fail(FailureKind::device,
           failure_line("call", fmt::format("host call {}", call), result.error().to_string(),
                        result.error().debug_string()),
           forms_of(result.error()));
    }
    output = std::move(*result);
  }

  if (expected_file) {
    Step step("output comparison");
    const auto expected = expected_file->read_all();
    const bool full = current_run() != nullptr && current_run()->full_output;
    if (auto difference = compare_output(output, expected, full)) {
      fail(FailureKind::device,
           fmt::format("output comparison failed: expected output {}: {}", *expected_path, *difference));
    }
  } else {
    current_run()->notes.push_back(fmt::format(
        "output not compared: ZEL_SMOKE_EXPECTED is unset (host call {} returned {} bytes)", call, output.size()));
  }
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
