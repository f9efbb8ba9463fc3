// The diagnostic levels read from the check rows: which checks a level runs, and what --list says
// about each level, for the shipped table and for tables it does not have yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../runner/levels.h"

namespace hardware_smoke {
namespace {

void no_body() {}

constexpr Check kShipped[] = {
    {.name = "device_initializes", .ignore_reason = "", .body = &no_body, .read_inputs = nullptr, .level = 1,
     .soak = {}},
    {.name = "packaged_host_call_runs", .ignore_reason = "", .body = &no_body, .read_inputs = nullptr, .level = 2,
     .soak = "the host call"},
};

TEST(Levels, ALevelRunsTheChecksWhoseRowItReaches) {
  struct Case {
    std::optional<int> level;
    std::vector<bool> selects;  // of kShipped, in order
  };
  for (const Case& c : {Case{std::nullopt, {true, true}}, Case{1, {true, false}}, Case{2, {true, true}},
                        Case{3, {true, true}}}) {
    Options options;
    options.level = c.level;
    for (std::size_t i = 0; i < std::size(kShipped); ++i) {
      EXPECT_EQ(level_selects(options, kShipped[i]), c.selects[i]) << c.level.value_or(0) << " " << kShipped[i].name;
    }
  }
}

TEST(Levels, OnlyTheSoakLevelSoaks) {
  for (const int level : {1, 2, 3}) {
    Options options;
    options.level = level;
    options.soak_iterations = 25;
    const auto length = soak_length(options);
    EXPECT_EQ(length.has_value(), level == 3) << level;
    if (length) {
      EXPECT_EQ(length->iterations, 25u);
    }
  }
}

TEST(Levels, TheListOfTheShippedChecks) {
  EXPECT_EQ(levels_text(kShipped),
            "\nLevels (--level; each runs its checks as --include-ignored does):\n"
            "  1, quick   device_initializes                           about a second; at most seconds (no device\n"
            "                                                          waits)\n"
            "  2, medium  device_initializes, packaged_host_call_runs  seconds to half a minute (mostly reading "
            "and\n"
            "                                                          loading the package: about 20 s for 1.3 GB);\n"
            "                                                          at most 504 s per device at the slowest pace\n"
            "                                                          (full-size package, a 3-phase call)\n"
            "  3, long    as 2, then a soak of the host call           as 2, plus 60 s of soak in real time\n"
            "                                                          (--duration SECONDS or --iterations N); at most\n"
            "                                                          624 s per device\n");
}

// A check of its own at level 3 is named there rather than "as 2", and a column of checks wider
// than the shipped one moves the times along, their second lines still under their first.
TEST(Levels, TheListFollowsTheRows) {
  constexpr Check rows[] = {
      {.name = "a", .ignore_reason = "", .body = &no_body, .read_inputs = nullptr, .level = 1, .soak = {}},
      {.name = "b", .ignore_reason = "", .body = &no_body, .read_inputs = nullptr, .level = 2, .soak = "b's call"},
      {.name = "a_check_with_a_rather_long_name_for_the_column", .ignore_reason = "", .body = &no_body,
       .read_inputs = nullptr, .level = 3, .soak = {}},
  };
  const std::string text = levels_text(rows);
  const std::string long_runs = "a, b, a_check_with_a_rather_long_name_for_the_column, then a soak of b's call";
  for (const std::string& line : std::vector<std::string>{"  1, quick   a   ", "  2, medium  a, b   ",
                                                          "  3, long    " + long_runs + "  as 2"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Every line's last column starts where the widest row's does.
  const std::size_t column = std::string("  3, long    ").size() + long_runs.size() + 2;
  std::size_t lines = 0;
  for (std::size_t start = text.find("\n  1, ") + 1; start < text.size(); start = text.find('\n', start) + 1) {
    const std::string line = text.substr(start, text.find('\n', start) - start);
    ++lines;
    EXPECT_EQ(line.find_first_not_of(' ', column - 2), column) << line;
    EXPECT_EQ(line.substr(column - 2, 2), "  ") << line;
  }
  EXPECT_EQ(lines, 9u) << text;
}

}  // namespace
}  // namespace hardware_smoke
