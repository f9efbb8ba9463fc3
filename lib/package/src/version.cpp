/*
 * Passes on the version string of zel_version as this library's own.
 */
#include <zel_package/version.h>

#include <zel_version.h>

namespace zel_package {

std::string_view version() { return zel::version; }

}  // namespace zel_package
