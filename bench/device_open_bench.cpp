// What the device lock costs. Device::open takes an exclusive, non-blocking flock on the node
// before mapping the BAR, and closing the node releases it. Measured here:
//   - Device::open and its release on the simulated device, as every program now runs them;
//   - the same system calls made directly, with and without the flock (locked:1 / locked:0), so
//     that the difference is what the lock adds on the simulated device (whose lock is a real
//     flock on a lock file of its own, opened at the first lock of each descriptor);
//   - open, flock and close of an ordinary file against open and close alone: what the kernel's
//     own flock costs, the nearest figure here to a real node's;
//   - the demo device_initializes bring-up (Runtime::open with the demo configuration image, then
//     release), the whole of which the lock is a part.
// A benchmark program, run by hand:  zel_device_open_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <zel_driver/device.h>
#include <zel_driver/kernel.h>
#include <zel_runtime/runtime.h>
#include <zel_sim/sim.h>
#include <zel_testing/demo.h>

namespace {

void BM_DeviceOpenAndRelease(benchmark::State& state) {
  zel_sim::reset();
  zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
  for (auto _ : state) {
    auto device = zel_driver::Device::open(zel_sim::default_node);
    if (!device) return state.SkipWithError(device.error().debug_string().c_str());
    benchmark::DoNotOptimize(device->fd());
  }
}
BENCHMARK(BM_DeviceOpenAndRelease);

// Device::open's system calls on the simulated node, with or without the lock, then its release.
void BM_NodeCallsOfOpen(benchmark::State& state) {
  const bool locked = state.range(0) != 0;
  zel_sim::reset();
  zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
  for (auto _ : state) {
    const int fd = ::open(zel_sim::default_node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("open");
    if (locked && ::flock(fd, LOCK_EX | LOCK_NB) != 0) return state.SkipWithError("flock");
    void* bar = ::mmap(nullptr, zel_driver::kernel::config_space_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (bar == MAP_FAILED) return state.SkipWithError("mmap");
    if (::ioctl(fd, zel_driver::kernel::attach, 0UL) != 0 || ::ioctl(fd, zel_driver::kernel::set_id, 0UL) != 0) {
      return state.SkipWithError("attach");
    }
    ::munmap(bar, zel_driver::kernel::config_space_size);
    ::close(fd);
  }
}
BENCHMARK(BM_NodeCallsOfOpen)->ArgName("locked")->Arg(0)->Arg(1);

// The kernel's flock on an ordinary file: open, lock, close (which releases it), or open and close.
void BM_KernelFlockOnAFile(benchmark::State& state) {
  const bool locked = state.range(0) != 0;
  const std::string path = (std::filesystem::temp_directory_path() / "zel-device-open-bench.lock").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("open");
    if (locked && ::flock(fd, LOCK_EX | LOCK_NB) != 0) return state.SkipWithError("flock");
    ::close(fd);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_KernelFlockOnAFile)->ArgName("locked")->Arg(0)->Arg(1);

// The demo device_initializes check's device work: open, lock, map, attach, bring up, replay the
// configuration image, release.
void BM_DemoDeviceInitializes(benchmark::State& state) {
  const std::vector<std::uint8_t> configuration = zel_testing::make_demo_set().configuration;
  zel_sim::reset();
  zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
  for (auto _ : state) {
    auto runtime = zel_runtime::Runtime::open(zel_sim::default_node, configuration);
    if (!runtime) return state.SkipWithError(runtime.error().debug_string().c_str());
  }
}
BENCHMARK(BM_DemoDeviceInitializes);

}  // namespace

BENCHMARK_MAIN();
