// The two clocks of a run: when they count as disagreeing, how the console names them, and the
// real time a soak counts when the wall clock is set while it runs.
#include <gtest/gtest.h>

#include <chrono>

#include "harness/clocks.h"
#include "harness/figures.h"

namespace hardware_smoke {
namespace {

using namespace std::chrono_literals;

// A moment `device` and `wall` after a common origin of both clocks.
Instant at(Clock::duration device, Clock::duration wall) {
  return Instant{Clock::time_point(device), WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(wall))};
}

TEST(Clocks, ASpanNamesBothClocksOnlyWhereTheyDisagree) {
  struct Case {
    const char* what;
    Span span;
    bool differ;
    const char* text;
  };
  const Case cases[] = {
      {"a host: the clocks agree", {20'400ms, 20'400ms}, false, "20.4 s"},
      {"reading the two clocks one after the other", {3ms, 2ms}, false, "3.0 ms"},
      {"slewed by half a percent", {200s, 199s}, false, "200.0 s"},
      {"a virtual device clock far ahead", {479'600ms, 163ms}, true, "479.6 s device clock, 163.0 ms wall clock"},
      {"ahead by 20 ms of 30 ms", {30ms, 10ms}, true, "30.0 ms device clock, 10.0 ms wall clock"},
      {"the wall clock set forward", {2s, 5s}, true, "2.00 s device clock, 5.00 s wall clock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.span.clocks_differ(), c.differ) << c.what;
    EXPECT_EQ(span_text(c.span), c.text) << c.what;
    EXPECT_EQ(device_clock_label(c.span), c.differ ? " (device clock)" : "") << c.what;
  }
}

TEST(Clocks, AWallClockSetBackNeverMakesASpanNegative) {
  const Span back = between(at(0s, 100s), at(5s, 40s));
  EXPECT_EQ(back.device, 5s);
  EXPECT_EQ(back.wall, Clock::duration::zero());
  const Span ahead = between(at(1s, 1s), at(61s, 2s));
  EXPECT_EQ(ahead.device, 60s);
  EXPECT_EQ(ahead.wall, 1s);
}

// Each stretch counts the wall clock's advance, held between zero and the device clock's advance.
TEST(Clocks, RealTimeCountsTheWallClockHeldByTheDeviceClock) {
  struct Step {
    Clock::duration device;  // where each clock stands after the stretch
    Clock::duration wall;
    Clock::duration counted;  // the total so far
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a host", {{1s, 1s, 1s}, {3s, 3s, 3s}}},
      {"a device clock that runs ahead counts as the wall clock", {{54s, 10ms, 10ms}, {108s, 20ms, 20ms}}},
      {"a wall clock set back an hour loses one stretch, no more", {{1s, 1s, 1s}, {2s, -3598s, 1s}, {3s, -3597s, 2s}}},
      {"a wall clock set forward an hour counts no more than the device clock",
       {{1s, 1s, 1s}, {2s, 3602s, 2s}, {3s, 3603s, 3s}}},
  };
  for (const Case& c : cases) {
    RealTimeCount real(at(0s, 0s));
    for (const Step& step : c.steps) {
      EXPECT_EQ(real.count_to(at(step.device, step.wall)), step.counted) << c.what;
      EXPECT_EQ(real.counted(), step.counted) << c.what;
    }
  }
}

TEST(Clocks, TheSoakLineGivesTheWallClockWhereItDisagrees) {
  SoakFigures host;
  host.iterations = 2000;
  host.seconds = 5.17;
  host.wall_seconds = 5.17;
  host.calls_per_second = 386.8;
  EXPECT_TRUE(soak_text(host).starts_with("2000 iterations in 5.17 s; latency median ")) << soak_text(host);
  SoakFigures simulated = host;
  simulated.seconds = 34670.86;
  simulated.wall_seconds = 5.01;
  EXPECT_TRUE(soak_text(simulated).starts_with("2000 iterations in 34670.86 s (5.01 s wall clock); latency median "))
      << soak_text(simulated);
}

}  // namespace
}  // namespace hardware_smoke
