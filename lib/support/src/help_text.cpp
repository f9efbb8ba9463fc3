#include <zel_support/help_text.h>

namespace zel_support {

namespace {

// Appends `paragraph` (no line breaks) wrapped at blanks, the first line continuing `line` (which
// is already `used` characters wide), every further line indented by `indent`.
void append_wrapped(std::string& out, std::string_view paragraph, std::size_t used, std::size_t indent) {
  std::size_t width = used;
  bool first_word = true;
  while (!paragraph.empty()) {
    const auto start = paragraph.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    paragraph.remove_prefix(start);
    const std::string_view word = paragraph.substr(0, paragraph.find(' '));
    paragraph.remove_prefix(word.size());
    if (!first_word && width + 1 + word.size() > help_width) {
      out += '\n';
      out.append(indent, ' ');
      width = indent;
    } else if (!first_word) {
      out += ' ';
      ++width;
    }
    out += word;
    width += word.size();
    first_word = false;
  }
}

// Appends `text`, whose first line continues a line `used` characters wide, each line break of it
// starting a new line indented by `indent`; ends with a line break.
void append_text(std::string& out, std::string_view text, std::size_t used, std::size_t indent) {
  bool first = true;
  while (true) {
    const auto end = text.find('\n');
    if (!first) {
      if (end != 0 && !text.empty()) out.append(indent, ' ');
      used = indent;
    }
    append_wrapped(out, text.substr(0, end), used, indent);
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    first = false;
  }
}

}  // namespace

std::string help_list(std::span<const HelpEntry> entries, std::size_t column) {
  std::string out;
  for (const auto& entry : entries) {
    out += "  ";
    out += entry.term;
    std::size_t used = 2 + entry.term.size();
    if (used + 1 > column) {
      out += '\n';
      used = 0;
    }
    out.append(column - used, ' ');
    append_text(out, entry.text, column, column);
  }
  return out;
}

std::string wrapped(std::string_view text, std::size_t indent) {
  std::string out;
  out.append(indent, ' ');
  append_text(out, text, indent, indent);
  return out;
}

}  // namespace zel_support
