// zel-sim demo DIR: writes a complete set for the packaged host call check into DIR (created if
// needed): a secondary bootloader ELF file, a device configuration image, a 128-tile package
// whose device program the simulated application runs, and for each of its calls ("graph",
// "stream", "scatter", "relay") the input and the output that call must return, as
// <call>.input and <call>.expected. Prints the environment that runs the check on "graph" and
// then, on the same session, on every other call (ZEL_SMOKE_CALLS), as lines a shell can source:
//
//   build/bin/zel-sim demo demo > demo.env && . ./demo.env
//   build/bin/zel-sim run -- build/bin/hardware_smoke --include-ignored
#include <cstdio>
#include <exception>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zel_testing/demo.h>
#include <zel_version.h>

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

constexpr const char* demo_help =
    "usage: zel-sim demo DIR\n\n"
    "Writes a secondary bootloader ELF file, a device configuration image, a 128-tile package (two\n"
    "loader batches, the second shorter) and, for each of its calls, the input and the output that\n"
    "call must return as CALL.input and CALL.expected into DIR (created if needed): the plain call\n"
    "\"graph\", the streaming call \"stream\", the plain call \"scatter\" (slices next to the\n"
    "command word, at page ends and the storage's last byte, joined or not) and the streaming\n"
    "call \"relay\" (uneven batches). Prints the environment that runs hardware_smoke on \"graph\"\n"
    "and then, on the same session, on every other call (ZEL_SMOKE_CALLS, with their files in\n"
    "ZEL_SMOKE_CALLS_DIR), as lines a shell can source:\n\n"
    "  zel-sim demo demo > demo.env && . ./demo.env\n"
    "  zel-sim run -- hardware_smoke --include-ignored\n\n"
    "Exit status: 0 written; 1 the set cannot be written; 2 usage error.\n";

int demo(std::span<char* const> arguments) {
  if (arguments.size() == 1) {
    const std::string_view argument = arguments[0];
    if (argument == "--help" || argument == "-h") {
      std::fputs(demo_help, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("zel-sim %.*s\n", static_cast<int>(zel::version.size()), zel::version.data());
      return 0;
    }
  }
  // A directory is named after "--" when it starts with a dash; any other option is a mistake.
  std::size_t first = 0;
  if (!arguments.empty() && std::string_view(arguments[0]) == "--") first = 1;
  if (arguments.size() != first + 1 || arguments[first][0] == '\0' ||
      (first == 0 && arguments[0][0] == '-')) {
    std::fprintf(stderr, "zel-sim demo: %s\nusage: zel-sim demo DIR (see zel-sim demo --help)\n",
                 arguments.size() == first + 1 && arguments[first][0] == '-' ? "unknown option" : "needs one DIR");
    return 2;
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> environment;
  try {
    environment = zel_testing::write_demo_set(arguments[first]);
  } catch (const std::exception& error) {
    environment = std::unexpected(std::string(error.what()));
  }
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
    "DIR | --help",
    "write a demo package, bootloader, configuration image, input and expected output into DIR "
    "and print the environment that runs hardware_smoke on them",
    demo,
}};

}  // namespace

}  // namespace zel_sim_tool
