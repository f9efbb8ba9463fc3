/*
 * Builds ELF executables in memory for either word size and byte order. build_elf lays out the
 * file header, the program header table and then the segments' data back to back, sending
 * multi-byte fields through Writer. Options and segments can override the header count, offsets
 * and sizes, so headers may disagree with the bytes behind them.
 */
#include <zel_testing/elf_builder.h>

#include <zel_testing/applications.h>

namespace zel_testing {

namespace {

class Writer {
 public:
  Writer(std::vector<std::uint8_t>& out, bool big_endian) : out_(out), big_endian_(big_endian) {}

  // Grows the buffer with zeros when the field would end past it. At width 2, 0x0102 becomes 02 01
  // little-endian and 01 02 big-endian; bits above the width are dropped.
  void put(std::size_t at, std::uint64_t value, std::size_t width) {
    if (out_.size() < at + width) out_.resize(at + width);
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (big_endian_ ? width - 1 - i : i);
      out_[at + i] = static_cast<std::uint8_t>(value >> shift);
    }
  }

 private:
  // A reference to the caller's vector, so it stays valid when the vector reallocates, but the
  // vector must outlive the writer.
  std::vector<std::uint8_t>& out_;
  bool big_endian_;
};

}  // namespace

std::vector<std::uint8_t> build_elf(std::span<const ElfSegment> segments, ElfOptions options) {
  const bool is64 = !options.elf32;
  const std::size_t ehdr_size = is64 ? 64 : 52;
  const std::size_t phdr_size = is64 ? 56 : 32;
  const std::size_t word = is64 ? 8 : 4;

  std::vector<std::uint8_t> out(ehdr_size, 0);
  Writer w(out, options.big_endian);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(is64 ? 2 : 1),
                                static_cast<std::uint8_t>(options.big_endian ? 2 : 1), 1};
  for (std::size_t i = 0; i < sizeof ident; ++i) out[i] = ident[i];
  w.put(16, 2, 2);       // e_type: ET_EXEC
  w.put(18, 0xF3, 2);    // e_machine: any will do for a reader of program headers
  w.put(20, 1, 4);       // e_version
  // Three word-sized fields start here, which shifts all later offsets: e_ehsize at 28 + 3 * word
  // is 52 in a 64-bit file and 40 in a 32-bit one.
  w.put(24, bootloader_address, word);  // e_entry
  w.put(24 + word, segments.empty() ? 0 : ehdr_size, word);  // e_phoff: the table follows the header
  w.put(24 + 2 * word, 0, word);        // e_shoff: no sections
  w.put(28 + 3 * word, ehdr_size, 2);   // e_ehsize
  w.put(30 + 3 * word, phdr_size, 2);   // e_phentsize
  // An override changes this field alone; the table still gets one entry per segment.
  w.put(32 + 3 * word, options.header_count.value_or(static_cast<std::uint16_t>(segments.size())), 2);
  w.put(34 + 3 * word, is64 ? 64 : 40, 2);  // e_shentsize
  w.put(36 + 3 * word, 0, 2);               // e_shnum
  w.put(38 + 3 * word, 0, 2);               // e_shstrndx

  std::size_t data_at = ehdr_size + phdr_size * segments.size();
  // The table must exist before the loop, since segment data are appended at the end of the buffer
  // and data_at has to match that end.
  out.resize(data_at, 0);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ElfSegment& s = segments[i];
    const std::size_t at = ehdr_size + phdr_size * i;
    // With two segments in a 64-bit file the first data offset is 64 + 2 * 56 = 176. An override
    // changes only the header, not where the data go.
    const std::uint64_t offset = s.file_offset.value_or(s.data.empty() ? 0 : data_at);
    const std::uint64_t file_size = s.file_size.value_or(s.data.size());
    const std::uint64_t memory_size = s.memory_size.value_or(s.data.size());
    if (is64) {
      w.put(at, s.type, 4);
      w.put(at + 4, 5, 4);  // p_flags: read, execute
      w.put(at + 8, offset, 8);
      w.put(at + 16, s.vaddr, 8);
      w.put(at + 24, s.vaddr, 8);  // p_paddr
      w.put(at + 32, file_size, 8);
      w.put(at + 40, memory_size, 8);
      w.put(at + 48, 4, 8);  // p_align
    } else {
      // The 32-bit entry keeps its flags after the sizes, not after the type.
      w.put(at, s.type, 4);
      w.put(at + 4, offset, 4);
      w.put(at + 8, s.vaddr, 4);
      w.put(at + 12, s.vaddr, 4);
      w.put(at + 16, file_size, 4);
      w.put(at + 20, memory_size, 4);
      w.put(at + 24, 5, 4);
      w.put(at + 28, 4, 4);
    }
    out.insert(out.end(), s.data.begin(), s.data.end());
    data_at += s.data.size();
  }
  return out;
}

std::vector<std::uint8_t> bootloader_elf(std::size_t size) {
  ElfSegment segment;
  segment.data = deterministic_bytes(size, 1);
  return build_elf(std::span(&segment, 1));
}

}  // namespace zel_testing
