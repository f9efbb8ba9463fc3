/*
 * Finds the first byte where two sequences part and builds a readable report around it. Equal
 * sequences give no text. Otherwise both are printed as hex, cut when long, followed by the same
 * offset range of each, so that the two windows line up.
 */
#include "output_comparison.h"

#include <algorithm>

#include <fmt/format.h>

namespace hardware_smoke {

namespace {

// Longest byte sequence shown whole; longer ones are shown up to it and then counted.
constexpr std::size_t kShownBytes = 4096;
// Bytes shown on either side of the first difference.
constexpr std::size_t kWindow = 16;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  // Three characters per byte cover two digits and a separator: 0a ff takes 5 of the 6 reserved.
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string sequence(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kShownBytes) return fmt::format("[{}]", hex_bytes(bytes));
  // For 5,000 bytes this shows the first 4,096 and then counts 904 more.
  return fmt::format("[{} ... and {} more bytes]", hex_bytes(bytes.first(kShownBytes)),
                     bytes.size() - kShownBytes);
}

std::string window(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  // Keeps subspan within bounds; with the ranges computed below, this happens only for an empty
  // sequence.
  if (from >= bytes.size()) return "(ends before this offset)";
  return hex_bytes(bytes.subspan(from, std::min(to, bytes.size()) - from));
}

}  // namespace

std::optional<std::string> compare_output(std::span<const std::uint8_t> actual,
                                          std::span<const std::uint8_t> expected) {
  // The four-iterator form stops at the shorter end, so a pure length difference also counts: 10
  // bytes against a matching 12 differ at offset 10.
  const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (mismatch.first == actual.end() && mismatch.second == expected.end()) return std::nullopt;

  const auto offset = static_cast<std::size_t>(mismatch.first - actual.begin());
  // Clamped at 0 because the subtraction is unsigned. Offset 40 gives 24 up to but not including
  // 56; offset 5 gives 0 to 21.
  const std::size_t from = offset > kWindow ? offset - kWindow : 0;
  const std::size_t to = offset + kWindow;
  return fmt::format(
      "Expected equality of the call's output and the expected output\n"
      "  output:   {} bytes {}\n"
      "  expected: {} bytes {}\n"
      "  first difference at offset {} (0x{:x})\n"
      "  output   from offset {}: {}\n"
      "  expected from offset {}: {}",
      actual.size(), sequence(actual), expected.size(), sequence(expected), offset, offset, from,
      window(actual, from, to), from, window(expected, from, to));
}

}  // namespace hardware_smoke
