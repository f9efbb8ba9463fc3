// Runs a program to completion with a chosen environment and collects what it printed, for tests
// that drive the real tools (hardware_smoke, zel-sim, zel-package) end to end.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel_testing {

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number when a signal ended it
  std::string output;  // stdout and stderr, interleaved as written
};

// Runs `argv` with the current environment, minus `unset`, plus `set` (which wins). Standard input
// is /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& set = {},
                          const std::vector<std::string>& unset = {});

// The same with standard input, output and error on a terminal of its own (a pseudo-terminal), for
// what a program shows only to a terminal; `output` is what the terminal received.
ProcessResult run_on_terminal(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& set = {},
                              const std::vector<std::string>& unset = {});

}  // namespace zel_testing
