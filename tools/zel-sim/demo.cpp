// zel-sim demo DIR: writes a complete set for the packaged host call check into DIR (created if
// needed): a secondary bootloader ELF file, a device configuration image, a 128-tile package
// whose device program the simulated application runs, and for each of its calls ("graph",
// "stream", "scatter", "relay") the input and the output that call must return, as
// <call>.input and <call>.expected. Prints the environment that runs the check on "graph" and
// then, on the same session, on every other call (ZEL_SMOKE_CALLS), as lines a shell can source:
//
//   build/bin/zel-sim demo demo > demo.env && . ./demo.env
//   build/bin/zel-sim run -- build/bin/hardware_smoke --include-ignored
//
// This subcommand checks the arguments; the writer beside the simulated device's module
// (demo_writer/) writes the set.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <zel_version.h>

#include "options.h"
#include "subcommand.h"

namespace zel_sim_tool {

namespace {

// zel-sim demo --help.
std::string demo_help() {
  return "Usage: zel-sim demo DIR\n\n" +
         zel_support::wrapped(
             "Writes a secondary bootloader ELF file, a device configuration image, a 128-tile package "
             "(two loader batches, the second shorter) and, for each of its calls, the input and the "
             "output that call must return as CALL.input and CALL.expected into DIR (created if needed): "
             "the plain call \"graph\", the streaming call \"stream\", the plain call \"scatter\" (slices "
             "next to the command word, at page ends and the storage's last byte, joined or not) and the "
             "streaming call \"relay\" (uneven batches). Prints the environment that runs hardware_smoke "
             "on \"graph\" and then, on the same session, on every other call (ZEL_SMOKE_CALLS, with their "
             "files in ZEL_SMOKE_CALLS_DIR), as lines a shell can source:") +
         "\n  zel-sim demo demo > demo.env && . ./demo.env\n"
         "  zel-sim run -- hardware_smoke --include-ignored\n\n"
         "Options:\n" +
         zel_support::option_list(demo_options(), 16) +
         "\nExit status: 0 written; 1 the set cannot be written; 2 usage error.\n";
}

int demo(std::span<char* const> arguments) {
  if (arguments.size() == 1) {
    if (const OptionRow* option = zel_support::find_option(demo_options(), arguments[0])) {
      if (option->id == OptionId::version) {
        std::printf("zel-sim %.*s\n", static_cast<int>(zel::version.size()), zel::version.data());
      } else {
        std::fputs(demo_help().c_str(), stdout);
      }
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
  // The writer, beside the simulated device's module, replaces this process: its output and exit
  // status are the subcommand's.
  const std::string writer = std::string(executable_directory()) + "/" + ZEL_SIM_DEMO_WRITER_FROM_BINDIR;
  char* const writer_arguments[] = {const_cast<char*>(writer.c_str()), arguments[first], nullptr};
  ::execv(writer.c_str(), writer_arguments);
  std::fprintf(stderr, "zel-sim demo: cannot run the demo writer %s: %s\n", writer.c_str(), std::strerror(errno));
  return 1;
}

const SubcommandRegistration registration{{
    "demo",
    "DIR",
    "write a demo package, bootloader, configuration image, inputs and expected outputs into DIR and "
    "print the environment that runs hardware_smoke on them",
    demo_options(),
    demo,
}};

}  // namespace

}  // namespace zel_sim_tool
