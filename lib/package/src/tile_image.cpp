#include <zel_package/application.h>

namespace zel_package {
Result<std::vector<std::uint8_t>> Application::tile_image(const Application&, std::uint32_t) {
  return std::vector<std::uint8_t>{};
}
}  // namespace zel_package
