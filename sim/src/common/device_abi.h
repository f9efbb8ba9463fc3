// What the ZEL kernel driver and device define, seen from the device's side: the request table
// (requests.h) and the registers the device model watches. Kept apart from the host
// driver's own headers on purpose: the simulator checks the host against these, so sharing the
// host's definitions would make every such check agree with whatever the host got wrong.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/requests.h"

namespace zel_sim::abi {

// The ICU's reset request, and the answer a healthy ICU gives: the request's upper half with a
// non-zero lower half, then status words the host does not examine, also non-zero, so a host that
// compares more than the upper half of word 0 notices.
inline constexpr std::array<std::uint32_t, 5> icu_reset_request{0x4078020E, 0, 0, 0, 0};
inline constexpr std::uint32_t icu_reset_answer = 0x40780001;
inline constexpr std::array<std::uint32_t, 4> icu_reset_status{0x00000001, 0x00020000, 0x0000FFFF, 0x80000000};

// Registers the device model reads or writes.
namespace reg {
inline constexpr std::uint32_t ccsr = 0x2000;
inline constexpr std::uint32_t ccsr_load_bits = 0x402;  // cleared while a load is in progress
inline constexpr std::uint32_t autoloader_control = 0x2068;
inline constexpr std::uint32_t autoloader_zone = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t hsp_mark = 0x302C;
inline constexpr std::uint32_t hsp_exchange = 0x3030;
inline constexpr std::uint32_t exchange_setup = 0x3044;
// The upper half of both HSP registers after an ICU reset: the device's status, never the host's.
inline constexpr std::uint32_t hsp_reset_status = 0x00010000;
inline constexpr std::uint32_t exchange_setup_value = 0x800;

// Control register of exchange buffer instance 0..15: eight primary, then eight secondary.
constexpr std::uint32_t exchange_buffer(unsigned instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}
// Exchange buffer control words: request id 0 (primary in operation), 1 (secondary in operation)
// and 63 (parked while the secondary bootloader owns the transport).
inline constexpr std::uint32_t exchange_buffer_primary = 0x00000002;
inline constexpr std::uint32_t exchange_buffer_secondary = 0x0020820A;
inline constexpr std::uint32_t exchange_buffer_parked = 0x07FFFFFA;
}  // namespace reg

// Tile memory and the secondary bootloader's transport.
inline constexpr std::uint32_t device_tiles = 2048;
inline constexpr std::uint32_t tile_memory_base = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;
inline constexpr std::uint32_t load_address = 0x4C010;
inline constexpr std::uint64_t transport_size = 0x2842000;
inline constexpr std::uint32_t transport_index = 0;
inline constexpr std::size_t table_area = 4096;
inline constexpr std::size_t table_slots = 64;
inline constexpr std::size_t frame_size = 1024;
inline constexpr std::size_t frame_header = 16;
inline constexpr std::size_t frame_payload = 992;
inline constexpr std::size_t frame_trailer = 16;
inline constexpr std::uint32_t frame_limit = 643;
// Tile images are zero-padded to at least 16,692 bytes before framing: 17 frames of 992 bytes.
inline constexpr std::uint32_t padded_image_bytes = 16692;
inline constexpr std::uint32_t frame_minimum = (padded_image_bytes + frame_payload - 1) / frame_payload;
inline constexpr std::uint32_t last_frame_flag = 0x08000000;

}  // namespace zel_sim::abi
