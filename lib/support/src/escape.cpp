/*
 * Escapes text in one pass over its bytes: the first switch handles the three characters whose
 * escape is the same in every style, the second the control bytes that json and debug spell out.
 */
#include <zel_support/escape.h>

#include <fmt/format.h>

namespace zel_support {

std::string escaped(std::string_view text, EscapeStyle style) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as an unsigned byte: where char is signed, bytes from 0x80 up would be negative and
    // count as controls.
    const bool control = byte < 0x20 || (byte == 0x7f && style == EscapeStyle::debug);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (style == EscapeStyle::metric_label || !control) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0':
        out += style == EscapeStyle::debug ? "\\0" : "\\u0000";
        break;
      default:
        out += style == EscapeStyle::debug ? fmt::format("\\u{{{:x}}}", byte) : fmt::format("\\u{:04x}", byte);
    }
  }
  return out;
}

std::string quoted(std::string_view text, EscapeStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out += escaped(text, style);
  out.push_back('"');
  return out;
}

}  // namespace zel_support
