/*
 * Finds the first place where two byte sequences part and turns it into text for the operator.
 * Equal sequences produce no text at all. Otherwise the offset sets one range that is cut from
 * both sequences, so that their hex lines start at the same byte.
 */
#include "output_comparison.h"

#include <algorithm>

#include <fmt/format.h>

namespace hardware_smoke {

namespace {

// Bytes shown on either side of the first difference.
constexpr std::size_t kWindow = 16;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Shows the bytes from `from` up to but not including `to`, cut at the end of the sequence. The
// offset never exceeds the shorter length, so compare_output reaches the early return only for an
// empty sequence.
std::string window(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  if (from >= bytes.size()) return "(ends before this offset)";
  return hex_bytes(bytes.subspan(from, std::min(to, bytes.size()) - from));
}

}  // namespace

std::optional<std::string> compare_output(std::span<const std::uint8_t> actual,
                                          std::span<const std::uint8_t> expected, bool full) {
  // Giving both ends stops the scan at the shorter sequence: 10 bytes that match the start of 12
  // differ at offset 10.
  const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  // Both must be used up; testing one alone would accept a sequence that is a mere prefix of the
  // other.
  if (mismatch.first == actual.end() && mismatch.second == expected.end()) return std::nullopt;

  const auto offset = static_cast<std::size_t>(mismatch.first - actual.begin());
  // Offset 20 shows bytes 4 to 35; below 16 the subtraction would wrap, so the window starts at 0.
  const std::size_t from = offset > kWindow ? offset - kWindow : 0;
  const std::size_t to = offset + kWindow;
  std::string text = fmt::format(
      "first difference at offset {} (0x{:x}); output {} bytes, expected {} bytes\n"
      "  output   from offset {}: {}\n"
      "  expected from offset {}: {}",
      offset, offset, actual.size(), expected.size(), from, window(actual, from, to), from,
      window(expected, from, to));
  if (full) {
    text += fmt::format("\n  output:   {} bytes [{}]\n  expected: {} bytes [{}]", actual.size(), hex_bytes(actual),
                        expected.size(), hex_bytes(expected));
  } else {
    text += "\n  (--full-output or ZEL_SMOKE_FULL_OUTPUT=1 shows both in full)";
  }
  return text;
}

}  // namespace hardware_smoke
