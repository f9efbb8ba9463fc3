// Tile image reconstruction: a tile's memory from its lowest segment address to the end of its
// highest segment, initialized bytes copied from blobs and everything else zero.
#include <zel_package/application.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zel_diag/diag.h>

#include "segment_bounds.h"

namespace zel_package {

Result<TileImageSource> TileImageSource::open(const Application& app, std::uint32_t physical_tile,
                                              std::vector<Piece>& scratch) {
  const auto tile = std::find_if(app.tiles.begin(), app.tiles.end(), [&](const TileImage& t) {
    return t.physical_tile == physical_tile;
  });
  if (tile == app.tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }

  // Validation guarantees these bounds; checking them again keeps every copy inside its blob and
  // inside the image even for an application that never went through validation.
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
  zel_diag::emit(zel_diag::Level::trace, "zel_package", "reconstructing tile image",
                 {{"physical_tile", physical_tile},
                  {"load_base", zel_diag::Hex{load_base}},
                  {"image_bytes", image_size}});

  scratch.clear();
  for (const Segment& s : tile->segments) {
    if (s.file_size == 0) continue;
    scratch.push_back({s.address - load_base, app.blobs[s.blob].bytes.data() + s.blob_offset, s.file_size});
  }
  std::sort(scratch.begin(), scratch.end(),
            [](const Piece& a, const Piece& b) { return a.image_offset < b.image_offset; });
  return TileImageSource(scratch, image_size);
}

void TileImageSource::copy(std::size_t offset, std::span<std::uint8_t> out) const {
  // Pieces lie in image order and, in a validated application, do not overlap, so the first one
  // that ends past `offset` is found by bisection. Overlapping pieces (an application that skipped
  // validation) only make the bytes wrong, never the writes: every write is clamped to `out`.
  std::size_t done = 0;  // leading bytes of `out` written so far
  auto piece = std::partition_point(pieces_.begin(), pieces_.end(), [&](const Piece& p) {
    return p.image_offset + p.size <= offset;
  });
  for (; piece != pieces_.end() && done < out.size(); ++piece) {
    if (piece->image_offset >= offset + out.size()) break;
    const std::size_t from = std::max(piece->image_offset, offset + done);
    const std::size_t to = std::min(piece->image_offset + piece->size, offset + out.size());
    if (to <= from) continue;
    std::memset(out.data() + done, 0, from - offset - done);
    std::memcpy(out.data() + (from - offset), piece->bytes + (from - piece->image_offset), to - from);
    done = to - offset;
  }
  std::memset(out.data() + done, 0, out.size() - done);
}

Result<std::vector<std::uint8_t>> Application::tile_image(const Application& app,
                                                          std::uint32_t physical_tile) {
  std::vector<TileImageSource::Piece> pieces;
  auto source = TileImageSource::open(app, physical_tile, pieces);
  if (!source) return std::unexpected(std::move(source.error()));
  // One allocation of the image's size; zero regions come from it, only initialized bytes are copied.
  std::vector<std::uint8_t> image(source->size());
  for (const TileImageSource::Piece& piece : pieces) {
    std::memcpy(image.data() + piece.image_offset, piece.bytes, piece.size);
  }
  return image;
}

}  // namespace zel_package
