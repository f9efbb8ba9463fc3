// hardware_smoke --help: the options of the parser's own table, the exit statuses and every
// environment variable the checks and the runner read. The manual page is made from this text.
#pragma once

#include <span>
#include <string>

#include <zel_support/help_text.h>

namespace hardware_smoke {

// The environment variables hardware_smoke reads, with what each means.
std::span<const zel_support::HelpEntry> environment_variables();

// Its exit statuses, with what each means.
std::span<const zel_support::HelpEntry> exit_statuses();

// The --help text.
std::string usage_text();

}  // namespace hardware_smoke
