/*
 * Parsing checks the header, then the exact length the record count implies, and only then reads
 * records, so no read runs past the file and a failure yields a message instead of a partial
 * image.
 */
#include "expected_files/configuration_image.h"

#include <array>
#include <algorithm>

#include <fmt/format.h>

#include <zel_support/counted.h>

#include "bus/config_space.h"
#include "common/device_abi.h"

namespace zel_sim::configuration_image {

namespace {

constexpr std::array<std::uint8_t, 8> magic{'Z', 'E', 'L', 'C', 'F', 'G', '1', 0};
constexpr std::size_t header_size = 12;
constexpr std::size_t record_size = 8;

// Does no bounds check: the caller must know that at + 3 lies inside the bytes. Each byte is
// widened before its shift, since a promoted signed int could overflow at << 24.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

std::expected<ConfigurationImage, std::string> parse(std::span<const std::uint8_t> file) {
  if (file.size() < header_size || !std::equal(magic.begin(), magic.end(), file.begin())) {
    return std::unexpected("not a configuration image (no ZELCFG1 header)");
  }
  const std::uint64_t count = u32_at(file, 8);
  // Computed in 64 bits, so even the largest 32-bit count cannot wrap: 2 records need 12 + 8 * 2 =
  // 28 bytes, and 27 or 29 are refused.
  const std::uint64_t needed = header_size + record_size * count;
  if (file.size() != needed) {
    return std::unexpected(fmt::format("{}, but its {} {} {}", zel_support::counted(file.size(), "byte"),
                                       zel_support::counted(count, "record"), count == 1 ? "needs" : "need", needed));
  }
  ConfigurationImage image;
  // Reserved only after the length check, which bounds the count by the bytes really present.
  image.records.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header_size + record_size * i;
    const ConfigurationRecord record{u32_at(file, at), u32_at(file, at + 4)};
    if (!config::valid_offset(record.offset)) {
      return std::unexpected(fmt::format("record {} names offset 0x{:x}, not a register", i, record.offset));
    }
    image.records.push_back(record);
  }
  return image;
}

// Judges by offset alone; parse keeps such records, so a caller must ask here to tell them apart.
bool captured_hsp(const ConfigurationRecord& record) {
  return record.offset == abi::reg::hsp_mark || record.offset == abi::reg::hsp_exchange;
}

}  // namespace zel_sim::configuration_image
