#include "device_selection.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace hardware_smoke {

namespace {

// The decimal number that ends `path` ("/dev/zel12" gives 12), for the numeric order; a name
// without one (e.g. /dev/zel0-ctl), or with more digits than a count holds, sorts after every
// numbered one.
std::pair<bool, std::size_t> numeric_key(const std::string& path) {
  std::size_t start = path.size();
  while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
  const std::size_t digits = path.size() - start;
  if (digits == 0 || digits > 9) return {true, 0};
  return {false, std::stoul(path.substr(start))};
}

// Frees what glob(3) allocated on every way out.
struct GlobResult {
  glob_t matches{};
  ~GlobResult() { ::globfree(&matches); }
};

// What makes two paths one device: the device number of a character device, else the file.
struct Identity {
  bool character = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISCHR(info.st_mode)) return Identity{true, info.st_rdev, 0};
  return Identity{false, info.st_dev, info.st_ino};
}

}  // namespace

std::string environment_device() {
  const char* device = std::getenv("ZEL_DEVICE");
  return device != nullptr ? device : "/dev/zel0";
}

std::vector<std::string> enumerate_device_nodes(const char* pattern) {
  GlobResult result;
  if (::glob(pattern, 0, nullptr, &result.matches) != 0) return {};
  std::vector<std::string> nodes(result.matches.gl_pathv, result.matches.gl_pathv + result.matches.gl_pathc);
  // By number, not by name: /dev/zel2 before /dev/zel10.
  std::stable_sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    return std::tuple(numeric_key(a), a) < std::tuple(numeric_key(b), b);
  });
  return nodes;
}

std::expected<DeviceSelection, std::string> select_devices(const Options& options) {
  DeviceSelection selection;
  if (options.all_devices) {
    selection.devices = enumerate_device_nodes();
    selection.expected = options.expect_devices;
  } else if (!options.devices.empty()) {
    selection.devices = options.devices;
  } else {
    selection.devices = {environment_device()};
  }

  // Two lanes on one device would bring it up under each other's load.
  std::vector<std::pair<std::string, std::optional<Identity>>> seen;
  for (const std::string& path : selection.devices) {
    const std::optional<Identity> identity = identity_of(path);
    for (const auto& [earlier, earlier_identity] : seen) {
      if (earlier == path || (identity && earlier_identity == identity)) {
        return std::unexpected(earlier == path ? fmt::format("device {} is named twice", path)
                                               : fmt::format("{} and {} are the same device", earlier, path));
      }
    }
    seen.emplace_back(path, identity);
  }

  if (selection.expected && selection.devices.size() < *selection.expected) {
    selection.shortfall = fmt::format("{} {} found, {} expected{}{}", selection.devices.size(),
                                      selection.devices.size() == 1 ? "device" : "devices", *selection.expected,
                                      selection.devices.empty() ? "" : ": ", fmt::join(selection.devices, ", "));
  }
  return selection;
}

}  // namespace hardware_smoke
