// Scans over the bytes the host hands the device (transport buffers, framed tile images), which
// are tens of MiB per load and mostly one repeated value: a word at a time, not byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace zel_sim {

// Offset of the first byte of `bytes` that differs from `fill`, or bytes.size().
inline std::size_t first_not(std::span<const std::uint8_t> bytes, std::uint8_t fill) {
  std::uint64_t pattern;
  std::memset(&pattern, fill, sizeof pattern);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if (word != pattern) break;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != fill) return i;
  }
  return i;
}

// The length of `bytes` without its trailing zero bytes: one past the last non-zero byte, or 0.
inline std::size_t without_trailing_zeros(std::span<const std::uint8_t> bytes) {
  std::size_t end = bytes.size();
  while (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + end - 8, sizeof word);
    if (word != 0) break;
    end -= 8;
  }
  while (end > 0 && bytes[end - 1] == 0) --end;
  return end;
}

}  // namespace zel_sim
