// The configuration image format: the magic "ZELCFG1\0", a 32-bit little-endian count, then that
// many records of 8 bytes (register offset, value), back to back, with nothing after them. Its
// rules live here once, for the replay that writes an image onto a device and for the check that
// finds a malformed image before any device is opened, so that the two cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <zel_driver/error.h>

namespace zel_driver::configuration_image {

struct Record {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

// The number of records the header declares; Invalid("bad configuration image") for an image
// shorter than its header or with another magic.
Result<std::uint32_t> declared_records(std::span<const std::uint8_t> image);

// Invalid("bad configuration image size") unless the image is exactly its header and `count`
// records long.
Result<void> check_size(std::span<const std::uint8_t> image, std::uint32_t count);

// Record `index`, read within the image's bounds.
Result<Record> record(std::span<const std::uint8_t> image, std::size_t index);

// Captured traffic of the two HSP synchronization registers: it belongs to the session that was
// recorded, so a replay counts such a record and never writes it.
bool is_captured_host_sync(std::uint32_t offset);

}  // namespace zel_driver::configuration_image
