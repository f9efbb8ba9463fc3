// The whole packaged host call check on a full-size package, step by step, on the simulated
// device: package read, bring-up, bootloader installation, load, session start and the call, each
// timed, beside the owned-copy limit of the package's bytes measured in the same run (the stored
// blob bytes read into one fresh mapping of the same size and hashed, one thread). On a virtual
// machine, fresh memory costs several times more when the hypervisor has to back it again, so the
// check and its limit are measured twice, each pair from the same state of free memory: cold and
// warm.
//
// The package has the real shape: 2,048 tiles, each with its own 637,856-byte raw blob (1.31 GB);
// tile 0 begins with the demo's device program and the lookup tables sit where the demo puts them,
// so the call's output depends on every tile arriving right. It is streamed into a temporary
// directory that is removed at exit. A benchmark program, run by hand:
//   zel_packaged_check_bench [--program-tile-first]
// The demo lists its tiles from the highest physical tile down, so the tile holding the device
// program (physical tile 0) arrives in the last batch and the simulated device has to keep every
// tile until then; --program-tile-first moves tile 0 to the front, so that it knows after the
// first batch what it has to keep.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <zel_driver/loader.h>
#include <zel_package/application.h>
#include <zel_package/sha256.h>
#include <zel_runtime/runtime.h>
#include <zel_sim/sim.h>
#include <zel_testing/applications.h>
#include <zel_testing/config_image.h>
#include <zel_testing/demo.h>
#include <zel_testing/elf_builder.h>
#include <zel_testing/package_writer.h>

#include "fresh_memory.h"
#include "full_size_package.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using full_size_package::tile_bytes;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of every thread of the process (the simulated device's included): on a machine that
// others share, a steadier figure than the time on the clock.
double process_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds on the clock and CPU seconds of one step.
struct Cost {
  double seconds = 0;
  double cpu = 0;
  long long handed_back_mib = 0;  // memory the machine took back while it ran
};

// MiB the machine has handed back since `before_kib` (0 where it does not tell).
long long handed_back_since(long long before_kib) {
  return before_kib < 0 ? 0 : (fresh_memory::handed_back_kib() - before_kib) / 1024;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "packaged check bench: %s\n", what.c_str());
  std::exit(1);
}

// Seconds to read every blob's bytes of `app`'s package into one fresh mapping of their total size
// and hash them, one thread: the part of the check no implementation can avoid.
Cost owned_copy_cost(const fs::path& path, std::uint64_t decoded) {
  constexpr std::size_t piece = 256 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const long long handed_back_before = fresh_memory::handed_back_kib();
  const double cpu_start = process_cpu();
  const auto start = Clock::now();
  auto* memory = static_cast<std::uint8_t*>(
      ::mmap(nullptr, decoded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ::madvise(memory, decoded, MADV_HUGEPAGE);
  zel_package::Sha256 hasher;
  // The blobs are most of the file; reading the file from its start in blob-sized pieces moves the
  // same number of bytes through the same memory.
  std::uint64_t at = 0;
  while (at < decoded) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, decoded - at));
    if (::pread(fd, memory + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) die("short read");
    hasher.update({memory + at, n});
    at += n;
  }
  (void)hasher.finish();
  const Cost cost{since(start), process_cpu() - cpu_start, handed_back_since(handed_back_before)};
  ::munmap(memory, decoded);
  ::close(fd);
  return cost;
}

// Starts the process's peak resident memory afresh from what it holds now.
void reset_peak_memory() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr || std::fputs("5", refs) < 0 || std::fclose(refs) != 0) die("cannot reset the peak memory");
}

// The process's peak resident memory since it started or was last reset, KiB.
long peak_memory_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) die("cannot read /proc/self/status");
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  if (kib < 0) die("no VmHWM in /proc/self/status");
  return kib;
}

// What the packaged check is run with.
struct CheckInputs {
  const fs::path& package;
  const std::vector<std::uint8_t>& bootloader;
  const std::vector<std::uint8_t>& configuration;
  const std::string& call;
  const std::vector<std::uint8_t>& input;
  const std::vector<std::uint8_t>& expected;
};

struct CheckCosts {
  Cost read, bring_up, load, session_start, call, check;
  zel_sim::TileMemoryUse tile_memory;
};

// Times the step that `step` runs.
template <class Step>
Cost timed(Step&& step) {
  const long long handed_back_before = fresh_memory::handed_back_kib();
  const double cpu_start = process_cpu();
  const auto start = Clock::now();
  step();
  return {since(start), process_cpu() - cpu_start, handed_back_since(handed_back_before)};
}

// The packaged host call check on a fresh simulated device, step by step, as hardware_smoke runs it.
CheckCosts run_check(const CheckInputs& in) {
  zel_sim::reset();
  zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
  CheckCosts costs;
  std::optional<zel_package::Application> app;
  std::optional<zel_runtime::Runtime> runtime;
  costs.check = timed([&] {
    costs.read = timed([&] {
      const int fd = ::open(in.package.c_str(), O_RDONLY | O_CLOEXEC);
      auto read = zel_package::Application::read(fd);
      ::close(fd);
      if (!read) die(read.error().to_string());
      app = std::move(*read);
    });
    costs.bring_up = timed([&] {
      auto opened = zel_runtime::Runtime::open(zel_sim::default_node, in.configuration);
      if (!opened) die(opened.error().to_string());
      runtime.emplace(std::move(*opened));
    });
    costs.load = timed([&] {
      if (auto r = runtime->load(*app, in.bootloader, app->host_exchange.startup_mark); !r) die(r.error().to_string());
    });
    costs.tile_memory = zel_sim::tile_memory_use();
    auto session = runtime->host_session(*app);
    if (!session) die(session.error().to_string());
    costs.session_start = timed([&] {
      if (auto r = session->start(); !r) die(r.error().to_string());
    });
    costs.call = timed([&] {
      auto output = session->invoke(in.call, in.input);
      if (!output) die(output.error().to_string());
      if (*output != in.expected) die("the call's output differs from the expected output");
    });
  });
  if (!zel_sim::protocol_log().empty()) die("protocol violation: " + zel_sim::protocol_log().front());
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  const bool program_tile_first = argc == 2 && std::string_view(argv[1]) == "--program-tile-first";
  if (argc > 2 || (argc == 2 && !program_tile_first)) {
    std::fprintf(stderr, "usage: zel_packaged_check_bench [--program-tile-first]\n");
    return 2;
  }
  TempDir dir("zel_check");
  const fs::path package = dir.path / "full_size.zelpkg";
  const zel_testing::ExchangePlan plan = zel_testing::demo_plan();
  {
    const auto start = Clock::now();
    zel_testing::ExchangeImageOptions options;
    options.tiles = 2048;
    if (auto written = full_size_package::write(package, zel_testing::exchange_application(plan, options),
                                                program_tile_first);
        !written) {
      die("cannot write the package: " + written.error());
    }
    std::printf("package written: %.0f MiB in %.1f s, program tile %s\n",
                static_cast<double>(fs::file_size(package)) / (1 << 20), since(start),
                program_tile_first ? "in the first batch" : "in the last batch");
  }
  const auto bootloader = zel_testing::bootloader_elf(4096);
  const std::vector<zel_testing::ConfigRecord> records = {{0x1000, 0x1}, {0x1004, 0xABCD}};
  const auto configuration = zel_testing::config_image(records);
  const std::string call = plan.calls.at(0).name;
  const std::vector<std::uint8_t> input =
      zel_testing::deterministic_bytes(static_cast<std::size_t>(zel_device_program::extent(plan.calls[0].call.inputs)), 7);
  const auto expected = zel_testing::expected_output(plan, call, input);

  // Bootloader installation alone, on a device of its own, so the load's own part can be shown.
  zel_sim::reset();
  zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
  double install = 0;
  {
    auto runtime = zel_runtime::Runtime::open(zel_sim::default_node, configuration);
    if (!runtime) die(runtime.error().to_string());
    auto loader = zel_driver::Loader::create(runtime->device(), bootloader);
    if (!loader) die(loader.error().to_string());
    const auto start = Clock::now();
    if (auto r = loader->install_bootloader(2048); !r) die(r.error().to_string());
    install = since(start);
  }

  const CheckInputs inputs{package, bootloader, configuration, call, input, expected};
  // Reading the package once for its size also brings it into the page cache, as an operator's
  // second run would find it.
  std::uint64_t decoded = 0;
  {
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    auto app = zel_package::Application::read(fd);
    ::close(fd);
    if (!app) die(app.error().to_string());
    for (const auto& blob : app->blobs) decoded += blob.bytes.size();
  }

  // Fresh memory costs what the state of the machine's free memory makes it cost, so the check
  // and its limit are measured in pairs from the same state: cold, once memory of the size each
  // needs was touched, freed and handed back by the machine (what a first run on an idle host
  // finds), and warm, right after memory of that size was touched and freed. Both start once
  // earlier frees have been handed back, so that the machine does not take memory back while the
  // measurement runs.
  constexpr std::uint64_t check_memory = std::uint64_t{3} << 30;  // package, simulated tiles, transport
  fresh_memory::settle();
  fresh_memory::cool_down(decoded);
  const Cost cold_limit = owned_copy_cost(package, decoded);
  fresh_memory::settle();
  fresh_memory::cool_down(check_memory);
  // The process's peak is counted from here, so that it is the check's and not the cool-down's.
  reset_peak_memory();
  const CheckCosts cold = run_check(inputs);
  const long check_peak_kib = peak_memory_kib();
  fresh_memory::settle();
  fresh_memory::warm_up(decoded);
  const Cost warm_limit = owned_copy_cost(package, decoded);
  fresh_memory::settle();
  fresh_memory::warm_up(check_memory);
  const CheckCosts warm = run_check(inputs);

  std::printf("owned-copy limit: %.2f GB of blob bytes read into fresh memory and hashed, one thread\n",
              static_cast<double>(decoded) / 1e9);
  std::printf("memory state        cold                warm\n");
  std::printf("step                seconds  CPU        seconds  CPU   (CPU: all threads)\n");
  const auto row = [](const char* step, Cost a, Cost b) {
    std::printf("%-18s %7.3f %7.3f    %7.3f %7.3f\n", step, a.seconds, a.cpu, b.seconds, b.cpu);
  };
  row("package read", cold.read, warm.read);
  row("bring-up", cold.bring_up, warm.bring_up);
  row("load", cold.load, warm.load);
  row("session start", cold.session_start, warm.session_start);
  row("call", cold.call, warm.call);
  row("whole check", cold.check, warm.check);
  row("owned-copy limit", cold_limit, warm_limit);
  std::printf("check / limit      %7.2f x%6.2f x   %7.2f x%6.2f x   (aim: at most 2 x)\n",
              cold.check.seconds / cold_limit.seconds, cold.check.cpu / cold_limit.cpu,
              warm.check.seconds / warm_limit.seconds, warm.check.cpu / warm_limit.cpu);
  std::printf("handed back meanwhile, MiB: check %lld, limit %lld (cold); check %lld, limit %lld (warm)\n",
              cold.check.handed_back_mib, cold_limit.handed_back_mib, warm.check.handed_back_mib,
              warm_limit.handed_back_mib);
  std::printf("bootloader install %7.3f   (alone, on a device of its own; part of each load)\n", install);
  std::printf("peak memory        %7.0f MiB   (the process: package, transport and simulated device)\n",
              static_cast<double>(check_peak_kib) / 1024);
  std::printf("simulated tiles    %7.2f MiB   (most held at once; %.1f KiB after the load)\n",
              static_cast<double>(warm.tile_memory.peak) / (1 << 20), static_cast<double>(warm.tile_memory.held) / 1024);
  std::printf("virtual time       %7.3f s     (skipped; the figures above are real time when this is 0)\n",
              std::chrono::duration<double>(zel_sim::skipped_time()).count());
  return 0;
}
