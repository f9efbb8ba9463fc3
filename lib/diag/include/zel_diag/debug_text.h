// Debug forms of errors show texts quoted and escaped, so that a reader can tell exactly which
// bytes a message held (a trailing blank, an embedded NUL, a quote).
#pragma once

#include <string>
#include <string_view>

namespace zel_diag {

// `text` between double quotes, with \" \\ \n \r \t \0 and \u{..} escapes for other controls.
std::string quoted(std::string_view text);

}  // namespace zel_diag
