// The checks of the smoke program and the table the entry point hands to the runner.
#pragma once

#include <span>

#include "check.h"

namespace hardware_smoke {

// Opens the device node, brings the device up and replays a configuration image, then releases it.
void device_initializes();

std::span<const Check> check_table();

}  // namespace hardware_smoke
