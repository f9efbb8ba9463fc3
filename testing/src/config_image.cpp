/*
 * Serialises the records field by field, then applies the size faults, so a broken image differs
 * from a good one only where an option says.
 */
#include <zel_testing/config_image.h>

#include <algorithm>

namespace zel_testing {

namespace {

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::vector<std::uint8_t> config_image(std::span<const ConfigRecord> records,
                                       const ConfigImageOptions& options) {
  static constexpr std::array<std::uint8_t, 8> magic = {'Z', 'E', 'L', 'C', 'F', 'G', '1', 0};
  const auto m = options.magic.value_or(magic);
  std::vector<std::uint8_t> out(m.begin(), m.end());
  out.reserve(12 + 8 * records.size() + options.trailing_bytes);
  append_u32(out, options.count.value_or(static_cast<std::uint32_t>(records.size())));
  for (const ConfigRecord& r : records) {
    append_u32(out, r.offset);
    append_u32(out, r.value);
  }
  out.resize(out.size() + options.trailing_bytes, 0);
  // Cutting comes after padding, so truncate takes trailing bytes first, and the cap keeps the
  // size from wrapping. Two records make 28 bytes; truncate 5 leaves 23.
  out.resize(out.size() - std::min(options.truncate, out.size()));
  return out;
}

}  // namespace zel_testing
