// The options of zel-sim and of its subcommands as their parsers find them and --help lists them,
// with the exit statuses and the environment variables: the manual page is made from `zel-sim
// --help`, which holds all of it.
#pragma once

#include <span>

#include <zel_support/help_text.h>

namespace zel_sim_tool {

enum class OptionId { help, version, lenient, node, nodes, bootloader, config, fault };
using OptionRow = zel_support::OptionTableRow<OptionId>;

std::span<const OptionRow> launcher_options();  // zel-sim --help, --version
std::span<const OptionRow> run_options();
std::span<const OptionRow> demo_options();

std::span<const zel_support::HelpEntry> exit_statuses();
// Every variable that zel-sim or the simulated device it preloads reads or sets.
std::span<const zel_support::HelpEntry> environment_variables();

}  // namespace zel_sim_tool
