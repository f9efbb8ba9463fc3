/*
 * Extracts the bootloader's bytes from an ELF file, of either class and either byte order. After
 * the identification bytes are checked, a layout and a reader are chosen from them, and the
 * program headers are searched for the one loadable segment at 0x4C000. Its file bytes are
 * returned, zero-padded to whole KiB; any other outcome is an error text. Each bounds check comes
 * before the reads that depend on it, because those dereference the reader's result unchecked.
 */
#include "expected_files/bootloader_elf.h"

#include <optional>

#include <fmt/format.h>

#include <zel_support/counted.h>

namespace zel_sim::bootloader_elf {

namespace {

constexpr std::uint64_t load_address = 0x4C000;
constexpr std::size_t descriptor_area = 4096;
constexpr std::size_t granule = 1024;
constexpr std::uint32_t pt_load = 1;

// The fields of one ELF class: where they sit in the file header and in a program header.
struct Layout {
  // Fields named _at in the header group count from the start of the file, those starting with p_
  // from the start of one program header.
  std::size_t header_size;
  std::size_t phoff_at;
  std::size_t word;  // bytes of an address or offset
  std::size_t phentsize_at;
  std::size_t phnum_at;
  std::size_t phdr_size;
  std::size_t p_offset_at;
  std::size_t p_vaddr_at;
  std::size_t p_filesz_at;
  std::size_t p_memsz_at;
};
constexpr Layout elf64{64, 32, 8, 54, 56, 56, 8, 16, 32, 40};
constexpr Layout elf32{52, 28, 4, 42, 44, 32, 4, 8, 16, 20};

// Little- or big-endian unsigned numbers at checked places of the file.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> file, bool big_endian) : file_(file), big_endian_(big_endian) {}

  // `width` bytes at `at`, or nothing when they do not all lie in the file.
  std::optional<std::uint64_t> number(std::uint64_t at, std::size_t width) const {
    // Written as a subtraction because at comes from the file and at + width could wrap.
    if (at > file_.size() || width > file_.size() - at) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // Takes the most significant byte first in either order: little-endian 34 12 reads index 1,
      // then index 0, giving 0x1234.
      const std::size_t byte = big_endian_ ? i : width - 1 - i;
      value = (value << 8) | file_[static_cast<std::size_t>(at) + byte];
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> file_;
  bool big_endian_;
};

struct Segment {
  std::uint64_t offset;
  std::uint64_t file_size;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> image(std::span<const std::uint8_t> file) {
  // The 16 identification bytes must be there before the class and encoding at indexes 4 and 5 are
  // read.
  if (file.size() < 16 || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F') {
    return std::unexpected("not an ELF file");
  }
  if ((file[4] != 1 && file[4] != 2) || (file[5] != 1 && file[5] != 2)) {
    return std::unexpected(fmt::format("ELF class {} and data encoding {} not known", file[4], file[5]));
  }
  const Layout& layout = file[4] == 2 ? elf64 : elf32;
  const Reader read(file, file[5] == 2);
  if (file.size() < layout.header_size) return std::unexpected("ELF header beyond the end of the file");
  const std::uint64_t phoff = *read.number(layout.phoff_at, layout.word);
  const std::uint64_t phentsize = *read.number(layout.phentsize_at, 2);
  const std::uint64_t phnum = *read.number(layout.phnum_at, 2);
  // A file without program headers may state any entry size; it fails later for lack of a segment.
  if (phnum != 0 && phentsize != layout.phdr_size) {
    return std::unexpected(
        fmt::format("program headers of {}, expected {}", zel_support::counted(phentsize, "byte"), layout.phdr_size));
  }
  // phnum < 2^16 and phentsize < 2^16: the product cannot overflow.
  if (phoff > file.size() || phnum * phentsize > file.size() - phoff) {
    return std::unexpected("program header table beyond the end of the file");
  }
  std::optional<Segment> taken;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t at = phoff + i * phentsize;
    if (*read.number(at, 4) != pt_load || *read.number(at + layout.p_vaddr_at, layout.word) != load_address ||
        *read.number(at + layout.p_memsz_at, layout.word) == 0) {
      continue;
    }
    // A second match is refused rather than letting table order decide which one is loaded.
    if (taken) return std::unexpected("two loadable segments at 0x4c000");
    taken = Segment{*read.number(at + layout.p_offset_at, layout.word),
                    *read.number(at + layout.p_filesz_at, layout.word)};
  }
  if (!taken) return std::unexpected("no loadable segment at 0x4c000 with a non-zero memory size");
  // A segment can have a memory size yet no file bytes, which would leave an empty image.
  if (taken->file_size == 0) return std::unexpected("its segment at 0x4c000 holds no file bytes");
  if (taken->file_size > descriptor_area) {
    return std::unexpected(fmt::format("its segment at 0x4c000 holds {} file bytes, more than the {}-byte "
                                       "descriptor area",
                                       taken->file_size, descriptor_area));
  }
  // The segment's place is a separate claim from the header table's, so it needs its own check
  // before the iterators are formed.
  if (taken->offset > file.size() || taken->file_size > file.size() - taken->offset) {
    return std::unexpected(fmt::format("its segment at 0x4c000 ({} at file offset {}) lies beyond the "
                                       "{}-byte file",
                                       zel_support::counted(taken->file_size, "byte"), taken->offset, file.size()));
  }
  const auto begin = file.begin() + static_cast<std::ptrdiff_t>(taken->offset);
  std::vector<std::uint8_t> padded(begin, begin + static_cast<std::ptrdiff_t>(taken->file_size));
  // Rounds up to the next multiple of 1024: 2500 bytes become 3072, while 4096 stay as they are.
  // With the limits above, the result is 1 to 4 KiB.
  padded.resize((padded.size() + granule - 1) / granule * granule, 0);
  return padded;
}

}  // namespace zel_sim::bootloader_elf
