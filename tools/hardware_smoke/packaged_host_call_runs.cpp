#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <zel_package/application.h>
#include <zel_runtime/runtime.h>

#include "checks.h"
#include "environment.h"
#include "output_comparison.h"

namespace hardware_smoke {

namespace {

// Opens the package file and decodes it from the open descriptor.
zel_package::Application read_package(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    fail(fmt::format("cannot open package {}: {} (os error {})", path,
                     std::system_category().message(error), error));
  }
  auto application = zel_package::Application::read(fd);
  ::close(fd);
  if (!application) {
    fail(fmt::format("package {} failed: {}", path, application.error().debug_string()));
  }
  return std::move(*application);
}

}  // namespace

void packaged_host_call_runs() {
  // Everything but the expected output is gathered before the device is touched, so a missing or
  // broken input never opens the device node.
  const std::string device = variable("ZEL_DEVICE").value_or("/dev/zel0");
  const zel_package::Application application = read_package(required("ZEL_SMOKE_PACKAGE"));
  const auto bootloader = read_whole_file(required("ZEL_BOOTLOADER"), "bootloader");
  const auto configuration = read_whole_file(required("ZEL_CONFIG"), "configuration image");
  const std::string call = variable("ZEL_SMOKE_CALL").value_or("graph");
  std::vector<std::uint8_t> input;
  if (auto input_path = variable("ZEL_SMOKE_INPUT")) {
    input = read_whole_file(*input_path, "call input");
  }

  auto runtime = zel_runtime::Runtime::open(device, configuration);
  if (!runtime) fail("device bring-up failed: " + runtime.error().debug_string());

  if (auto loaded = runtime->load(application, bootloader, application.host_exchange.startup_mark);
      !loaded) {
    fail("application load failed: " + loaded.error().debug_string());
  }
  // Declared after the runtime, so released before it: pages are detached while the device is open.
  auto session = runtime->host_session(application);
  if (!session) fail("host exchange session failed: " + session.error().debug_string());
  if (auto started = session->start(); !started) {
    fail("host exchange session start failed: " + started.error().debug_string());
  }
  auto output = session->invoke(call, input);
  if (!output) fail(fmt::format("host call {} failed: {}", call, output.error().debug_string()));

  if (auto expected_path = variable("ZEL_SMOKE_EXPECTED")) {
    const auto expected = read_whole_file(*expected_path, "expected output");
    if (auto difference = compare_output(*output, expected)) fail(std::move(*difference));
  }
  // A page the device cannot be detached from means a device that is not healthy.
  if (auto closed = session->close(); !closed) {
    fail("host exchange session release failed: " + closed.error().debug_string());
  }
}

}  // namespace hardware_smoke
