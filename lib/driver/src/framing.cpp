// Cutting a tile image into bootloader frames.
#include <zel_driver/framing.h>

#include <algorithm>
#include <cassert>
#include <cstring>


namespace zel_driver {

void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                     std::size_t length, std::span<std::uint8_t> out) {
  assert(length > 0 && image.size() <= length && out.size() == frame::count(length) * frame::size);
  frame_tile_with(physical_tile, length, out, [&](std::size_t start, std::span<std::uint8_t> payload) {
    // Image bytes of this frame that the caller holds; the rest up to the trailer is zero.
    const std::size_t held = start < image.size() ? std::min(payload.size(), image.size() - start) : 0;
    if (held > 0) std::memcpy(payload.data(), image.data() + start, held);
    std::memset(payload.data() + held, 0, payload.size() - held);
  });
}

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> out(frame::count(image.size()) * frame::size);
  frame_tile_into(physical_tile, image, image.size(), out);
  return out;
}

}  // namespace zel_driver
