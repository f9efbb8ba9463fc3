// The --help texts of the tools, made from tables: the options a tool's parser recognises, its
// exit statuses and the environment variables it reads. The parser finds an option in the same
// table that --help lists, and the manual page is made from --help (help2man), so the three can
// never disagree. Every line is wrapped below 100 characters.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace zel_support {

// The widest help line, in characters: a terminal of 100 columns shows each whole.
inline constexpr std::size_t help_width = 99;

// One entry of a help list: the term ("--jobs N", "ZEL_DEVICE", "2") and what it means.
struct HelpEntry {
  std::string_view term;
  std::string_view text;
};

// The entries as a list: each term indented by two spaces and its text from `column` on, wrapped
// at blanks so that no line is wider than help_width; a term that reaches the column puts its text
// on the line below. A line break in a text starts a new line at the column.
std::string help_list(std::span<const HelpEntry> entries, std::size_t column);

// `text` wrapped at blanks into lines no wider than help_width, each indented by `indent`; a line
// break in the text starts a new line, an empty line stays.
std::string wrapped(std::string_view text, std::size_t indent = 0);

// How an option takes its value.
enum class OptionValue {
  none,    // --name
  value,   // --name VALUE or --name=VALUE
  joined,  // --name=VALUE only
};

// One option as a tool's parser recognises it and --help shows it. `Id` names the option for the
// parser's switch; a second row with the same id and an empty spelling only adds a help entry.
template <typename Id>
struct OptionTableRow {
  Id id;
  std::string_view spelling;        // "--jobs"
  std::string_view alias = {};      // another spelling of the same option ("-h"), if any
  OptionValue value = OptionValue::none;
  std::string_view term = {};       // as --help shows it ("--jobs N"); empty: not shown
  std::string_view text = {};

  // Whether `argument` is this option: a spelling, or a spelling, '=' and a value.
  bool matches(std::string_view argument) const {
    for (const std::string_view name : {spelling, alias}) {
      if (name.empty() || !argument.starts_with(name)) continue;
      if (argument.size() == name.size()) return value != OptionValue::joined;
      if (argument[name.size()] == '=') return value != OptionValue::none;
    }
    return false;
  }
};

// The row of `table` (OptionTableRow rows) that `argument` is, or nullptr.
template <typename Table>
auto find_option(const Table& table, std::string_view argument) -> decltype(&*std::begin(table)) {
  for (const auto& option : table) {
    if (option.matches(argument)) return &option;
  }
  return nullptr;
}

// The help list of the rows of `table` (OptionTableRow rows) that --help shows.
template <typename Table>
std::string option_list(const Table& table, std::size_t column) {
  std::string text;
  for (const auto& option : table) {
    if (option.term.empty()) continue;
    const HelpEntry entry{option.term, option.text};
    text += help_list(std::span(&entry, 1), column);
  }
  return text;
}

}  // namespace zel_support
