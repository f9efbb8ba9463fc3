#include "check_table.h"

namespace hardware_smoke {

std::span<const Check> check_table() {
  static constexpr Check checks[] = {
      {"device_initializes", "requires an attached ZEL", &device_initializes},
      {"packaged_host_call_runs", "requires an attached ZEL and a known-good package",
       &packaged_host_call_runs, &read_packaged_call_inputs},
  };
  return checks;
}

}  // namespace hardware_smoke
