// The full-size package the check benchmarks run on: the demo's exchange application on 2,048
// tiles, each with its own 637,856-byte raw blob (1.31 GB), streamed into a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <zel_package/application.h>
#include <zel_testing/demo.h>
#include <zel_testing/package_writer.h>

namespace full_size_package {

constexpr std::size_t tile_bytes = 643 * 992;

// Writes to `path` the demo's exchange application on 2,048 tiles, every tile's image made full
// size (its own image first, then filler that differs from tile to tile) and given a blob of its
// own; `program_tile_first` moves the tile holding the device program (physical tile 0, listed
// last) to the front. Returns why it could not.
inline std::expected<void, std::string> write(const std::filesystem::path& path, const zel_package::Application& demo,
                                              bool program_tile_first) {
  zel_package::Application app = demo;
  if (program_tile_first) std::rotate(app.tiles.begin(), app.tiles.end() - 1, app.tiles.end());
  const auto& pool = demo.blobs.at(0).bytes;
  std::vector<zel_testing::StreamedBlob> blobs;
  app.blobs.assign(app.tiles.size(), {});
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    zel_package::Segment& segment = app.tiles[t].segments.at(0);
    const std::span<const std::uint8_t> own(pool.data() + segment.blob_offset, segment.file_size);
    const std::uint32_t seed = 5000 + app.tiles[t].physical_tile;
    blobs.push_back({tile_bytes, [own, seed](std::uint64_t offset, std::span<std::uint8_t> out)
                                     -> std::expected<void, std::string> {
                       // Filler is made per 4 KiB block, so any range comes out the same.
                       for (std::size_t i = 0; i < out.size();) {
                         const std::uint64_t at = offset + i;
                         if (at < own.size()) {
                           const std::size_t n = std::min<std::size_t>(own.size() - at, out.size() - i);
                           std::memcpy(out.data() + i, own.data() + at, n);
                           i += n;
                           continue;
                         }
                         const std::uint64_t block = at / 4096;
                         const auto filler = zel_testing::deterministic_bytes(4096, seed * 1024 + static_cast<std::uint32_t>(block));
                         const std::size_t skip = at % 4096;
                         const std::size_t n = std::min<std::size_t>(4096 - skip, out.size() - i);
                         std::memcpy(out.data() + i, filler.data() + skip, n);
                         i += n;
                       }
                       return {};
                     }});
    segment = {.address = segment.address, .memory_size = static_cast<std::uint32_t>(tile_bytes), .blob = t,
               .blob_offset = 0, .file_size = static_cast<std::uint32_t>(tile_bytes), .flags = 0};
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto written = zel_testing::write_package(fd, app, blobs);
  ::close(fd);
  if (!written) return std::unexpected(written.error().text);
  return {};
}


}  // namespace full_size_package
