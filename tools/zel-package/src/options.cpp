/*
 * Keeps the command-line options, exit statuses and environment variables as constant tables and
 * hands them out as spans. The tables have static storage, so the spans stay valid for the whole
 * run and need no copying.
 */
#include "options.h"

namespace zel_package_tool {

namespace {

using zel_support::HelpEntry;
using zel_support::OptionValue;

// An empty third field means the option has one spelling; only --help has a second. The fifth
// field is the spelling shown to the reader, so -o is marked as taking a value there as well as in
// OptionValue, and the two must agree.
constexpr OptionRow options[] = {
    {OptionId::json, "--json", {}, OptionValue::none, "--json",
     "inspect, verify: the outcome as one JSON document on standard output"},
    {OptionId::output, "-o", {}, OptionValue::value, "-o PKG", "build: the package file to write"},
    {OptionId::allow_invalid, "--allow-invalid", {}, OptionValue::none, "--allow-invalid",
     "build: write the package even when it would not be valid"},
    {OptionId::help, "--help", "-h", OptionValue::none, "-h, --help",
     "this text (also zel-package help); COMMAND --help describes a command"},
    {OptionId::version, "--version", {}, OptionValue::none, "--version", "the version of zel-package"},
};

constexpr HelpEntry statuses[] = {
    {"0", "the package is ok (build: it was written)"},
    {"1", "it is not (build: it would not be valid and was not written)"},
    {"2", "a usage error, or a file that cannot be read or written"},
};

constexpr HelpEntry variables[] = {
    {"ZEL_LOG", "diagnostic events on stderr: LEVEL or json:LEVEL (trace, debug, info, warn, error)"},
};

}  // namespace

std::span<const OptionRow> option_table() { return options; }
std::span<const HelpEntry> exit_statuses() { return statuses; }
std::span<const HelpEntry> environment_variables() { return variables; }

}  // namespace zel_package_tool
