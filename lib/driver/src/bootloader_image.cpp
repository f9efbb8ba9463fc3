// The secondary bootloader's image, taken from the load segment of its ELF file. Everything the
// file declares is hostile: libelf checks its header table and segment data against the file, and
// the view is checked again before a byte is read through it.
#include <zel_driver/loader.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include <gelf.h>
#include <libelf.h>

namespace zel_driver {

namespace {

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

}  // namespace zel_driver
