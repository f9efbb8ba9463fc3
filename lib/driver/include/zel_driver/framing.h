// The frame format in which the secondary bootloader takes a tile image: 1,024-byte frames, each
// naming its tile and its position, carrying up to 992 image bytes, the last one flagged.
//
//   offset 0     frame number (from 0)        offset 12    reserved, 0
//   offset 4     physical tile                offset 16    payload, zero after the last image byte
//   offset 8     0x08000000 in the last frame, else 0      offset 1008  16 bytes of 0xFF
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <zel_driver/error.h>

namespace zel_driver::frame {

inline constexpr std::size_t size = 1024;
inline constexpr std::size_t payload_offset = 16;
inline constexpr std::size_t payload_size = 992;
inline constexpr std::size_t trailer_offset = payload_offset + payload_size;  // 1008
inline constexpr std::uint32_t last_frame_flag = 0x08000000;

// Frames needed for an image of `length` bytes: ceil(length / 992).
constexpr std::size_t count(std::size_t length) { return (length + payload_size - 1) / payload_size; }

}  // namespace zel_driver::frame

namespace zel_driver {

// The framed form of `image` for `physical_tile`: ceil(size / 992) frames back to back.
// An empty image fails with Invalid("cannot frame empty tile image").
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image);

// Writes the frames of an image of `length` bytes into `out`, every byte of which it sets, taking
// each frame's payload from `fill_payload(image_offset, payload)`, which must set every byte of
// `payload` (image bytes from `image_offset` on, zero past the image). Requires 0 < length and
// out.size() == frame::count(length) * 1024.
template <class FillPayload>
void frame_tile_with(std::uint32_t physical_tile, std::size_t length, std::span<std::uint8_t> out,
                     FillPayload&& fill_payload) {
  const std::size_t frames = frame::count(length);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* at = out.data() + f * frame::size;
    const std::uint32_t header[4] = {static_cast<std::uint32_t>(f), physical_tile,
                                     f + 1 == frames ? frame::last_frame_flag : 0, 0};
    std::memcpy(at, header, sizeof header);  // little-endian like every host this stack runs on
    fill_payload(f * frame::payload_size, std::span<std::uint8_t>(at + frame::payload_offset, frame::payload_size));
    std::memset(at + frame::trailer_offset, 0xFF, frame::size - frame::trailer_offset);
  }
}

// Writes the frames of an image of `length` bytes whose first image.size() bytes are `image` and
// whose remaining bytes are zero (the padding of short images) into `out`, every byte of which it
// sets. Requires 0 < length, image.size() <= length and out.size() == frame::count(length) * 1024.
void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                     std::size_t length, std::span<std::uint8_t> out);

}  // namespace zel_driver
