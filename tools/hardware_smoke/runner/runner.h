// The case runner: hardware_smoke's own command line, console output, reports and exit status,
// with GoogleTest as the engine that runs the registered checks and writes the JUnit XML.
#pragma once

#include <span>

#include "harness/check.h"

namespace hardware_smoke {

// Runs the checks of `checks` that the command line selects and returns the process result
// (see usage_text() in usage.h for the options and the exit status).
int run_checks(int argc, char** argv, std::span<const Check> checks);

}  // namespace hardware_smoke
