// zel-sim: runs programs against the simulated ZEL device. Subcommands register themselves
// (subcommand.h); this file only dispatches.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zel_sim/sim.h>
#include <zel_version.h>

#include "subcommand.h"

namespace zel_sim_tool {

namespace {

std::vector<Subcommand>& registry() {
  static std::vector<Subcommand> all;
  return all;
}

void usage(std::FILE* out) {
  std::fprintf(out, "usage: zel-sim SUBCOMMAND [ARGUMENTS]\n\nsubcommands:\n");
  for (const auto& subcommand : registry()) {
    std::fprintf(out, "  %.*s %.*s\n      %.*s\n", static_cast<int>(subcommand.name.size()), subcommand.name.data(),
                 static_cast<int>(subcommand.usage.size()), subcommand.usage.data(),
                 static_cast<int>(subcommand.summary.size()), subcommand.summary.data());
  }
  std::fprintf(out,
               "  -h, --help    this text; SUBCOMMAND --help describes a subcommand\n"
               "  --version     the version of zel-sim\n");
  std::fprintf(out,
               "\ndevice: slow by default, answering each hand-over shortly before the program's deadline\n"
               "and busy wherever the program must wait for it (free in virtual time);\n"
               "ZEL_SIM_PACE=prompt answers at once, ZEL_SIM_TIME=real keeps every sleep real (and the\n"
               "device prompt)\n");
  const std::string_view faults = zel_sim::fault_plan_syntax();
  std::fprintf(out, "\nfaults (--fault SPEC, ZEL_SIM_FAULTS):\n%.*s", static_cast<int>(faults.size()), faults.data());
  std::fprintf(out,
               "\nExit status: run exits with COMMAND's status, or with its own codes for a usage error\n"
               "or a report that shows a fault (see zel-sim run --help); demo exits 0 when the set is\n"
               "written, 1 when it cannot be, 2 on a usage error; zel-sim itself exits 2 on an unknown\n"
               "subcommand.\n");
}

}  // namespace

SubcommandRegistration::SubcommandRegistration(Subcommand subcommand) { registry().push_back(subcommand); }

std::span<const Subcommand> subcommands() { return registry(); }

std::string_view executable_directory() {
  static const std::string directory = [] {
    std::string path(PATH_MAX, '\0');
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
  if (argc < 2 || first == "--help" || first == "-h" || first == "help") {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (first == "--version") {
    std::printf("zel-sim %.*s\n", static_cast<int>(zel::version.size()), zel::version.data());
    return 0;
  }
  for (const auto& subcommand : subcommands()) {
    if (subcommand.name == argv[1]) {
      return subcommand.run(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
    }
  }
  std::fprintf(stderr, "zel-sim: unknown subcommand '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
