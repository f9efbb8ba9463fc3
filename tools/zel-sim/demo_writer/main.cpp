// zel-sim-demo DIR: the writer behind `zel-sim demo`, which checks the arguments and runs it.
// Writes the demo set into DIR with the demo builder and prints the environment that runs
// hardware_smoke on it, as `export NAME='value'` lines. It lives apart from the launcher because
// the builder needs the package libraries, which `zel-sim run` never uses: every program started
// under the simulator would otherwise pay for loading them.
#include <cstdio>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zel_testing/demo.h>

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

}  // namespace

int main(int argc, char** argv) {
  // DIR is taken as it stands, whatever it starts with: zel-sim demo has parsed the options.
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("zel-sim-demo: usage: zel-sim-demo DIR (run by zel-sim demo; see zel-sim demo --help)\n", stderr);
    return 2;
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> environment;
  try {
    environment = zel_testing::write_demo_set(argv[1]);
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
