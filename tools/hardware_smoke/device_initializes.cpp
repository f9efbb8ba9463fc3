#include <zel_runtime/runtime.h>

#include "check_run.h"
#include "check_steps.h"
#include "checks.h"
#include "environment.h"
#include "input_files.h"

namespace hardware_smoke {

void device_initializes() {
  InputPaths paths;
  std::vector<std::uint8_t> configuration;
  {
    Step step("input files read");
    paths.device = variable("ZEL_DEVICE").value_or("/dev/zel0");
    paths.configuration = required("ZEL_CONFIG");
    configuration = read_input_file(paths.configuration, "configuration image", input_limits::configuration_image);
  }
  const auto runtime = bring_up(paths, configuration);
  // Releasing the runtime unmaps the configuration BAR and closes the node.
}

}  // namespace hardware_smoke
