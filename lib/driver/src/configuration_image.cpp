// The configuration image's rules, and the check of a whole image without a device.
#include "configuration_image.h"

#include <algorithm>
#include <array>

#include <zel_driver/device.h>
#include <zel_driver/registers.h>

namespace zel_driver {

namespace configuration_image {

namespace {

// Parses register images from byte spans and checks them without keeping any state.
// declared_records comes first, because it proves that the header is present and yields the count;
// once check_size accepts that count, each index below it lies inside the image.
// check_configuration_image follows the same path as a replay, with Device::check_offset in place
// of the write.
constexpr std::array<std::uint8_t, 8> magic = {'Z', 'E', 'L', 'C', 'F', 'G', '1', 0};
constexpr std::size_t header_size = 12;
constexpr std::size_t record_size = 8;

}  // namespace

Result<std::uint32_t> declared_records(std::span<const std::uint8_t> image) {
  // The size test must come first, since std::equal would read past the end of an image shorter
  // than the magic.
  if (image.size() < header_size || !std::equal(magic.begin(), magic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  return read_u32(image, magic.size());
}

Result<void> check_size(std::span<const std::uint8_t> image, std::uint32_t count) {
  // 12 + 8 * count stays far below 2^64 for any 32-bit count.
  if (image.size() != header_size + record_size * std::uint64_t{count}) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return {};
}

// Record 1 starts at byte 20, with its value at 24.
Result<Record> record(std::span<const std::uint8_t> image, std::size_t index) {
  const std::size_t at = header_size + record_size * index;
  auto offset = read_u32(image, at);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto value = read_u32(image, at + 4);
  if (!value) return std::unexpected(std::move(value.error()));
  return Record{*offset, *value};
}

bool is_captured_host_sync(std::uint32_t offset) { return offset == reg::hsp_mark || offset == reg::hsp_exchange; }

}  // namespace configuration_image

Result<void> check_configuration_image(std::span<const std::uint8_t> image) {
  namespace config = configuration_image;
  auto count = config::declared_records(image);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto sized = config::check_size(image, *count); !sized) return sized;
  for (std::size_t index = 0; index < *count; ++index) {
    auto record = config::record(image, index);
    if (!record) return std::unexpected(std::move(record.error()));
    // Skipped before the offset check, as in the replay, which never writes these records.
    if (config::is_captured_host_sync(record->offset)) continue;
    if (auto valid = Device::check_offset(record->offset); !valid) return valid;
  }
  return {};
}

}  // namespace zel_driver
