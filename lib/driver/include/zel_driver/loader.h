// The application loader: installs the secondary bootloader on every tile through the hardware
// autoloader, then ships the application's framed tile images in batches of 64 tiles through one
// attached host buffer (the transport), handing each batch over with an HSP mark.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <zel_driver/device.h>
#include <zel_driver/error.h>
#include <zel_package/application.h>

namespace zel_driver {

namespace bootloader {
inline constexpr std::uint32_t load_address = 0x4C000;  // where its ELF load segment must sit
inline constexpr std::size_t descriptor_area = 4096;    // largest image
inline constexpr std::size_t granule = 1024;            // images are padded to multiples of this
inline constexpr auto autoloader_timeout = std::chrono::seconds(2);
}  // namespace bootloader

namespace load {
inline constexpr std::size_t batch_tiles = 64;
inline constexpr std::size_t max_tiles = 2048;
inline constexpr std::size_t transport_size = 0x2842000;
inline constexpr std::size_t table_area = 4096;            // framed images start here
inline constexpr std::uint32_t image_address = 0x4C010;    // the secondary loader's address
inline constexpr std::size_t min_image = 16692;            // shorter images are zero-padded
inline constexpr std::size_t max_frames = 643;             // most frames the secondary loader takes
inline constexpr std::uint32_t image_end_limit = 0xE7BB0;  // image_address + max_frames * 992
inline constexpr auto mark_timeout = std::chrono::seconds(10);

// Whether the loader takes `tile_count` tiles: whole batches of batch_tiles, at least one and at
// most max_tiles.
bool takes_tile_count(std::size_t tile_count);
// The loader's error for a tile count it does not take. Its text is fixed and carries no numbers;
// they are in the "loading application" event emitted before it and in tile_count_reason.
DriverError tile_count_error();
// Why the loader does not take `tile_count` tiles, with the numbers, for an operator:
// "100 tiles, but the loader takes whole batches of 64 tiles, at most 2048".
std::string tile_count_reason(std::size_t tile_count);
}  // namespace load

// The bootloader image of an ELF file: the file bytes of its one non-empty loadable segment at
// 0x4C000, zero-padded to a multiple of 1,024 bytes (at most 4,096). Touches no device; every
// offset and size the file declares is checked against the file before it is used.
Result<std::vector<std::uint8_t>> extract_bootloader_image(std::span<const std::uint8_t> elf);

// Holds the bootloader image for one device. Borrows the device; never outlives it.
class Loader {
 public:
  // Extracts the bootloader image from `bootloader_elf`; touches no register.
  static Result<Loader> create(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  // Streams the image into the autoloader and starts it twice: once for the image itself and
  // once to copy it to `tile_count` tiles (1 to 2,048), waiting up to 2 seconds after each start.
  Result<void> install_bootloader(std::size_t tile_count) const;

  // Loads a validated application in batches of 64 tiles and starts it with `final_mark` (0 stands
  // for the number of batches). The exchange buffer registers, the transport attachment and the
  // transport itself are released in that order whatever happens. A transport the device cannot
  // be detached from stays mapped for the life of the process, and its detach error (Io "detach
  // host buffer" naming index 0) fails a load that had not failed already.
  Result<void> load(const zel_package::Application& app, std::uint32_t final_mark) const;

  std::span<const std::uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> image)
      : device_(&device), bootloader_(std::move(image)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// Assembles batches into the transport: the batch table, then each tile's framed image back to
// back, then zero. Frames are written straight into the transport, their payloads copied straight
// from the tile's segments in the blobs (no tile image is built), and between batches only the
// bytes the previous batch used beyond the new one are cleared, so the content always equals a
// fully cleared transport with the batch written into it.
class BatchAssembler {
 public:
  // `transport` must be all zero, as a new HostBuffer is.
  explicit BatchAssembler(std::span<std::uint8_t> transport) : transport_(transport) {}

  // Writes slots 0 to 63 for tiles first .. first + 63 of `app`. On success returns the bytes
  // used, table area included (the cursor).
  Result<std::size_t> assemble(const zel_package::Application& app, std::size_t first);

 private:
  std::span<std::uint8_t> transport_;
  std::size_t dirty_ = load::table_area;  // end of everything written so far; beyond it all is zero
  std::vector<zel_package::TileImageSource::Piece> pieces_;  // reused from tile to tile
};

}  // namespace zel_driver
