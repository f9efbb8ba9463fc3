#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include <zel_driver/loader.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>
#include <zel_runtime/runtime.h>

#include "check_run.h"
#include "check_steps.h"
#include "checks.h"
#include "environment.h"
#include "interrupts.h"
#include "output_comparison.h"

namespace hardware_smoke {

namespace {

// Opens the package file and decodes it from the open descriptor.
zel_package::Application read_package(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) fail_reading(path, "package", errno);
  // The first bytes say whether this is a package at all; the reader still gets the whole file.
  // A file that cannot be read at all (a directory) is reported with the OS reason.
  std::array<std::uint8_t, 8> head{};
  const ssize_t head_size = ::pread(file.fd, head.data(), head.size(), 0);
  if (head_size < 0 && errno != ESPIPE) fail_reading(path, "package", errno);
  auto application = zel_package::Application::read(file.fd, InterruptWatch::stop_token());
  if (!application && application.error() == zel_package::PackageError(zel_package::IoError{
                                                 std::string(zel_package::interrupted_read)})) {
    fail(FailureKind::interrupted,
         failure_line("package read", "package " + path, "interrupted", application.error().debug_string()),
         forms_of(application.error()));
  }
  if (!application) {
    // A pipe has no first bytes to look at again: the error's own text is the reason.
    std::string reason = head_size < 0 ? std::string()
                                       : content_reason(InputFile::package,
                                                        std::span(head).first(static_cast<std::size_t>(head_size)));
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

// A call the package does not have, or input of another length than the call takes, is a fault of
// the inputs, not of the device.
bool is_call_input_fault(const zel_package::Application& application, const std::string& call,
                         std::size_t input_size) {
  for (const auto& candidate : application.host_exchange.calls) {
    if (candidate.name != call) continue;
    const auto extent = zel_driver::host_input_extent(candidate);
    return extent && *extent != input_size;
  }
  return true;
}

}  // namespace

void packaged_host_call_runs() {
  // Everything but the expected output is gathered before the device is touched, so a missing or
  // broken input never opens the device node.
  InputPaths paths;
  zel_package::Application application;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> input;
  std::string call;
  std::optional<std::string> expected_path;
  {
    Step step("package read");
    paths.device = variable("ZEL_DEVICE").value_or("/dev/zel0");
    paths.package = required("ZEL_SMOKE_PACKAGE");
    application = read_package(paths.package);
  }
  {
    Step step("input files read");
    paths.bootloader = required("ZEL_BOOTLOADER");
    bootloader = read_whole_file(paths.bootloader, "bootloader");
    paths.configuration = required("ZEL_CONFIG");
    configuration = read_whole_file(paths.configuration, "configuration image");
    call = variable("ZEL_SMOKE_CALL").value_or("graph");
    if (auto input_path = variable("ZEL_SMOKE_INPUT")) input = read_whole_file(*input_path, "call input");
    // Only looked at now, so that a malformed value fails before the device is touched.
    expected_path = variable("ZEL_SMOKE_EXPECTED");
    check_loadable(application, paths.package);
  }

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
      const FailureKind kind = result.error().get<zel_driver::InvalidData>() != nullptr &&
                                       is_call_input_fault(application, call, input.size())
                                   ? FailureKind::input
                                   : FailureKind::device;
      fail(kind,
           failure_line("call", fmt::format("host call {}", call), result.error().to_string(),
                        result.error().debug_string()),
           forms_of(result.error()));
    }
    output = std::move(*result);
  }

  if (expected_path) {
    Step step("output comparison");
    const auto expected = read_whole_file(*expected_path, "expected output");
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
