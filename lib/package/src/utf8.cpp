#include <zel_package/utf8.h>

#include <zel_support/utf8.h>

namespace zel_package {

// Translates the support library's UTF-8 fault into this package's error type; valid text gives
// nothing.
std::optional<Utf8Error> check_utf8(std::string_view text) {
  const auto fault = zel_support::find_utf8_fault(text);
  if (!fault) return std::nullopt;
  return Utf8Error{fault->valid_up_to, fault->error_len};
}

}  // namespace zel_package
