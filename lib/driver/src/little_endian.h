// Little-endian stores into byte buffers shared with the device, whatever the host's alignment.
#pragma once

#include <cstdint>

namespace zel_driver {

inline void store_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace zel_driver
