/*
 * Pins down what compare_output returns for two byte sequences: nothing when they are equal,
 * otherwise a text report whose wording is matched literally here. The output goes in first and
 * the expected bytes second, and the report labels them by that order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../checks/output_comparison.h"

namespace hardware_smoke {
namespace {

TEST(OutputComparison, EqualBytesPass) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(compare_output(bytes, bytes).has_value());
  EXPECT_FALSE(compare_output({}, {}).has_value());
}

TEST(OutputComparison, ReportLeadsWithTheFirstDifferenceBothLengthsAndAWindow) {
  std::vector<std::uint8_t> actual(40);
  // Each byte equals its offset, so a hex value in the report shows where it came from.
  for (std::size_t i = 0; i < actual.size(); ++i) actual[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> expected = actual;
  expected[20] = 0xEE;
  const auto report = compare_output(actual, expected);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with("first difference at offset 20 (0x14); output 40 bytes, expected 40 bytes\n"))
      << *report;
  // The window opens 16 bytes before the difference: 20 - 16 = 4.
  EXPECT_NE(report->find("output   from offset 4: 04 05"), std::string::npos) << *report;
  // Offsets 19 to 21 of the expected bytes; only that side holds ee, so its window must be printed
  // too.
  EXPECT_NE(report->find("13 ee 15"), std::string::npos) << *report;
  // No full dump unless asked for.
  EXPECT_EQ(report->find("00 01 02 03"), std::string::npos) << *report;
  EXPECT_NE(report->find("--full-output"), std::string::npos) << *report;
}

TEST(OutputComparison, FullDumpOnRequestShowsBothSequencesActualFirst) {
  std::vector<std::uint8_t> actual(5000, 0x11);
  std::vector<std::uint8_t> expected = actual;
  expected[4999] = 0x22;
  const auto report = compare_output(actual, expected, true);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with("first difference at offset 4999 (0x1387)")) << report->substr(0, 200);
  const auto output_at = report->find("output:   5000 bytes [11 11");
  const auto expected_at = report->find("expected: 5000 bytes [11 11");
  // npos is the largest size_t, so the order check below means something only once both are found.
  ASSERT_NE(output_at, std::string::npos);
  ASSERT_NE(expected_at, std::string::npos);
  EXPECT_LT(output_at, expected_at);
  // The changed byte is the last one, so a dump cut short fails here.
  EXPECT_TRUE(report->ends_with("11 22]")) << report->substr(report->size() - 50);
}

TEST(OutputComparison, PrefixAndLongerExpectationsFail) {
  const std::vector<std::uint8_t> output = {9, 8, 7, 6};
  const std::vector<std::uint8_t> prefix = {9, 8};
  std::vector<std::uint8_t> longer = output;
  longer.push_back(5);
  const auto shorter_expected = compare_output(output, prefix);
  ASSERT_TRUE(shorter_expected.has_value());
  // Both bytes of the prefix match, so the difference lies at its length, 2.
  EXPECT_NE(shorter_expected->find("first difference at offset 2 (0x2); output 4 bytes, expected 2 bytes"),
            std::string::npos);
  // Fewer than 16 bytes precede offset 2, so the window starts at 0.
  EXPECT_NE(shorter_expected->find("output   from offset 0: 09 08 07 06"), std::string::npos)
      << *shorter_expected;
  // The newline right after 08 shows that the window stops where the expected bytes end.
  EXPECT_NE(shorter_expected->find("expected from offset 0: 09 08\n"), std::string::npos) << *shorter_expected;
  const auto longer_expected = compare_output(output, longer, true);
  ASSERT_TRUE(longer_expected.has_value());
  EXPECT_NE(longer_expected->find("first difference at offset 4"), std::string::npos);
  EXPECT_NE(longer_expected->find("expected: 5 bytes [09 08 07 06 05]"), std::string::npos);
}

}  // namespace
}  // namespace hardware_smoke
