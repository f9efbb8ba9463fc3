// Tile image reconstruction: a tile's memory from its lowest segment address to the end of its
// highest segment, initialized bytes copied from blobs and everything else zero.
#include <zel_package/application.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zel_diag/diag.h>

#include "segment_bounds.h"

namespace zel_package {

Result<std::vector<std::uint8_t>> Application::tile_image(const Application& app,
                                                          std::uint32_t physical_tile) {
  const auto tile = std::find_if(app.tiles.begin(), app.tiles.end(), [&](const TileImage& t) {
    return t.physical_tile == physical_tile;
  });
  if (tile == app.tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }

  // Validation guarantees these bounds; checking them again keeps every copy below inside its blob
  // and inside the image even for an application that never went through validation.
  std::uint32_t load_base = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t image_end = 0;
  for (const Segment& s : tile->segments) {
    const auto end = detail::segment_end(s);
    if (!end || !detail::segment_fits(s, *end, app.blobs)) {
      return std::unexpected(
          PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
    }
    load_base = std::min(load_base, s.address);
    image_end = std::max(image_end, *end);
  }
  const std::size_t image_size = image_end - load_base;

  std::vector<std::uint8_t> image(image_size);
  zel_diag::emit(zel_diag::Level::trace, "zel_package", "reconstructing tile image",
                 {{"physical_tile", physical_tile},
                  {"load_base", zel_diag::Hex{load_base}},
                  {"image_bytes", image_size}});

  for (const Segment& s : tile->segments) {
    if (s.file_size == 0) continue;
    const std::uint8_t* source = app.blobs[s.blob].bytes.data() + s.blob_offset;
    std::memcpy(image.data() + (s.address - load_base), source, s.file_size);
  }
  return image;
}

}  // namespace zel_package
