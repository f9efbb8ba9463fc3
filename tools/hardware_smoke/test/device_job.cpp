// A job as a fleet runs it: a program of its own on the runtime, which brings the device up with
// Runtime::open and so waits for a device in use as long as ZEL_DEVICE_BUSY_WAIT says. It takes
// ZEL_DEVICE (default /dev/zel0) and ZEL_CONFIG, and shows the libraries' events as ZEL_LOG asks.
// Exit status: 0 brought up, 1 bring-up failed, 2 a setting or file is missing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_diag/sinks.h>
#include <zel_runtime/runtime.h>

int main() {
  const auto log = zel_diag::request_from_environment("ZEL_LOG");
  if (!log) {
    fmt::print(stderr, "device_job: {}\n", log.error());
    return 2;
  }
  if (*log) zel_diag::install(zel_diag::make_sink(**log), (*log)->level);
  const char* configuration_path = std::getenv("ZEL_CONFIG");
  std::ifstream in(configuration_path != nullptr ? configuration_path : "", std::ios::binary);
  if (!in) {
    fmt::print(stderr, "device_job: ZEL_CONFIG does not name a readable file\n");
    return 2;
  }
  const std::vector<std::uint8_t> configuration(std::istreambuf_iterator<char>(in), {});
  const char* device = std::getenv("ZEL_DEVICE");
  const auto runtime = zel_runtime::Runtime::open(device != nullptr ? device : "/dev/zel0", configuration);
  if (!runtime) {
    fmt::print(stderr, "device_job: bring-up failed: {}\n", runtime.error().debug_string());
    return 1;
  }
  fmt::print("device_job: device brought up\n");
  return 0;
}
