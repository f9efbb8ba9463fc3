/*
 * Compares and accumulates time read from a steady and a system clock, bounding what a changed
 * system clock can add or take away.
 */
#include "clocks.h"

#include <algorithm>

namespace hardware_smoke {

namespace {

constexpr auto least_difference = std::chrono::milliseconds(10);

Clock::duration wall_advance(const Instant& from, const Instant& to) {
  return std::chrono::duration_cast<Clock::duration>(to.wall - from.wall);
}

}  // namespace

Instant Instant::now() { return Instant{Clock::now(), WallClock::now()}; }

bool Span::clocks_differ() const {
  const auto difference = device > wall ? device - wall : wall - device;
  // Both limits must be passed: 2 s against 1.985 s differ by 15 ms, which is under a hundredth of
  // 2 s, so the clocks still agree.
  return difference > least_difference && difference * 100 > std::max(device, wall);
}

Span between(const Instant& from, const Instant& to) {
  return Span{to.device - from.device, std::max(wall_advance(from, to), Clock::duration::zero())};
}

Clock::duration RealTimeCount::count_to(const Instant& now) {
  const Clock::duration device = std::max(now.device - last_.device, Clock::duration::zero());
  // A wall clock that jumps an hour ahead over a 2 s stretch adds only 2 s.
  counted_ += std::clamp(wall_advance(last_, now), Clock::duration::zero(), device);
  last_ = now;
  return counted_;
}

}  // namespace hardware_smoke
