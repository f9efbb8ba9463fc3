// The secondary bootloader image the device expects, taken from its ELF file by the device's own
// reading of the few header fields it needs (never the host driver's code, which it checks): the
// file bytes of the one loadable segment at 0x4C000 with a non-zero memory size, zero-padded to
// whole KiB, at most the 4,096-byte descriptor area. Every field is checked against the file
// before a byte is read through it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zel_sim::bootloader_elf {

// The padded image, or what is wrong with the file.
std::expected<std::vector<std::uint8_t>, std::string> image(std::span<const std::uint8_t> file);

}  // namespace zel_sim::bootloader_elf
