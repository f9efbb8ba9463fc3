// Whole applications for loader tests and benchmarks: N tiles (64 and 2,048 are the interesting
// counts), every image starting at the secondary-loader address 0x4C010, deterministic content
// that differs from tile to tile, any image length up to the loader's limit.
//
// Each tile's image is built from two segments into one shared blob, listed out of address order
// on every other tile, with a zero-filled tail in the first segment, so that reconstruction,
// padding and framing are all exercised. Tile index t carries physical tile `tiles - 1 - t`, so a
// mix-up of list position and tile number shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zel_package/application.h>

namespace zel_testing {

inline constexpr std::uint32_t tile_image_address = 0x4C010;
// The longest image the secondary loader accepts: 643 frames of 992 bytes (ends at 0xE7BB0).
inline constexpr std::size_t max_tile_image_bytes = 643 * 992;

struct ApplicationShape {
  std::size_t tiles = 64;
  std::size_t image_bytes = 0x4000;  // every tile's image length; 0 gives empty images
  std::uint32_t seed = 1;
};

zel_package::Application make_application(const ApplicationShape& shape);

// The SHA-256 digest of `bytes`.
zel_package::Digest sha256(std::span<const std::uint8_t> bytes);

// `size` pseudo-random bytes, the same for the same seed.
std::vector<std::uint8_t> deterministic_bytes(std::size_t size, std::uint32_t seed);

}  // namespace zel_testing
