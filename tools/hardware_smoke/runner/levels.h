// Diagnostic levels: what an operator runs before every job (1, quick), after a failure
// (2, medium) and when a device is suspect (3, long: a soak of the host call follows). A level
// selects the checks itself and implies --include-ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harness/check.h"
#include "harness/figures.h"
#include "options.h"

namespace hardware_smoke {

// 1, 2 or 3 from "1", "2", "3", "quick", "medium" or "long".
std::optional<int> parse_level(std::string_view text);
// --iterations: a whole number from 1.
std::optional<std::uint64_t> parse_iterations(std::string_view text);
// --duration: seconds, a number above 0 and at most a week.
std::optional<double> parse_seconds(std::string_view text);

// Applies the level to the options (--include-ignored); the usage error when the options do not go
// together: a level with check names, --duration or --iterations without level 3, both.
std::optional<std::string> apply_level(Options& options);

// Whether the level of the options, if any, runs `check`: the check's row says the lowest level
// that does.
bool level_selects(const Options& options, const Check& check);

// How long the soak of a run with these options goes on; nothing below level 3. The runner hands
// it to the checks whose row offers a soak.
std::optional<SoakLength> soak_length(const Options& options);

// What --list adds: each level, the checks of `checks` it runs and roughly how long it takes.
std::string levels_text(std::span<const Check> checks);

}  // namespace hardware_smoke
