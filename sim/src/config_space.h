// The configuration space of the simulated device: 0x80000 bytes of 32-bit registers in a memfd.
// The device model keeps one shared mapping of its own; every host mapping of the BAR maps the same
// pages, so a register the host stores is what the device loads, and the other way round.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel_sim::config {

inline constexpr std::size_t size = 0x80000;

// The memfd behind the space (created on first use; -1 if that failed).
int memfd();

// Register access from the device's side. Offsets must be multiples of 4 below `size`.
std::uint32_t load(std::uint32_t offset);
void store(std::uint32_t offset, std::uint32_t value);
// Replaces `expected` by `desired` only if the register still holds `expected`, so the device
// never overwrites a value the host stored after the device looked.
bool exchange(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired);
// Zeroes every register.
void clear();

bool valid_offset(std::uint64_t offset);

}  // namespace zel_sim::config
