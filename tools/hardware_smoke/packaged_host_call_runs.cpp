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

#include "call_list.h"
#include "check_run.h"
#include "check_steps.h"
#include "checks.h"
#include "environment.h"
#include "input_files.h"
#include "soak.h"
#include "interrupts.h"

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
  std::optional<InputFile> expected_file;
  std::deque<ListedCall> listed_calls;
  {
    Step step("package read");
    paths.device = variable("ZEL_DEVICE").value_or("/dev/zel0");
    paths.package = required("ZEL_SMOKE_PACKAGE");
    application = read_package(paths.package);
  }
  {
    Step step("input files read");
    check_loadable(application, paths.package);
    paths.bootloader = required("ZEL_BOOTLOADER");
    bootloader = read_input_file(paths.bootloader, "bootloader", input_limits::bootloader);
    check_bootloader(paths, bootloader);
    paths.configuration = required("ZEL_CONFIG");
    configuration = read_input_file(paths.configuration, "configuration image", input_limits::configuration_image);
    call = variable("ZEL_SMOKE_CALL").value_or("graph");
    const zel_package::HostCall& host_call = find_call(application, call);
    input = read_call_input(variable("ZEL_SMOKE_INPUT"), host_call);
    // Opened and sized now, so that a missing or oversized file never costs a load; read once
    // the call has returned.
    expected_path = variable("ZEL_SMOKE_EXPECTED");
    if (expected_path) open_expected_output(expected_file, *expected_path, host_call);
    listed_calls = read_listed_calls(application);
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
  const auto call_started = Clock::now();
  const std::vector<std::uint8_t> output = run_host_call(*session, call, input);
  const auto call_time = Clock::now() - call_started;
  std::vector<std::uint8_t> expected;
  if (expected_file) {
    expected = compare_with_expected(output, *expected_file, *expected_path);
  } else {
    current_run()->notes.push_back(fmt::format(
        "output not compared: ZEL_SMOKE_EXPECTED is unset (host call {} returned {} bytes)", call, output.size()));
  }
  if (current_run() != nullptr && current_run()->soak) {
    const SoakCall repeated{call, input, output, expected_file ? expected : output, call_started, call_time};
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
