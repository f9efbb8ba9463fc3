// The two clocks a run is timed on.
//
// Every wait for the device runs its deadline on the monotonic clock, so the steps, the checks
// and the soak's calls are timed on it as well: the *device clock* of the console and the
// reports, on which a step that gave up at a 10-second deadline took 10 s. The operator's own
// time is the wall clock's. On a host the two agree, but for the wall clock being set; a
// monotonic clock that is virtual (one that jumps ahead over a wait for a device that stalls)
// runs ahead of the wall clock instead, and then the console gives both, named. The reports
// always carry both.
#pragma once

#include <chrono>

namespace hardware_smoke {

using Clock = std::chrono::steady_clock;       // the device clock
using WallClock = std::chrono::system_clock;  // the operator's

// A moment as both clocks tell it.
struct Instant {
  Clock::time_point device;
  WallClock::time_point wall;

  static Instant now();
};

// A stretch of time on both clocks.
struct Span {
  Clock::duration device{};
  Clock::duration wall{};  // never below zero: a wall clock set back shortens a span, never reverses it

  // Whether the clocks disagree on this span by more than a hundredth and more than 10 ms: far
  // beyond what reading the two one after the other, or a wall clock slewed by time
  // synchronisation, makes of it.
  bool clocks_differ() const;
};

// From `from` to `to`.
Span between(const Instant& from, const Instant& to);

// Real time that passed, counted from moment to moment: each advance of the wall clock, never
// below zero and never above the device clock's advance over the same stretch. A wall clock set
// forward or back while it counts therefore neither ends what it bounds early nor stretches it
// by more than one stretch, and a device clock that runs ahead of the wall clock counts as the
// wall clock does.
class RealTimeCount {
 public:
  explicit RealTimeCount(const Instant& from) : last_(from) {}

  // Counts up to `now` and returns the total so far.
  Clock::duration count_to(const Instant& now);
  Clock::duration counted() const { return counted_; }

 private:
  Instant last_;
  Clock::duration counted_{};
};

}  // namespace hardware_smoke
