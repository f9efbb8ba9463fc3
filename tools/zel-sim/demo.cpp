// zel-sim demo DIR: writes a complete set for the packaged host call check into DIR (created if
// needed): a secondary bootloader ELF file, a device configuration image, a 64-tile package
// whose device program the simulated application runs, the input of its call "graph" and the
// output that call must return. Prints the environment that runs the check on them as lines a
// shell can source:
//
//   build/bin/zel-sim demo demo > demo.env && . ./demo.env
//   build/bin/zel-sim run -- build/bin/hardware_smoke --include-ignored
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <zel_testing/demo.h>

#include "subcommand.h"

namespace zel_sim_tool {

namespace {

// `value` in single quotes, each quote inside closed, escaped and reopened.
std::string shell_quoted(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

int demo(std::span<char* const> arguments) {
  if (arguments.size() != 1 || arguments[0][0] == '\0') {
    std::fprintf(stderr, "usage: zel-sim demo DIR\n");
    return 2;
  }
  auto environment = zel_testing::write_demo_set(arguments[0]);
  if (!environment) {
    std::fprintf(stderr, "zel-sim demo: %s\n", environment.error().c_str());
    return 1;
  }
  for (const auto& [name, value] : *environment) {
    std::printf("export %s=%s\n", name.c_str(), shell_quoted(value).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

const SubcommandRegistration registration{{
    "demo",
    "DIR",
    "write a demo package, bootloader, configuration image, input and expected output into DIR "
    "and print the environment that runs hardware_smoke on them",
    demo,
}};

}  // namespace

}  // namespace zel_sim_tool
