// The options of zel-package as its parser finds them and --help lists them, with its exit
// statuses and environment: the manual page is made from `zel-package --help`, which holds all.
#pragma once

#include <span>

#include <zel_support/help_text.h>

namespace zel_package_tool {

enum class OptionId { json, output, allow_invalid, help, version };
using OptionRow = zel_support::OptionTableRow<OptionId>;

std::span<const OptionRow> option_table();
std::span<const zel_support::HelpEntry> exit_statuses();
std::span<const zel_support::HelpEntry> environment_variables();

}  // namespace zel_package_tool
