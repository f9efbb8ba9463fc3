// The secondary bootloader: its image, taken from the load segment of an ELF file, and its
// installation on the tiles through the hardware autoloader.
#include <zel_driver/loader.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include <gelf.h>
#include <libelf.h>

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

// The reader's last error on this thread, which it clears by being asked.
ElfError reader_error() {
  const char* text = elf_errmsg(elf_errno());
  return ElfError{text != nullptr ? text : "unknown ELF reader error"};
}

void init_reader() {
  static std::once_flag once;
  std::call_once(once, [] { (void)elf_version(EV_CURRENT); });
}

// An ELF handle released with its scope.
struct ElfHandle {
  Elf* elf;
  ~ElfHandle() { elf_end(elf); }
};

}  // namespace

Result<std::vector<std::uint8_t>> extract_bootloader_image(std::span<const std::uint8_t> elf_bytes) {
  init_reader();
  (void)elf_errno();  // forget an error left over from earlier use of the reader on this thread
  // libelf wants a writable buffer; it gets its own copy so the caller's bytes stay untouched.
  std::vector<char> file(elf_bytes.begin(), elf_bytes.end());
  ElfHandle handle{elf_memory(file.data(), file.size())};
  if (handle.elf == nullptr) return std::unexpected(DriverError(reader_error()));

  std::size_t headers = 0;
  if (elf_getphdrnum(handle.elf, &headers) != 0) return std::unexpected(DriverError(reader_error()));

  // The segment taken, as a view into `file`; copied once the scan has found no second one.
  std::optional<std::span<const char>> taken;
  // The reader checks that its header table lies inside the file, which bounds the count.
  for (std::size_t i = 0; i < headers && i <= static_cast<std::size_t>(INT_MAX); ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(handle.elf, static_cast<int>(i), &header) == nullptr) {
      return std::unexpected(DriverError(reader_error()));
    }
    if (header.p_type != PT_LOAD) continue;
    if (header.p_vaddr != bootloader::load_address || header.p_memsz == 0) continue;
    if (taken) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    if (header.p_filesz == 0) {
      taken.emplace();
      continue;
    }
    // The reader refuses a chunk that does not lie inside the file; the view is checked again
    // against the buffer before anything is read through it.
    Elf_Data* data = elf_getdata_rawchunk(handle.elf, static_cast<int64_t>(header.p_offset),
                                          static_cast<std::size_t>(header.p_filesz), ELF_T_BYTE);
    if (header.p_offset > file.size() || header.p_filesz > file.size() - header.p_offset) {
      return std::unexpected(DriverError(data == nullptr ? reader_error()
                                                         : ElfError{"segment data beyond end of file"}));
    }
    if (data == nullptr) return std::unexpected(DriverError(reader_error()));
    taken.emplace(file.data() + header.p_offset, static_cast<std::size_t>(header.p_filesz));
  }

  if (!taken) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (taken->empty()) return std::unexpected(DriverError::invalid("empty bootloader segment"));
  if (taken->size() > bootloader::descriptor_area) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  const std::size_t padded =
      (taken->size() + bootloader::granule - 1) / bootloader::granule * bootloader::granule;
  std::vector<std::uint8_t> image(padded, 0);
  std::memcpy(image.data(), taken->data(), taken->size());
  return image;
}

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
