// The version of the ZEL host stack that this library was built as.
#pragma once

#include <string_view>

namespace zel_package {

// The version compiled into the library. A program compares it with zel::version of the headers
// it was built with to see that the library under it is the one it expects.
std::string_view version();

}  // namespace zel_package
