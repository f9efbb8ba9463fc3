#include <zel_package/application.h>

namespace zel_package {
Result<Application> Application::read(int) { return std::unexpected(PackageError::invalid("not yet")); }
Result<Application> Application::read(std::span<const std::uint8_t>) {
  return std::unexpected(PackageError::invalid("not yet"));
}
}  // namespace zel_package
