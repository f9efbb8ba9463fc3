/*
 * Runs both overloads of counted over one table, a noun that takes an "s" and one with its own
 * plural.
 */
#include <zel_support/counted.h>

#include <gtest/gtest.h>

namespace {

TEST(Counted, OneTakesTheSingularEveryOtherCountThePlural) {
  struct Case {
    std::size_t count;
    std::string regular;    // counted(count, "protocol violation")
    std::string irregular;  // counted(count, "batch", "batches")
  };
  // 11 ends in the digit 1 yet takes the plural: the whole count decides, not its last digit.
  const Case cases[] = {
      {0, "0 protocol violations", "0 batches"},
      {1, "1 protocol violation", "1 batch"},
      {2, "2 protocol violations", "2 batches"},
      {11, "11 protocol violations", "11 batches"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zel_support::counted(c.count, "protocol violation"), c.regular);
    EXPECT_EQ(zel_support::counted(c.count, "batch", "batches"), c.irregular);
  }
}

}  // namespace
