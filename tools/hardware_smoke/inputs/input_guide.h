// What each input of the checks is and how to get one, for the line under a failure of that
// input: a newcomer learns from the failure itself what to set, and that `zel-sim demo` writes a
// set of inputs to try the checks on the simulated device.
#pragma once

#include <string_view>

namespace hardware_smoke {

// What the input that `variable` names is and where one comes from, or "" for a variable that
// has no guide.
std::string_view input_guide(std::string_view variable);

// Whether `zel-sim demo` writes an input of this kind.
bool demo_has_input(std::string_view variable);

// The commands that write the demo set, put its variables into the shell and run the checks on
// the simulated device with them.
inline constexpr std::string_view demo_recipe =
    "for a first try on the simulated device: zel-sim demo /tmp/zel-demo > /tmp/zel-demo.env && set -a && "
    ". /tmp/zel-demo.env && set +a && zel-sim run -- hardware_smoke --include-ignored";

}  // namespace hardware_smoke
