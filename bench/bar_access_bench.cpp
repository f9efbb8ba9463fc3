// The cost of observing the host's configuration BAR accesses on the simulated device. Every
// access through the host's mapping faults; the simulator decodes the instruction, performs the
// access on the device's view, records and checks it, and steps over it. Beside it: a read that
// passes without a fault (the host polls a register the device has declared stalled) and a
// plain load of ordinary memory, the floor of any register read.
// A benchmark program, run by hand:  zel_bar_access_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include <zel_sim/sim.h>

namespace {

constexpr std::size_t bar_size = 0x80000;
constexpr std::uint32_t scratch = 0x1000;  // a register the device model does not use
constexpr std::uint32_t mark = 0x302C;

// The simulated node, opened and mapped the way the driver does it.
class Bar {
 public:
  Bar() {
    zel_sim::reset();
    zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
    fd_ = ::open(zel_sim::default_node, O_RDWR | O_CLOEXEC);
    void* mapped = ::mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped != MAP_FAILED) words_ = static_cast<volatile std::uint32_t*>(mapped);
  }
  ~Bar() {
    if (words_ != nullptr) ::munmap(const_cast<std::uint32_t*>(words_), bar_size);
    if (fd_ >= 0) ::close(fd_);
  }
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;
  volatile std::uint32_t* words() const { return words_; }

 private:
  int fd_ = -1;
  volatile std::uint32_t* words_ = nullptr;
};

void ObservedRead(benchmark::State& state) {
  Bar bar;
  if (bar.words() == nullptr) return state.SkipWithError("no BAR mapping");
  for (auto _ : state) {
    const std::uint32_t value = bar.words()[scratch / 4];  // a copy: DoNotOptimize on the register would write it
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(ObservedRead);

void ObservedWrite(benchmark::State& state) {
  Bar bar;
  if (bar.words() == nullptr) return state.SkipWithError("no BAR mapping");
  std::uint32_t value = 0;
  for (auto _ : state) bar.words()[scratch / 4] = ++value;
}
BENCHMARK(ObservedWrite);

// A wait on a register the device declared it will not change: after two polls 100 µs apart
// the reads pass without a fault.
void StalledPollRead(benchmark::State& state) {
  Bar bar;
  if (bar.words() == nullptr) return state.SkipWithError("no BAR mapping");
  zel_sim::write_register(mark, 1);
  zel_sim::test_device_waits_for_host(zel_sim::watched_state());
  std::uint32_t value = bar.words()[mark / 4];
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  value = bar.words()[mark / 4];
  for (auto _ : state) {
    value = bar.words()[mark / 4];
    benchmark::DoNotOptimize(value);
  }
  zel_sim::test_device_active();
  state.counters["observed_accesses"] = static_cast<double>(zel_sim::bar_accesses().size());
}
BENCHMARK(StalledPollRead);

void PlainMemoryRead(benchmark::State& state) {
  volatile std::uint32_t word = 7;
  for (auto _ : state) {
    const std::uint32_t value = word;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(PlainMemoryRead);

}  // namespace

BENCHMARK_MAIN();
