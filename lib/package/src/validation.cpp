#include <zel_package/application.h>

namespace zel_package {
Result<void> Application::validate(const Application&) { return {}; }
Result<void> validate_host_batch_ends(const HostCall&, std::string_view, std::span<const std::uint32_t>,
                                      std::size_t) {
  return {};
}
}  // namespace zel_package
