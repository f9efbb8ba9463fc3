#include "levels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace hardware_smoke {

namespace {

constexpr double longest_soak_seconds = 7 * 24 * 3600.0;
// As many calls as a week of a soak could make at a million calls a second: a bound against a typo
// (a count that would run for ever), far above any soak a fleet runs.
constexpr std::uint64_t most_soak_iterations = 1'000'000'000'000ULL;

// The level whose checks end with a soak of what they offer to repeat.
constexpr int soak_level = 3;

// A level as --level takes it and --list describes it. `takes`: how long its checks take on a
// prompt device, and at most on one at the slowest pace a device is allowed (every mark wait just
// under 10 s, every autoloader wait just under 2 s; a full 2048-tile package: 35 mark waits to
// load it, 2 to start the session, 2 per phase of the call, 2 autoloader waits and the package
// read), per device: devices run side by side. The soak lasts real time, so level 3 adds its
// duration and the call in flight when it ends, whatever the device's pace. Its lines after the
// first are aligned under the first by levels_text().
struct Level {
  int number;
  std::string_view name;
  std::string_view takes;
};

constexpr Level levels[] = {
    {1, "quick", "about a second; at most seconds (no device\nwaits)"},
    {2, "medium", "seconds to half a minute (mostly reading and\nloading the package: about 20 s for 1.3 GB);\n"
                  "at most 504 s per device at the slowest pace\n(full-size package, a 3-phase call)"},
    {3, "long", "as 2, plus 60 s of soak in real time\n(--duration SECONDS or --iterations N); at most\n"
                "624 s per device"},
};

// What a level runs, as --list says it: its checks, or "as N" when it adds none to the level below,
// then the soaks at the soak level.
std::string level_runs(const Level& level, std::span<const Check> checks) {
  std::vector<std::string_view> names;
  std::size_t names_below = 0;
  std::vector<std::string> soaks;
  for (const Check& check : checks) {
    if (check.level <= level.number) names.push_back(check.name);
    if (check.level < level.number) ++names_below;
    if (level.number == soak_level && check.level <= level.number && !check.soak.empty()) {
      soaks.push_back(fmt::format("a soak of {}", check.soak));
    }
  }
  std::string runs = level.number > 1 && names.size() == names_below ? fmt::format("as {}", level.number - 1)
                                                                    : fmt::format("{}", fmt::join(names, ", "));
  if (!soaks.empty()) runs += fmt::format(", then {}", fmt::join(soaks, ", "));
  return runs;
}

}  // namespace

std::optional<int> parse_level(std::string_view text) {
  for (const Level& level : levels) {
    if (text == std::to_string(level.number) || text == level.name) return level.number;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_iterations(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0 ||
      value > most_soak_iterations) {
    return std::nullopt;
  }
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
  return std::nullopt;
}

bool level_selects(const Options& options, const Check& check) {
  return !options.level || check.level <= *options.level;
}

std::optional<SoakLength> soak_length(const Options& options) {
  if (options.level != soak_level) return std::nullopt;
  SoakLength length;
  length.iterations = options.soak_iterations;
  if (options.soak_seconds) length.duration = std::chrono::duration<double>(*options.soak_seconds);
  return length;
}

std::string levels_text(std::span<const Check> checks) {
  // The column of what each level runs is as wide as the widest, and at least 45 characters.
  std::size_t runs_width = 43;
  for (const Level& level : levels) runs_width = std::max(runs_width, level_runs(level, checks).size());
  runs_width += 2;
  constexpr std::size_t name_width = 8;  // "medium" and two spaces
  const std::string takes_indent(std::string_view("  1, ").size() + name_width + runs_width, ' ');
  std::string text = "\nLevels (--level; each runs its checks as --include-ignored does):\n";
  for (const Level& level : levels) {
    std::string takes(level.takes);
    for (std::size_t at = takes.find('\n'); at != std::string::npos; at = takes.find('\n', at + 1)) {
      takes.insert(at + 1, takes_indent);
    }
    text += fmt::format("  {}, {:<{}}{:<{}}{}\n", level.number, level.name, name_width, level_runs(level, checks),
                        runs_width, takes);
  }
  return text;
}

}  // namespace hardware_smoke
