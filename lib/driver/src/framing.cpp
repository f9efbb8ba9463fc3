// Cutting a tile image into bootloader frames.
#include <zel_driver/framing.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "little_endian.h"

namespace zel_driver {

void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                     std::size_t length, std::span<std::uint8_t> out) {
  const std::size_t frames = frame::count(length);
  assert(length > 0 && image.size() <= length && out.size() == frames * frame::size);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* at = out.data() + f * frame::size;
    store_u32(at, static_cast<std::uint32_t>(f));
    store_u32(at + 4, physical_tile);
    store_u32(at + 8, f + 1 == frames ? frame::last_frame_flag : 0);
    store_u32(at + 12, 0);
    // Image bytes of this frame that the caller holds; the rest up to the trailer is zero.
    const std::size_t start = f * frame::payload_size;
    const std::size_t held = start < image.size() ? std::min(frame::payload_size, image.size() - start) : 0;
    if (held > 0) std::memcpy(at + frame::payload_offset, image.data() + start, held);
    std::memset(at + frame::payload_offset + held, 0, frame::payload_size - held);
    std::memset(at + frame::trailer_offset, 0xFF, frame::size - frame::trailer_offset);
  }
}

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> out(frame::count(image.size()) * frame::size);
  frame_tile_into(physical_tile, image, image.size(), out);
  return out;
}

}  // namespace zel_driver
