/*
 * Returns the version constant from zel_version.h as a string view.
 */
#include <zel_runtime/version.h>

#include <zel_version.h>

namespace zel_runtime {

std::string_view version() { return zel::version; }

}  // namespace zel_runtime
