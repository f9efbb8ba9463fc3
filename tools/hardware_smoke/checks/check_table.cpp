/*
 * Holds the checks in one compile-time table, the bring-up check at level 1 before the packaged
 * host call at level 2, and hands out a view of it.
 */
#include "check_table.h"

namespace hardware_smoke {

std::span<const Check> check_table() {
  // These lists and the table are static because the entries and the returned span only point at
  // them; as locals they would dangle once the function returns.
  static constexpr std::string_view bring_up_inputs[] = {"ZEL_CONFIG"};
  static constexpr std::string_view packaged_call_inputs[] = {"ZEL_CONFIG", "ZEL_SMOKE_PACKAGE", "ZEL_BOOTLOADER",
                                                              "ZEL_SMOKE_INPUT", "ZEL_SMOKE_EXPECTED"};
  static constexpr Check checks[] = {
      {.name = "device_initializes",
       .ignore_reason = "requires an attached ZEL",
       .body = &device_initializes,
       .read_inputs = nullptr,
       .level = 1,
       .soak = {},
       .input_variables = bring_up_inputs},
      {.name = "packaged_host_call_runs",
       .ignore_reason = "requires an attached ZEL and a known-good package",
       .body = &packaged_host_call_runs,
       .read_inputs = &read_packaged_call_inputs,
       .level = 2,
       .soak = "the host call",
       .input_variables = packaged_call_inputs},
  };
  return checks;
}

}  // namespace hardware_smoke
