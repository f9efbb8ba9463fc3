// The checks of the smoke program and the table the entry point hands to the runner.
#pragma once

#include <span>

#include "check.h"

namespace hardware_smoke {

// Opens the device node, brings the device up and replays a configuration image, then releases it.
void device_initializes();

// Reads and verifies a package, brings the device up, loads the application, starts a host
// exchange session, runs one host call and compares its output with the expected bytes.
void packaged_host_call_runs();

std::span<const Check> check_table();

}  // namespace hardware_smoke
