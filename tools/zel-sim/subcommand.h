// The subcommands of zel-sim. Each lives in its own source file and registers itself with a
// static SubcommandRegistration, so that adding one never touches the others or main.cpp.
#pragma once

#include <span>
#include <string_view>

#include "options.h"

namespace zel_sim_tool {

struct Subcommand {
  std::string_view name;
  std::string_view usage;    // the arguments after the name, for the help text
  std::string_view summary;  // what it does, for the help text
  std::span<const OptionRow> options;  // what its parser recognises (options.h)
  // Runs with the arguments after the subcommand's name; returns the process exit code.
  int (*run)(std::span<char* const> arguments);
};

struct SubcommandRegistration {
  explicit SubcommandRegistration(Subcommand subcommand);
};

std::span<const Subcommand> subcommands();

// The directory holding the zel-sim executable (empty if it cannot be found).
std::string_view executable_directory();

}  // namespace zel_sim_tool
