// Secondary bootloader ELF files for tests, fuzz seeds and benchmarks: any set of program
// headers, including several at the bootloader address, empty ones, oversize ones, segments
// whose file size is below their memory size, and headers that point outside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zel_testing {

inline constexpr std::uint32_t elf_pt_load = 1;
inline constexpr std::uint32_t elf_pt_note = 4;
inline constexpr std::uint64_t bootloader_address = 0x4C000;

struct ElfSegment {
  std::uint32_t type = elf_pt_load;
  std::uint64_t vaddr = bootloader_address;
  std::vector<std::uint8_t> data;            // the file bytes, stored after the header table
  std::optional<std::uint64_t> memory_size;  // p_memsz; data.size() when not given
  // Overrides for broken files: p_offset and p_filesz as stored, whatever `data` holds.
  std::optional<std::uint64_t> file_offset;
  std::optional<std::uint64_t> file_size;
};

struct ElfOptions {
  bool elf32 = false;      // ELFCLASS32 instead of ELFCLASS64
  bool big_endian = false; // ELFDATA2MSB instead of ELFDATA2LSB
  // Stored e_phnum instead of the number of segments (a table that runs past the file).
  std::optional<std::uint16_t> header_count;
};

// An executable ELF file with one program header per segment, in order.
std::vector<std::uint8_t> build_elf(std::span<const ElfSegment> segments, ElfOptions options = {});

// The common case: one loadable segment at 0x4C000 holding deterministic_bytes(size, 1).
std::vector<std::uint8_t> bootloader_elf(std::size_t size);

}  // namespace zel_testing
