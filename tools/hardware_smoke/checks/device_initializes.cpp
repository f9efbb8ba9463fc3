#include <zel_runtime/runtime.h>

#include "harness/check_run.h"
#include "check_steps.h"
#include "check_table.h"
#include "inputs/environment.h"
#include "inputs/input_problems.h"
#include "inputs/shared_inputs.h"

namespace hardware_smoke {

void device_initializes() {
  InputPaths paths;
  const ConfigurationImage* configuration = nullptr;
  {
    Step step("input files read");
    // Every input is checked, and all that is wrong is reported at once, before the device is opened.
    InputProblems problems;
    problems.attempt("ZEL_DEVICE", [&] { paths.device = checked_device(); });
    problems.attempt("ZEL_CONFIG", [&] {
      configuration = &configuration_image();
      paths.configuration = configuration->path;
      // A malformed image is a fault of the inputs, found before the device is opened and reset.
      check_configuration(paths, configuration->bytes);
    });
    problems.fail_if_any();
  }
  const auto runtime = bring_up(paths, configuration->bytes);
  // The device goes back to the lane, still open and locked, for its next check.
}

}  // namespace hardware_smoke
