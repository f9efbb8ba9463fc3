/*
 * Keeps the table in static storage, so the returned span stays valid.
 */
#include "checks.h"

namespace hardware_smoke {

std::span<const Check> check_table() {
  static constexpr Check checks[] = {
      {"device_initializes", "requires an attached ZEL", &device_initializes},
  };
  return checks;
}

}  // namespace hardware_smoke
