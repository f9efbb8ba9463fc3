/*
 * Builds test applications around a single pseudo-random blob. make_application draws the blob
 * with deterministic_bytes, hashes it with sha256 and gives each tile a window of it, so segments
 * carry offsets instead of copies. No state outlives a call, so equal shapes give equal
 * applications.
 */
#include <zel_testing/applications.h>

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

namespace zel_testing {

namespace {

// Each tile's bytes start this far into the shared blob after the previous tile's.
constexpr std::size_t tile_stride = 4;

zel_package::Segment segment(std::uint32_t address, std::size_t memory, std::size_t file,
                             std::size_t blob_offset) {
  return zel_package::Segment{.address = address,
                              .memory_size = static_cast<std::uint32_t>(memory),
                              .blob = 0,
                              .blob_offset = blob_offset,
                              .file_size = static_cast<std::uint32_t>(file),
                              .flags = 0};
}

}  // namespace

zel_package::Digest sha256(std::span<const std::uint8_t> bytes) {
  zel_package::Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::vector<std::uint8_t> deterministic_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  // The sum is taken in 64 bits, so seed 0xFFFFFFFF does not wrap to 0; a zero state would stay
  // zero through the shifts and xors.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (std::uint64_t{seed} + 1);
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

zel_package::Application make_application(const ApplicationShape& shape) {
  const std::size_t length = shape.image_bytes;
  if (length > zel_package::tile_memory_end - tile_image_address) {
    throw std::invalid_argument("tile image does not fit tile memory");
  }
  zel_package::Application app;
  zel_package::Blob pool;
  // The last window starts at tile_stride * (tiles - 1), so the extra bytes keep it inside the
  // blob.
  pool.bytes = deterministic_bytes(length + tile_stride * shape.tiles, shape.seed);
  pool.digest = sha256(pool.bytes);
  app.blob_indices.emplace(pool.digest, 0);
  app.blobs.push_back(std::move(pool));

  // The first part of the image, with a zero tail, then the rest right behind it.
  const std::size_t second = length / 8;
  // For 0x4000 bytes, second is 2048, first 14336 and zero_tail 896, so the first segment stores
  // 13440 bytes. Below 8 bytes second is 0 and the tile has one segment.
  const std::size_t first = length - second;
  const std::size_t zero_tail = first / 16;
  for (std::size_t t = 0; t < shape.tiles; ++t) {
    zel_package::TileImage tile;
    tile.physical_tile = static_cast<std::uint32_t>(shape.tiles - 1 - t);
    tile.entry_point = tile_image_address;
    const std::size_t base = t * tile_stride;
    tile.segments.push_back(segment(tile_image_address, first, first - zero_tail, base));
    if (second > 0) {
      // The blob offset also steps over the zero tail, so outside the tail image byte i is blob
      // byte base + i.
      tile.segments.push_back(segment(static_cast<std::uint32_t>(tile_image_address + first), second,
                                      second, base + first));
      if (t % 2 == 1) std::swap(tile.segments[0], tile.segments[1]);
    }
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

}  // namespace zel_testing
