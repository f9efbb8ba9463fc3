// Reads and verifies an application package, brings up a ZEL device and loads the application
// onto it, printing what it finds on the way. It takes the settings hardware_smoke takes:
// ZEL_SMOKE_PACKAGE, ZEL_CONFIG, ZEL_BOOTLOADER and ZEL_DEVICE (default /dev/zel0).
// Exit status: 0 loaded, 1 a step failed, 2 a setting or file is missing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <zel_package/application.h>
#include <zel_runtime/runtime.h>
#include <zel_runtime/version.h>

namespace {

std::optional<std::vector<std::uint8_t>> read_file(const char* variable) {
  const char* path = std::getenv(variable);
  std::ifstream in(path != nullptr ? path : "", std::ios::binary);
  if (!in) {
    fmt::print(stderr, "{} does not name a readable file\n", variable);
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
  fmt::print("ZEL host stack libraries {}\n", zel_runtime::version());

  const auto package = read_file("ZEL_SMOKE_PACKAGE");
  const auto configuration = read_file("ZEL_CONFIG");
  const auto bootloader = read_file("ZEL_BOOTLOADER");
  if (!package || !configuration || !bootloader) return 2;

  // Reading verifies every blob digest, the build digest and the package's consistency rules.
  const auto application = zel_package::Application::read(*package);
  if (!application) {
    fmt::print(stderr, "package: {}\n", application.error().to_string());
    return 1;
  }
  fmt::print("package verified: {} tiles, {} blobs, host calls:", application->tiles.size(),
             application->blobs.size());
  for (const auto& call : application->host_exchange.calls) fmt::print(" {}", call.name);
  fmt::print("\n");

  const char* device = std::getenv("ZEL_DEVICE");
  const auto runtime = zel_runtime::Runtime::open(device != nullptr ? device : "/dev/zel0", *configuration);
  if (!runtime) {
    fmt::print(stderr, "bring-up: {}\n", runtime.error().debug_string());
    return 1;
  }
  fmt::print("device {} brought up\n", device != nullptr ? device : "/dev/zel0");
  // The application starts with the mark its host exchange waits for.
  const auto start_mark = application->host_exchange.startup_mark;
  if (const auto loaded = runtime->load(*application, *bootloader, start_mark); !loaded) {
    fmt::print(stderr, "load: {}\n", loaded.error().debug_string());
    return 1;
  }
  fmt::print("application loaded onto {} tiles\n", application->tiles.size());
  return 0;
}
