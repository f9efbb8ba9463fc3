// Comparison of a host call's output with the expected bytes, and the report an operator reads
// when they differ.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace hardware_smoke {

// Empty when `actual` equals `expected` in length and every byte; otherwise the failure text: both
// byte sequences (actual first), both lengths, the first differing offset and a hex window of
// both around it.
std::optional<std::string> compare_output(std::span<const std::uint8_t> actual,
                                          std::span<const std::uint8_t> expected);

}  // namespace hardware_smoke
