// zel-sim run: runs an unmodified program with the simulated device preloaded under it, then
// prints the simulator's report (its protocol log, and what the program left open at exit) to
// stderr, and exits with the program's exit code.
//
// The program gets:
//   LD_PRELOAD      libzel_sim.so (from ZEL_SIM_LIBRARY, else ../lib/libzel_sim.so next to this
//                   executable) appended to any LD_PRELOAD already set, so that a sanitizer
//                   runtime named there stays first;
//   ASAN_OPTIONS    with verify_asan_link_order=0 added, so that a sanitizer-built program also
//                   runs when its runtime is not first in the preload list;
//   ZEL_SIM_NODE    the node path the simulated device claims (default /dev/zel0);
//   ZEL_SIM_FAULTS  the --fault plans joined with ';';
//   ZEL_SIM_REPORT  a temporary file the simulator appends its report to at process exit.
// The program's own ZEL_DEVICE (if any) is left alone: a path other than the node fails as it
// would on a real host.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <zel_sim/sim.h>

#include "subcommand.h"

namespace zel_sim_tool {

namespace {

struct Options {
  std::string node = zel_sim::default_node;
  std::vector<std::string> faults;
  std::vector<char*> command;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "zel-sim run: %s\n", message.c_str());
  return 2;
}

std::string library_path() {
  if (const char* given = std::getenv("ZEL_SIM_LIBRARY"); given != nullptr && given[0] != '\0') return given;
  return std::string(executable_directory()) + "/" + ZEL_SIM_LIBRARY_FROM_BINDIR;
}

void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void prepare_environment(const Options& options, const std::string& library, const std::string& report) {
  const char* preload = std::getenv("LD_PRELOAD");
  set("LD_PRELOAD", preload != nullptr && preload[0] != '\0' ? std::string(preload) + ":" + library : library);
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr ? asan : "";
  if (asan_options.find("verify_asan_link_order") == std::string::npos) {
    asan_options += asan_options.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
  }
  set("ASAN_OPTIONS", asan_options);
  set("ZEL_SIM_NODE", options.node);
  std::string faults;
  for (const auto& fault : options.faults) faults += (faults.empty() ? "" : ";") + fault;
  set("ZEL_SIM_FAULTS", faults);
  set("ZEL_SIM_REPORT", report);
}

void print_report(const std::string& report) {
  std::ifstream in(report);
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    std::fprintf(stderr, "zel-sim: %s\n", line.c_str());
    any = true;
  }
  if (!any) std::fprintf(stderr, "zel-sim: the simulated device was not used\n");
}

int run(std::span<char* const> arguments) {
  Options options;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if ((argument == "--node" || argument == "--fault") && i + 1 < arguments.size()) {
      const std::string value = arguments[++i];
      if (argument == "--node") {
        if (value.empty()) return fail("--node needs a path");
        options.node = value;
      } else {
        if (auto plan = zel_sim::parse_fault_plan(value); !plan) return fail(plan.error());
        options.faults.push_back(value);
      }
      continue;
    }
    if (argument.starts_with("--")) return fail("unknown option " + std::string(argument));
    break;
  }
  options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  if (options.command.empty()) return fail("no command given");
  options.command.push_back(nullptr);

  const std::string library = library_path();
  struct stat info {};
  if (::stat(library.c_str(), &info) != 0) return fail("cannot find the simulator library " + library);

  const char* tmp = std::getenv("TMPDIR");
  std::string report = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zel-sim-report-XXXXXX";
  const int report_fd = ::mkstemp(report.data());
  if (report_fd < 0) return fail("cannot create a report file: " + std::string(std::strerror(errno)));
  ::close(report_fd);

  const pid_t child = ::fork();
  if (child < 0) {
    ::unlink(report.c_str());
    return fail("cannot start the command: " + std::string(std::strerror(errno)));
  }
  if (child == 0) {
    prepare_environment(options, library, report);
    ::execvp(options.command[0], options.command.data());
    std::fprintf(stderr, "zel-sim run: cannot run %s: %s\n", options.command[0], std::strerror(errno));
    ::_exit(127);
  }
  // An interrupt at the terminal reaches the program; the launcher stays to print the report.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  print_report(report);
  ::unlink(report.c_str());
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "zel-sim: %s killed by signal %d\n", options.command[0], WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

const SubcommandRegistration registration{{
    "run",
    "[--node PATH] [--fault SPEC]... [--] COMMAND [ARGUMENT]...",
    "run COMMAND against the simulated device, then print the simulator's report; exits with "
    "COMMAND's exit code",
    run,
}};

}  // namespace

}  // namespace zel_sim_tool
