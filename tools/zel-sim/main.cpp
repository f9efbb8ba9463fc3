// zel-sim: runs programs against the simulated ZEL device. Subcommands register themselves
// (subcommand.h); this file only dispatches.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <zel_sim/sim.h>
#include <zel_version.h>

#include "subcommand.h"

namespace zel_sim_tool {

namespace {

// A function-local static is built at first use, so registration objects in other source files can
// add to it during static initialization, whatever order those files are initialized in. Entries
// keep the order in which they registered, and the help text follows it.
std::vector<Subcommand>& registry() {
  static std::vector<Subcommand> all;
  return all;
}

// zel-sim --help: every subcommand with its options, the faults, the exit statuses and every
// environment variable, from the same tables the parsers use. The manual page is made from it.
std::string usage_text() {
  using zel_support::help_list;
  using zel_support::wrapped;
  std::string text;
  std::vector<zel_support::HelpEntry> summaries;
  for (const auto& subcommand : registry()) {
    // Both prefixes are seven characters wide, so the command names line up. Empty text marks the
    // first subcommand.
    text += std::string(text.empty() ? "Usage: " : "  or:  ") + "zel-sim " + std::string(subcommand.name) + " " +
            std::string(subcommand.usage) + "\n";
    summaries.push_back({subcommand.name, subcommand.summary});
  }
  text += "  or:  zel-sim --help | help | --version\n\n" +
          wrapped("Runs programs against a simulated ZEL device, which answers the system calls the kernel "
                  "driver would, from underneath an unmodified program, and checks what the program does to "
                  "it; writes demo material to run on it. The program's monotonic clock is the simulated "
                  "device's, which jumps ahead while the device stalls; the report's time line puts it beside "
                  "real time.") +
          "\nSubcommands:\n" + help_list(summaries, 9) + wrapped("SUBCOMMAND --help describes a subcommand.") +
          "\nOptions:\n" + zel_support::option_list(launcher_options(), 22);
  for (const auto& subcommand : registry()) {
    text += "\nOptions of zel-sim " + std::string(subcommand.name) + ":\n" + zel_support::option_list(subcommand.options, 22);
  }
  // The fault syntax indented under its heading, as the lists are.
  std::string faults;
  // Empty pieces are dropped, including the one a trailing newline would leave, so that no line
  // holds only the indent.
  for (const auto line : std::views::split(zel_sim::fault_plan_syntax(), '\n')) {
    if (!line.empty()) faults += "  " + std::string(std::string_view(line)) + "\n";
  }
  text += "\nFaults (--fault SPEC, ZEL_SIM_FAULTS):\n" + faults +
          "\nExit status:\n" + help_list(exit_statuses(), 9) + "\nEnvironment:\n" +
          help_list(environment_variables(), 22);
  return text;
}

}  // namespace

SubcommandRegistration::SubcommandRegistration(Subcommand subcommand) { registry().push_back(subcommand); }

// The span views the registry's own storage, which a later registration may move, so it is taken
// only once static initialization is over, as main does.
std::span<const Subcommand> subcommands() { return registry(); }

std::string_view executable_directory() {
  // Kept in a static because the returned view must outlive the call.
  static const std::string directory = [] {
    std::string path(PATH_MAX, '\0');
    // readlink adds no terminator and returns the length, so the buffer is cut to it first:
    // /opt/zel/bin/zel-sim, 20 characters, has its last slash at index 12 and gives /opt/zel/bin.
    // A failed read gives an empty string.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) return std::string();
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/'));
  }();
  return directory;
}

}  // namespace zel_sim_tool

int main(int argc, char** argv) {
  using namespace zel_sim_tool;
  const std::string_view first = argc < 2 ? std::string_view() : std::string_view(argv[1]);
  if (argc < 2) {
    std::fputs(usage_text().c_str(), stderr);
    return 2;
  }
  // The word help is accepted without being a table row, so option can be null inside this branch
  // and is tested again before its id is read.
  if (const OptionRow* option = zel_support::find_option(launcher_options(), first); option != nullptr || first == "help") {
    if (option != nullptr && option->id == OptionId::version) {
      std::printf("zel-sim %.*s\n", static_cast<int>(zel::version.size()), zel::version.data());
    } else {
      std::fputs(usage_text().c_str(), stdout);
    }
    return 0;
  }
  for (const auto& subcommand : subcommands()) {
    if (subcommand.name == argv[1]) {
      // The subcommand sees only what follows its name: zel-sim run -- ls has argc 4 and passes on
      // two arguments, -- and ls. Its return value becomes the exit status.
      return subcommand.run(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
    }
  }
  std::fprintf(stderr, "zel-sim: unknown subcommand '%s'\n", argv[1]);
  std::fputs(usage_text().c_str(), stderr);
  return 2;
}
