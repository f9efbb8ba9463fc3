// The secondary bootloader's installation on the tiles through the hardware autoloader: the image
// streamed word by word into the data register, then two starts, each waited for.
#include <zel_driver/loader.h>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_driver/registers.h>

namespace zel_driver {

namespace {

constexpr std::string_view target = "zel_driver";

// Autoloader zone and start words.
constexpr std::uint32_t zone = 0x02000000;
constexpr std::uint32_t tile_memory_kib = 0x9C000;  // 624 KiB, already shifted into bits 10 up
constexpr std::uint32_t start = 0x100;
constexpr std::uint32_t first_start = 0x00100000;  // set in the first start only
constexpr std::size_t words_per_control_read = 32;

}  // namespace

Result<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  auto image = extract_bootloader_image(bootloader_elf);
  if (!image) return std::unexpected(std::move(image.error()));
  return Loader(device, std::move(*image));
}

Result<void> Loader::install_bootloader(std::size_t tile_count) const {
  zel_diag::emit(zel_diag::Level::debug, target, "installing secondary bootloader",
                 {{"tile_count", tile_count}, {"bootloader_bytes", bootloader_.size()}});
  // The start word carries tile_count - 1 in bits 9 to 19; anything else would spill into the
  // neighbouring bits of the control register.
  if (tile_count == 0 || tile_count > load::max_tiles) {
    return std::unexpected(
        DriverError::invalid(fmt::format("bootloader tile count {} outside 1 to {}", tile_count, load::max_tiles)));
  }
  const Device& device = *device_;
  const auto kib = static_cast<std::uint32_t>(bootloader_.size() / bootloader::granule);
  const auto load_pointer = static_cast<std::uint32_t>(bootloader_.size() / 4 - 1) & 0x3F;

  if (auto r = device.write_config(reg::autoloader_control, 0); !r) return r;
  for (std::size_t index = 0; index < bootloader_.size() / 4; ++index) {
    auto word = read_u32(bootloader_, index * 4);
    if (!word) return std::unexpected(std::move(word.error()));
    if (auto r = device.write_config(reg::autoloader_data, *word); !r) return r;
    if (index % words_per_control_read == words_per_control_read - 1) {
      if (auto r = device.read_config(reg::autoloader_control); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }

  if (auto r = device.write_config(reg::autoloader_zone, zone | kib << 10); !r) return r;
  if (auto r = device.write_config(reg::autoloader_control, load_pointer | first_start | start); !r) return r;
  if (auto r = device.wait_autoloader(bootloader::autoloader_timeout); !r) return r;

  if (auto r = device.write_config(reg::autoloader_zone, zone | tile_memory_kib | kib); !r) return r;
  const auto tiles_field = static_cast<std::uint32_t>(tile_count - 1) << 9;
  if (auto r = device.write_config(reg::autoloader_control, load_pointer | start | tiles_field); !r) return r;
  return device.wait_autoloader(bootloader::autoloader_timeout);
}

}  // namespace zel_driver
