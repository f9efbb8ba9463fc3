// The case runner: GoogleTest, with the checks registered at run time.
#pragma once

#include <span>

#include "check.h"

namespace hardware_smoke {

// Runs the selected checks of `checks` and returns the process result: 0 when no run check
// failed. Besides GoogleTest's own flags (--gtest_filter, --gtest_output=xml:PATH, ...) it takes
//   --include-ignored   run the ignored checks too
//   --ignored           run only the ignored checks
//   --list              print each check with its ignore reason and run nothing
//   NAME...             run only the checks with these names
int run_checks(int argc, char** argv, std::span<const Check> checks);

}  // namespace hardware_smoke
