// The device configuration image the device expects to be replayed onto it, read by the device's
// own reading of the file format (never the host driver's code, which it checks): the magic
// "ZELCFG1" and a NUL, a record count, then that many (offset, value) records, all unsigned 32-bit
// little-endian, with nothing after them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zel_sim {

struct ConfigurationRecord {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

struct ConfigurationImage {
  std::vector<ConfigurationRecord> records;  // in file order, captured HSP records included
};

namespace configuration_image {

// The image, or what is wrong with the file: a wrong magic or length, or a record that names no
// register (an offset that is not a multiple of 4 or lies beyond 0x7FFFC).
std::expected<ConfigurationImage, std::string> parse(std::span<const std::uint8_t> file);

// Whether a record is captured HSP traffic (0x302C, 0x3030), which replay never writes.
bool captured_hsp(const ConfigurationRecord& record);

}  // namespace configuration_image

}  // namespace zel_sim
