#include <zel_package/application.h>

namespace zel_package {
Digest Application::build_digest(const Application&) { return {}; }
}  // namespace zel_package
