/*
 * Returns the library-wide version constant as the driver's own version.
 */
#include <zel_driver/version.h>

#include <zel_version.h>

namespace zel_driver {

std::string_view version() { return zel::version; }

}  // namespace zel_driver
