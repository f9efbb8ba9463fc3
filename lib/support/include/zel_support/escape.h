// Texts written inside double quotes of another syntax, each escaped as that syntax requires; one
// table of escapes serves every quoted form the stack writes.
#pragma once

#include <string>
#include <string_view>

namespace zel_support {

enum class EscapeStyle {
  // A JSON string: \" \\ \n \r \t, every other control below 0x20 as \u00XX.
  json,
  // The debug form of an error: \" \\ \n \r \t \0, every other control and DEL as \u{X}, so a
  // reader can tell exactly which bytes a message held.
  debug,
  // A label value of the metrics text exposition format: \\ \" and \n only.
  metric_label,
};

// `text` escaped for `style`, without the surrounding quotes.
std::string escaped(std::string_view text, EscapeStyle style);

// `text` escaped for `style`, between double quotes.
std::string quoted(std::string_view text, EscapeStyle style);

}  // namespace zel_support
