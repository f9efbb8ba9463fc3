// The word-at-a-time scans over transport buffers and tile images must give exactly what a byte
// by byte scan gives, at every length and position around the word boundaries.
#include <gtest/gtest.h>

#include <vector>

#include "common/byte_runs.h"

namespace zel_sim {
namespace {

std::size_t first_not_bytewise(const std::vector<std::uint8_t>& bytes, std::uint8_t fill) {
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] == fill) ++i;
  return i;
}

std::size_t trimmed_bytewise(const std::vector<std::uint8_t>& bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) --end;
  return end;
}

TEST(ByteRuns, AgreeWithAByteByByteScanAroundEveryWordBoundary) {
  for (const std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0xFF}, std::uint8_t{0x5C}}) {
    for (std::size_t size = 0; size <= 33; ++size) {
      std::vector<std::uint8_t> bytes(size, fill);
      EXPECT_EQ(first_not(bytes, fill), size) << "all filled, size " << size;
      EXPECT_EQ(without_trailing_zeros(bytes), trimmed_bytewise(bytes)) << "fill " << int{fill} << ", size " << size;
      for (std::size_t at = 0; at < size; ++at) {
        for (const std::size_t second : {at, size - 1}) {
          auto marked = bytes;
          marked[at] = static_cast<std::uint8_t>(fill ^ 0x01);
          marked[second] = static_cast<std::uint8_t>(fill ^ 0x80);
          const auto what = ::testing::Message() << "fill " << int{fill} << ", size " << size << ", marks at " << at
                                                 << " and " << second;
          EXPECT_EQ(first_not(marked, fill), first_not_bytewise(marked, fill)) << what;
          EXPECT_EQ(without_trailing_zeros(marked), trimmed_bytewise(marked)) << what;
        }
      }
    }
  }
}

TEST(ByteRuns, AScanStaysInsideItsSpan) {
  // The bytes just past the span differ from the fill; a scan that read them would say so.
  std::vector<std::uint8_t> storage(64, 0x00);
  storage[21] = 7;
  EXPECT_EQ(first_not(std::span(storage).subspan(3, 18), 0), 18u);
  std::vector<std::uint8_t> trailing(64, 0x00);
  trailing[2] = 9;
  EXPECT_EQ(without_trailing_zeros(std::span(trailing).subspan(3, 29)), 0u);
}

}  // namespace
}  // namespace zel_sim
