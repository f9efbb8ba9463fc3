// The fixtures the end-to-end tests of hardware_smoke share: the built tools, a child process a
// test can signal, and a directory of inputs per test with the simulator's demo set.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zel_testing/config_image.h>
#include <zel_testing/process.h>

extern char** environ;

namespace hardware_smoke_test {

namespace fs = std::filesystem;
using zel_testing::ConfigRecord;
using zel_testing::ProcessResult;

// Paths of the built tools, given by the build.
const std::string kSmoke = HARDWARE_SMOKE_PATH;
const std::string kSim = ZEL_SIM_PATH;
const std::string kSimLibrary = ZEL_SIM_LIBRARY_PATH;

// Every variable the checks read, so that the caller's environment cannot leak into a case.
const std::vector<std::string> kCheckVariables = {
    "ZEL_DEVICE",    "ZEL_CONFIG",      "ZEL_SMOKE_PACKAGE",  "ZEL_BOOTLOADER", "ZEL_SMOKE_CALL",
    "ZEL_SMOKE_INPUT", "ZEL_SMOKE_EXPECTED", "ZEL_LOG", "ZEL_SIM_FAULTS", "ZEL_SMOKE_FULL_OUTPUT",
    "GTEST_OUTPUT", "GTEST_FILTER", "ZEL_SIM_BOOTLOADER", "ZEL_SIM_CONFIG", "ZEL_SMOKE_CALLS", "ZEL_SMOKE_CALLS_DIR"};

// A program started with separate standard output and error, that a test can signal while it runs.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (env.contains(name) || std::find(kCheckVariables.begin(), kCheckVariables.end(), name) !=
                                    kCheckVariables.end()) {
        continue;
      }
      environment.push_back(text);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    for (auto& text : environment) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<char*> arg_pointers;
    for (auto& text : argv) arg_pointers.push_back(text.data());
    arg_pointers.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int spawned = ::posix_spawn(&pid_, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                                      env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (pid_ > 0) finish();
    ::close(out_);
    ::close(err_);
  }

  // Reads standard error until it holds `text` (or the program closes it); true when it does.
  bool wait_for_stderr(const std::string& text) {
    while (stderr_.find(text) == std::string::npos) {
      if (!read_some(err_, stderr_)) return false;
    }
    return true;
  }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // Waits for the end; returns the exit status (128 + signal when a signal ended it).
  int finish() {
    while (read_some(out_, stdout_)) {
    }
    while (read_some(err_, stderr_)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  static bool read_some(int fd, std::string& into) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || errno != EINTR) return false;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
};

// A source path of the build machine anywhere in a tool's output or report.
bool shows_build_paths(const std::string& text) {
  return text.find(".cpp") != std::string::npos || text.find(PROJECT_SOURCE_MARK) != std::string::npos;
}

constexpr const char* kNothingLeft =
    "left open: 0 device descriptors, 0 configuration BAR mappings, 0 attached host buffers";

class SmokeUnderSim : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs from other build trees on the same machine out of each other's way.
    dir_ = fs::temp_directory_path() /
           fmt::format("zel-smoke-{}-{}", testing::UnitTest::GetInstance()->current_test_info()->name(), ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string write_text(const std::string& name, const std::string& text) {
    return write_file(name, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::string configuration(std::vector<ConfigRecord> records) {
    return write_file("device.zelcfg", zel_testing::config_image(records));
  }

  // zel-sim run [faults] -- hardware_smoke ARGS, with exactly the environment `env`.
  ProcessResult smoke(std::vector<std::string> args, std::map<std::string, std::string> env,
                      std::vector<std::string> faults = {}) {
    std::vector<std::string> argv = {kSim, "run"};
    for (const auto& fault : faults) {
      argv.push_back("--fault");
      argv.push_back(fault);
    }
    argv.push_back("--");
    argv.push_back(kSmoke);
    argv.insert(argv.end(), args.begin(), args.end());
    return zel_testing::run_process(argv, env, kCheckVariables);
  }

  // hardware_smoke ARGS with the simulated device preloaded directly (as `zel-sim run` does), so
  // that the test holds the program's own process; the simulator's report goes to `report_`.
  std::unique_ptr<Child> start_smoke(std::vector<std::string> args, std::map<std::string, std::string> env,
                                     const std::string& faults = "") {
    report_ = (dir_ / "sim-report.txt").string();
    env["LD_PRELOAD"] = kSimLibrary;
    env["ZEL_SIM_NODE"] = "/dev/zel0";
    env["ZEL_SIM_REPORT"] = report_;
    env["ZEL_SIM_FAULTS"] = faults;
    args.insert(args.begin(), kSmoke);
    return std::make_unique<Child>(args, env);
  }
  std::string sim_report() {
    std::ifstream in(report_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The check ended with `exit_code`, showing `shows`, under the banner of a failed check (exit 1)
  // or of one that could not determine anything (exit 2); with the device used and fully released,
  // or never opened; and no build-machine path anywhere.
  static void expect_failure(const ProcessResult& run, const std::string& check, const std::string& shows,
                             bool device_used, int exit_code, const char* name) {
    EXPECT_EQ(run.exit_code, exit_code) << name << "\n" << run.output;
    EXPECT_NE(run.output.find(check + ": " + shows), std::string::npos) << name << "\n" << run.output;
    const std::string closing = exit_code == 1 ? "[  FAILED  ] hardware_smoke." + check + " (failed, "
                                               : "[  UNKNOWN ] hardware_smoke." + check + " (undetermined, ";
    EXPECT_NE(run.output.find(closing), std::string::npos) << name << "\n" << run.output;
    const char* released = device_used ? kNothingLeft : "the simulated device was not used";
    EXPECT_NE(run.output.find(released), std::string::npos) << name << "\n" << run.output;
    EXPECT_FALSE(shows_build_paths(run.output)) << name << "\n" << run.output;
  }

  fs::path dir_;
  std::string report_;
};
// `zel-sim demo`, run once per test program: the set it wrote and what it printed. Most of what
// writing the set costs is starting the process, so the tests share one run and each copies the
// files into a directory of its own (a test may change or remove them).
class DemoSet {
 public:
  static const DemoSet& get() {
    static const DemoSet set;
    return set;
  }
  const fs::path& dir() const { return dir_; }
  const ProcessResult& run() const { return run_; }

  DemoSet(const DemoSet&) = delete;
  DemoSet& operator=(const DemoSet&) = delete;

 private:
  DemoSet() : dir_(fs::temp_directory_path() / fmt::format("zel-smoke-demo-{}", ::getpid())), owner_(::getpid()) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    run_ = zel_testing::run_process({kSim, "demo", dir_.string()});
  }
  // Only the process that wrote the set removes it, never a forked child that exits normally.
  ~DemoSet() {
    std::error_code ignored;
    if (::getpid() == owner_) fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  pid_t owner_;
  ProcessResult run_;
};

// The demo set `zel-sim demo` writes, in the test's directory, and the environment that runs it.
class PackagedCallUnderSim : public SmokeUnderSim {
 protected:
  void SetUp() override {
    SmokeUnderSim::SetUp();
    const DemoSet& demo = DemoSet::get();
    ASSERT_EQ(demo.run().exit_code, 0) << demo.run().output;
    fs::copy(demo.dir(), dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string shared = demo.dir().string();
    std::istringstream lines(demo.run().output);
    for (std::string line; std::getline(lines, line);) {
      // export NAME='value', where a path names the test's own copy
      const auto eq = line.find('=');
      ASSERT_TRUE(line.starts_with("export ") && eq != std::string::npos) << line;
      std::string value = line.substr(eq + 2, line.size() - eq - 3);
      if (value.starts_with(shared)) value = dir_.string() + value.substr(shared.size());
      env_[line.substr(7, eq - 7)] = std::move(value);
    }
    ASSERT_TRUE(env_.contains("ZEL_SMOKE_PACKAGE")) << demo.run().output;
  }

  ProcessResult run_call(std::map<std::string, std::string> changes, std::vector<std::string> removed = {},
                         std::vector<std::string> faults = {}) {
    auto env = env_;
    for (const auto& name : removed) env.erase(name);
    for (const auto& [name, value] : changes) env[name] = value;
    return smoke({"--include-ignored", "packaged_host_call_runs"}, env, faults);
  }

  std::vector<std::uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::map<std::string, std::string> env_;
};

}  // namespace hardware_smoke_test
