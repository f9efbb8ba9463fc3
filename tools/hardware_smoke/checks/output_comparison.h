// Comparison of a host call's output with the expected bytes, and the report an operator reads
// when they differ.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace hardware_smoke {

// Empty when `actual` equals `expected` in length and every byte; otherwise the failure text: the
// first differing offset and both lengths on the first line, then a hex window of both around
// that offset; with `full`, both byte sequences in full after it (actual first).
std::optional<std::string> compare_output(std::span<const std::uint8_t> actual,
                                          std::span<const std::uint8_t> expected, bool full = false);

}  // namespace hardware_smoke
