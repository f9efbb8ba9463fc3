/*
 * Formats a count with its noun; only exactly 1 takes the singular, so 0 and "check" give "0
 * checks".
 */
#include <zel_support/counted.h>

#include <fmt/format.h>

namespace zel_support {

std::string counted(std::size_t count, std::string_view singular) {
  return count == 1 ? fmt::format("1 {}", singular) : fmt::format("{} {}s", count, singular);
}

std::string counted(std::size_t count, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace zel_support
