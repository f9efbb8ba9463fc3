// Offsets of every configuration-space register the host stack reads or writes.
#pragma once

#include <cstdint>

namespace zel_driver::reg {

inline constexpr std::uint32_t ccsr = 0x2000;
inline constexpr std::uint32_t autoloader_control = 0x2068;  // bit 8 reads 1 while busy
inline constexpr std::uint32_t autoloader_zone = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t hsp_mark = 0x302C;      // loader marks and the session's start mark
inline constexpr std::uint32_t hsp_exchange = 0x3030;  // host exchange handshakes
inline constexpr std::uint32_t exchange_setup = 0x3044;  // written with exchange_setup_value
inline constexpr std::uint32_t exchange_setup_value = 0x800;

inline constexpr std::uint32_t last_offset = 0x7FFFC;

}  // namespace zel_driver::reg
