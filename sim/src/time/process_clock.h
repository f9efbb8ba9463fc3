// How long the process has run, in real time and on each node's clock: the report's time line,
// which puts the simulated device's time beside the real time it cost. A node's clock is what
// the monotonic clocks of its host threads read (virtual_time.h): real time plus what their
// sleeps skipped while the device stalled. A forked child counts from its fork.
#pragma once

#include <cstdint>

namespace zel_sim {
struct State;
}

namespace zel_sim::process_clock {

// The process (or the forked child) starts now: its report speaks of its own time from here.
void start();

struct Elapsed {
  std::int64_t real_ns = 0;
  std::int64_t device_ns = 0;  // on the node's clock
};

// The time since start(), in real time and on the clock of `s`.
Elapsed since_start(const State& s);

}  // namespace zel_sim::process_clock
