// hardware_smoke's packaged host call check on the full-size package (2,048 tiles, 1.31 GB) on
// four simulated devices in one run, beside the same check on one device, measured in the same
// run: the package bytes read from the disk (the package is read once for every lane, so four
// devices read it once too), the process's peak memory (the package once, plus what each device
// owns: its transport buffer and session storage; the simulated devices' tile memory sits in the
// same process and is kept small by putting the device program's tile first) and the wall time.
// A benchmark program, run by hand:
//   zel_device_lanes_bench
// The package is dropped from the page cache before each run, so that the bytes read from the
// disk are the ones the run asked for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zel_testing/applications.h>
#include <zel_testing/config_image.h>
#include <zel_testing/demo.h>
#include <zel_testing/elf_builder.h>

#include "full_size_package.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "device lanes bench: %s\n", what.c_str());
  std::exit(1);
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// On the disk and out of the page cache: the next run reads it from the disk.
void drop_from_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A field of /proc/PID/io ("read_bytes", "rchar").
long long io_field(pid_t pid, const std::string& name) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == name + ":") return value;
  }
  return -1;
}

struct RunCost {
  int exit_code = -1;
  double seconds = 0;
  double peak_mib = 0;
  double disk_read_mib = 0;  // read from storage (the page cache was dropped before)
  double read_calls_mib = 0; // asked for through read(2) and friends
};

RunCost run_smoke(const std::vector<std::string>& devices, const std::map<std::string, std::string>& inputs,
                  const fs::path& dir, const fs::path& package) {
  drop_from_cache(package);
  std::string nodes;
  std::vector<std::string> args = {HARDWARE_SMOKE_PATH, "--include-ignored", "--no-progress",
                                   "packaged_host_call_runs"};
  for (const std::string& device : devices) {
    nodes += (nodes.empty() ? "" : ":") + device;
    args.insert(args.end(), {"--device", device});
  }
  std::vector<std::string> env = {"LD_PRELOAD=" ZEL_SIM_LIBRARY_PATH, "ZEL_SIM_NODE=" + nodes,
                                  "ZEL_SIM_REPORT=" + (dir / "sim-report.txt").string(), "ZEL_SIM_LOCK_DIR=" + dir.string(),
                                  "PATH=/usr/bin:/bin",
                                  "ZEL_SIM_PACE=prompt"};  // speed is measured: the device answers at once
  for (const auto& [name, value] : inputs) env.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) die("cannot start hardware_smoke");
  posix_spawn_file_actions_destroy(&actions);
  // Ended but not yet reaped: its I/O counts can still be read.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) die("waitid");
  RunCost cost;
  cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cost.disk_read_mib = static_cast<double>(io_field(pid, "read_bytes")) / (1 << 20);
  cost.read_calls_mib = static_cast<double>(io_field(pid, "rchar")) / (1 << 20);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  cost.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  return cost;
}

}  // namespace

int main() {
  TempDir dir("zel_lanes");
  const fs::path package = dir.path / "full_size.zelpkg";
  const zel_testing::ExchangePlan plan = zel_testing::demo_plan();
  zel_testing::ExchangeImageOptions options;
  options.tiles = 2048;
  if (auto written = full_size_package::write(package, zel_testing::exchange_application(plan, options), true);
      !written) {
    die("cannot write the package: " + written.error());
  }
  const double package_mib = static_cast<double>(fs::file_size(package)) / (1 << 20);
  const std::string call = plan.calls.at(0).name;
  const auto input =
      zel_testing::deterministic_bytes(static_cast<std::size_t>(zel_device_program::extent(plan.calls[0].call.inputs)), 7);
  write_bytes(dir.path / "bootloader.elf", zel_testing::bootloader_elf(4096));
  const std::vector<zel_testing::ConfigRecord> records = {{0x1000, 0x1}, {0x1004, 0xABCD}};
  write_bytes(dir.path / "device.zelcfg", zel_testing::config_image(records));
  write_bytes(dir.path / "call.input", input);
  write_bytes(dir.path / "call.expected", zel_testing::expected_output(plan, call, input));
  const std::map<std::string, std::string> inputs = {
      {"ZEL_SMOKE_PACKAGE", package.string()},
      {"ZEL_BOOTLOADER", (dir.path / "bootloader.elf").string()},
      {"ZEL_CONFIG", (dir.path / "device.zelcfg").string()},
      {"ZEL_SMOKE_CALL", call},
      {"ZEL_SMOKE_INPUT", (dir.path / "call.input").string()},
      {"ZEL_SMOKE_EXPECTED", (dir.path / "call.expected").string()}};

  std::printf("package: %.0f MiB; %u cores\n", package_mib, std::thread::hardware_concurrency());
  const RunCost one = run_smoke({"/dev/zel0"}, inputs, dir.path, package);
  const RunCost four = run_smoke({"/dev/zel0", "/dev/zel1", "/dev/zel2", "/dev/zel3"}, inputs, dir.path, package);
  for (const auto& [name, cost] : {std::pair{"1 device ", one}, std::pair{"4 devices", four}}) {
    std::printf("%s: exit %d, %.2f s, peak %.0f MiB, read from disk %.0f MiB (%.2f x the package), read calls %.0f MiB\n",
                name, cost.exit_code, cost.seconds, cost.peak_mib, cost.disk_read_mib, cost.disk_read_mib / package_mib,
                cost.read_calls_mib);
  }
  std::printf("limits: read from disk 1 x the package (4 devices: %.2f x); peak <= 1 device + 4 x 128 MiB = %.0f MiB "
              "(4 devices: %.0f MiB); wall <= 2.5 x 1 device = %.2f s (4 devices: %.2f s)\n",
              four.disk_read_mib / package_mib, one.peak_mib + 512, four.peak_mib, 2.5 * one.seconds, four.seconds);
  std::printf("scaling: each device's load runs on its own lane (a thread); with C cores min(C, devices) loads run at "
              "once, and the one package read overlaps the lanes' bring-ups\n");
  return one.exit_code == 0 && four.exit_code == 0 ? 0 : 1;
}
