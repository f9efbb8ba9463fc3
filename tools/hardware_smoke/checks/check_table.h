// The checks of the smoke program and the table the entry point hands to the runner.
#pragma once

#include <span>

#include "harness/check.h"

namespace hardware_smoke {

// Opens the device node, brings the device up and replays a configuration image, then releases it.
void device_initializes();

// Reads and verifies a package, brings the device up, loads the application, starts a host
// exchange session, runs one host call and compares its output with the expected bytes.
void packaged_host_call_runs();
// Reads and verifies what packaged_host_call_runs reads before it touches a device (the package
// first), once per run, for every lane to share; a fault is kept for each lane's check to report.
void read_packaged_call_inputs();

std::span<const Check> check_table();

}  // namespace hardware_smoke
