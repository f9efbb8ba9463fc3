#include "levels.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace hardware_smoke {

namespace {
constexpr double longest_soak_seconds = 7 * 24 * 3600.0;
}  // namespace

std::optional<int> parse_level(std::string_view text) {
  if (text == "1" || text == "quick") return 1;
  if (text == "2" || text == "medium") return 2;
  if (text == "3" || text == "long") return 3;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_iterations(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
      value <= 0 || value > longest_soak_seconds) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> apply_level(Options& options) {
  if (options.soak_iterations && options.soak_seconds) return "give --duration or --iterations, not both";
  if ((options.soak_iterations || options.soak_seconds) && options.level != 3) {
    return fmt::format("{} needs --level 3 (long)", options.soak_iterations ? "--iterations" : "--duration");
  }
  if (!options.level) return std::nullopt;
  if (!options.names.empty()) {
    return fmt::format("--level selects the checks itself; it cannot be given with check names ({})",
                       options.names.front());
  }
  options.include_ignored = true;
  if (*options.level == 1) options.names = {"device_initializes"};
  return std::nullopt;
}

std::optional<SoakLength> soak_length(const Options& options) {
  if (options.level != 3) return std::nullopt;
  SoakLength length;
  length.iterations = options.soak_iterations;
  if (options.soak_seconds) length.duration = std::chrono::duration<double>(*options.soak_seconds);
  return length;
}

std::string levels_text() {
  return "\nLevels (--level; each runs its checks as --include-ignored does):\n"
         "  1, quick   device_initializes                           about a second\n"
         "  2, medium  device_initializes, packaged_host_call_runs  seconds to half a minute (mostly reading and\n"
         "                                                          loading the package: about 20 s for 1.3 GB)\n"
         "  3, long    as 2, then a soak of the host call           as 2, plus 60 s of soak (--duration SECONDS\n"
         "                                                          or --iterations N)\n";
}

}  // namespace hardware_smoke
