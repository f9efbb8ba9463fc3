// The bounds a segment must keep, shared by validation and by tile image reconstruction (which
// must never read or write out of bounds even when handed an application that skipped validation).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <zel_package/application.h>

namespace zel_package::detail {

// `address` + `memory_size`, or nothing when the sum does not fit in 32 bits.
inline std::optional<std::uint32_t> segment_end(const Segment& s) {
  const std::uint64_t end = std::uint64_t{s.address} + s.memory_size;
  if (end > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(end);
}

// Whether a segment ending at `end` lies in tile memory and takes its initialized bytes from
// inside its blob, `blob_length` bytes long (nothing: no such blob). `blob_offset` + `file_size`
// is compared without wrapping.
inline bool segment_fits(const Segment& s, std::uint32_t end, std::optional<std::uint64_t> blob_length) {
  if (s.address < tile_memory_base || end > tile_memory_end || s.file_size > s.memory_size) {
    return false;
  }
  if (!blob_length) return false;
  return s.blob_offset <= *blob_length && s.file_size <= *blob_length - s.blob_offset;
}

// The same, blob i being `blob_sizes[i]` bytes long.
inline bool segment_fits(const Segment& s, std::uint32_t end, std::span<const std::uint64_t> blob_sizes) {
  return segment_fits(s, end, s.blob < blob_sizes.size() ? std::optional(blob_sizes[s.blob]) : std::nullopt);
}

// The same, against the blobs themselves.
inline bool segment_fits(const Segment& s, std::uint32_t end, const std::vector<Blob>& blobs) {
  return segment_fits(s, end,
                      s.blob < blobs.size() ? std::optional<std::uint64_t>(blobs[s.blob].bytes.size()) : std::nullopt);
}

}  // namespace zel_package::detail
