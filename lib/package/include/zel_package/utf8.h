// UTF-8 validation with the position information that package errors report.
#pragma once

#include <optional>
#include <string_view>

#include <zel_package/error.h>

namespace zel_package {

// Empty when `bytes` is valid UTF-8; otherwise where and how it stops being valid. Surrogates,
// overlong forms and code points above U+10FFFF are invalid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

}  // namespace zel_package
