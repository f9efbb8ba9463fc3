#include "time/process_clock.h"

#include <time.h>

#include <atomic>

#include "common/real.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"

namespace zel_sim::process_clock {

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;

constinit std::atomic<std::int64_t> started_ns{0};

std::int64_t real_now_ns() {
  timespec now{};
  real::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

// The process's start: before the program's own code runs, as the module is loaded.
__attribute__((constructor)) void start_with_the_process() { start(); }

}  // namespace

void start() {
  started_ns.store(real_now_ns(), std::memory_order_release);
  // A forked child inherits what its parent's nodes skipped; its own time starts from there.
  for (std::size_t i = 0; i < nodes::count_created(); ++i) {
    virtual_time::NodeClock& clock = nodes::at(i).clock;
    clock.skipped_at_start.store(clock.skipped.load(std::memory_order_acquire), std::memory_order_release);
  }
}

Elapsed since_start(const State& s) {
  Elapsed elapsed;
  elapsed.real_ns = real_now_ns() - started_ns.load(std::memory_order_acquire);
  elapsed.device_ns = elapsed.real_ns + virtual_time::skipped_ns(s) -
                      s.clock.skipped_at_start.load(std::memory_order_acquire);
  return elapsed;
}

}  // namespace zel_sim::process_clock
