/*
 * Forwards to the shared escaper in zel_support with its style fixed to debug.
 */
#include <zel_diag/debug_text.h>

#include <zel_support/escape.h>

namespace zel_diag {

std::string quoted(std::string_view text) { return zel_support::quoted(text, zel_support::EscapeStyle::debug); }

}  // namespace zel_diag
