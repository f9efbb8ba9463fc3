// Device configuration images for tests and fuzz seeds: the "ZELCFG1" magic, a record count and
// offset/value records, little-endian. The options make broken images on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zel_testing {

struct ConfigRecord {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

struct ConfigImageOptions {
  std::optional<std::array<std::uint8_t, 8>> magic;  // instead of "ZELCFG1\0"
  std::optional<std::uint32_t> count;                // stored instead of the number of records
  std::size_t trailing_bytes = 0;                    // zero bytes appended after the records
  std::size_t truncate = 0;                          // bytes cut off the end
};

std::vector<std::uint8_t> config_image(std::span<const ConfigRecord> records,
                                       const ConfigImageOptions& options = {});

}  // namespace zel_testing
