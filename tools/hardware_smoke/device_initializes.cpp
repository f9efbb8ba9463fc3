#include <zel_runtime/runtime.h>

#include "checks.h"
#include "environment.h"

namespace hardware_smoke {

void device_initializes() {
  const std::string device = variable("ZEL_DEVICE").value_or("/dev/zel0");
  const std::string configuration_path = required("ZEL_CONFIG");
  const auto configuration = read_whole_file(configuration_path, "configuration image");

  auto runtime = zel_runtime::Runtime::open(device, configuration);
  if (!runtime) fail("device bring-up failed: " + runtime.error().debug_string());
  // Releasing the runtime unmaps the configuration BAR and closes the node.
}

}  // namespace hardware_smoke
