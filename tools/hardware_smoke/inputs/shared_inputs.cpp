/*
 * Reads the image through a function-local static, so all callers share one object and later calls
 * do no file access.
 */
#include "shared_inputs.h"

#include "environment.h"

namespace hardware_smoke {

const ConfigurationImage& configuration_image() {
  static ReadOnce<ConfigurationImage> image;
  return image.get([] {
    ConfigurationImage read;
    read.path = required("ZEL_CONFIG");
    read.bytes = read_input_file(read.path, "configuration image", input_limits::configuration_image);
    return read;
  });
}

}  // namespace hardware_smoke
