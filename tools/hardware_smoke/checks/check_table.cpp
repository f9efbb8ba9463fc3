#include "check_table.h"

namespace hardware_smoke {

std::span<const Check> check_table() {
  static constexpr Check checks[] = {
      {.name = "device_initializes",
       .ignore_reason = "requires an attached ZEL",
       .body = &device_initializes,
       .read_inputs = nullptr,
       .level = 1,
       .soak = {}},
      {.name = "packaged_host_call_runs",
       .ignore_reason = "requires an attached ZEL and a known-good package",
       .body = &packaged_host_call_runs,
       .read_inputs = &read_packaged_call_inputs,
       .level = 2,
       .soak = "the host call"},
  };
  return checks;
}

}  // namespace hardware_smoke
