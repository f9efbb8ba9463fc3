/*
 * Writes a JSON value as indented text, keeping on one line whatever fits the width. Each value is
 * first rendered inline and measured; if it is too wide, its elements are laid out by recursion,
 * two columns deeper.
 */
#include "json_layout.h"

namespace zel_docs {

namespace {

// `value` on one line, with a blank after each comma and colon.
std::string inline_form(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    std::string text = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) text += ", ";
      // The key is dumped as a JSON string so that quotes and backslashes in it are escaped.
      text += nlohmann::ordered_json(it.key()).dump() + ": " + inline_form(it.value());
    }
    return text + "}";
  }
  if (value.is_array()) {
    std::string text = "[";
    for (std::size_t i = 0; i < value.size(); ++i) text += (i == 0 ? "" : ", ") + inline_form(value[i]);
    return text + "]";
  }
  // Invalid UTF-8 in a string is replaced instead of making the dump throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Appends `value`, which follows `prefix` (a key, or nothing) on a line indented by `indent`.
void lay_out(std::string& out, const nlohmann::ordered_json& value, std::size_t indent, const std::string& prefix,
             const std::string& suffix, std::size_t width) {
  const std::string one_line = inline_form(value);
  const std::string margin(indent, ' ');
  // The width counts indent, key and trailing comma too. Scalars and empty containers have nothing
  // to open, so they are written whole even when too wide.
  if ((!value.is_structured() || value.empty()) || indent + prefix.size() + one_line.size() + suffix.size() <= width) {
    out += margin + prefix + one_line + suffix + "\n";
    return;
  }
  out += margin + prefix + (value.is_object() ? "{" : "[") + "\n";
  std::size_t i = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++i) {
    const std::string key = value.is_object() ? nlohmann::ordered_json(it.key()).dump() + ": " : "";
    // The comma travels down as the suffix, so it lands after the closing bracket of an element
    // that opens.
    lay_out(out, it.value(), indent + 2, key, i + 1 < value.size() ? "," : "", width);
  }
  out += margin + (value.is_object() ? "}" : "]") + suffix + "\n";
}

}  // namespace

std::string laid_out(const nlohmann::ordered_json& value, std::size_t width) {
  std::string out;
  lay_out(out, value, 0, "", "", width);
  return out;
}

}  // namespace zel_docs
