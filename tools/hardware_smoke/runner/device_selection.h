// Which devices a run checks: the nodes named with --device, every ZEL node of the host with
// --all-devices, or else the one that ZEL_DEVICE names (default /dev/zel0).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace hardware_smoke {

// The pattern --all-devices enumerates.
inline constexpr const char* device_node_pattern = "/dev/zel[0-9]*";

struct DeviceSelection {
  std::vector<std::string> devices;        // in the order they are checked
  std::optional<std::size_t> expected;     // --expect-devices
  // Fewer devices found than expected: "4 devices found, 5 expected: /dev/zel0, ...".
  std::optional<std::string> shortfall;
};

// The device ZEL_DEVICE names, or /dev/zel0; a value that is not UTF-8 is reported by the checks.
std::string environment_device();

// The nodes matching `pattern`, ordered by the number that ends their name (/dev/zel2 before
// /dev/zel10); names without one come last, by name.
std::vector<std::string> enumerate_device_nodes(const char* pattern = device_node_pattern);

// The selection the options make, or the usage error: one device named twice, under one path or
// two (the same character device, or else the same file). --all-devices may find no device: the
// run then has nothing to check, which its exit status says.
std::expected<DeviceSelection, std::string> select_devices(const Options& options);

}  // namespace hardware_smoke
