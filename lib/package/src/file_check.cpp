#include <zel_package/file_check.h>

namespace zel_package {

std::string_view not_a_package(std::span<const std::uint8_t> head) {
  if (head.empty()) return "empty file";
  // A package is a Cap'n Proto message: its first word holds the segment count minus one, then
  // the first segment's length.
  if (head.size() < package_head_size) return "not a ZEL package";
  const std::uint32_t count_minus_one = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 |
                                        std::uint32_t{head[2]} << 16 | std::uint32_t{head[3]} << 24;
  if (std::uint64_t{count_minus_one} + 1 > max_message_segments) return "not a ZEL package";
  return {};
}

}  // namespace zel_package
