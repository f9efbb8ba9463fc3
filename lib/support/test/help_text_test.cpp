/*
 * Checks the help layout and the option lookup that share one table. The first test compares whole
 * laid-out texts, so padding and line breaks count; the second looks arguments up in a small table
 * and then prints the same table as a help list.
 */
#include <zel_support/help_text.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using zel_support::HelpEntry;
using zel_support::OptionTableRow;
using zel_support::OptionValue;

TEST(HelpText, ListsWrapBelowTheWidthAtTheColumn) {
  const std::string long_text(150, 'x');
  const HelpEntry entries[] = {
      {"--a", "short"},
      {"--a-term-as-wide-as-the-column N", "goes below"},
      {"--b", "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen"},
      {"--c", "first\nsecond\n\nafter an empty line"},
  };
  // Texts start at column 24. The second term is 34 characters wide with its indent, so its text
  // goes below. The "--b" line is 95 wide after "thirteen"; " fourteen" would make it 104, past
  // the limit of 99.
  EXPECT_EQ(zel_support::help_list(entries, 24),
            "  --a                   short\n"
            "  --a-term-as-wide-as-the-column N\n"
            "                        goes below\n"
            "  --b                   one two three four five six seven eight nine ten eleven twelve thirteen\n"
            "                        fourteen fifteen sixteen\n"
            "  --c                   first\n"
            "                        second\n"
            "\n"
            "                        after an empty line\n");
  // The first line is 64 wide with its indent, and the second word would bring it to 125, so it
  // wraps; "c" still fits behind it, which makes two lines.
  std::istringstream lines(zel_support::wrapped(std::string(60, 'a') + " " + std::string(60, 'b') + " c", 4));
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), zel_support::help_width) << line;
    EXPECT_TRUE(line.starts_with("    ")) << line;
    ++count;
  }
  EXPECT_EQ(count, 2U);
}

TEST(HelpText, OptionsMatchTheirSpellingsAndHowTheyTakeValues) {
  enum class Id { flag, valued, joined };
  // The third row has no spelling, so no argument matches it: "--valued" finds the second row,
  // while the list shows both.
  static constexpr OptionTableRow<Id> table[] = {
      {Id::flag, "--flag", "-f", OptionValue::none, "--flag", "a flag"},
      {Id::valued, "--valued", {}, OptionValue::value, "--valued N", "a value"},
      {Id::valued, {}, {}, OptionValue::value, "--valued M", "another use"},
      {Id::joined, "--joined", {}, OptionValue::joined, "--joined=X", "a value after ="},
  };
  struct Case {
    std::string argument;
    const OptionTableRow<Id>* found;
  };
  // Rows are compared by address. "--flags" begins with "--flag", but what follows is neither the
  // end nor '=', so it is not that option.
  const Case cases[] = {
      {"--flag", &table[0]},   {"-f", &table[0]},         {"--flag=1", nullptr},  {"--flags", nullptr},
      {"--valued", &table[1]}, {"--valued=3", &table[1]}, {"--valuedx", nullptr}, {"--joined=x", &table[3]},
      {"--joined", nullptr},   {"", nullptr},             {"-", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zel_support::find_option(table, c.argument), c.found) << c.argument;
  }
  EXPECT_EQ(zel_support::option_list(table, 16),
            "  --flag        a flag\n"
            "  --valued N    a value\n"
            "  --valued M    another use\n"
            "  --joined=X    a value after =\n");
}

}  // namespace
