// The soak loop on the demo's session: the latency figures, the first bad iteration named, and no
// allocation on the host's thread after the first iteration.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <zel_testing/allocation_counter.h>
#include <zel_testing/demo_session.h>

#include "checks/latency_histogram.h"
#include "checks/soak_loop.h"

namespace hardware_smoke {
namespace {

using std::chrono::nanoseconds;

TEST(LatencyHistogram, QuantilesComeWithinASixtyFourthAndTheMaximumIsExact) {
  LatencyHistogram empty;
  EXPECT_EQ(empty.quantile(0.5), nanoseconds(0));
  for (const std::int64_t value : {0LL, 1LL, 127LL, 128LL, 129LL, 1000LL, 999'999LL, 10'000'000'000LL}) {
    LatencyHistogram one;
    one.record(nanoseconds(value));
    EXPECT_EQ(one.max(), nanoseconds(value));
    // A single value is its own quantile, whatever its bucket: never above the maximum.
    EXPECT_EQ(one.quantile(0.5), nanoseconds(value)) << value;
  }
  LatencyHistogram spread;
  for (std::int64_t micros = 1; micros <= 1000; ++micros) spread.record(std::chrono::microseconds(micros));
  EXPECT_EQ(spread.count(), 1000u);
  EXPECT_EQ(spread.max(), std::chrono::microseconds(1000));
  for (const auto& [quantile, exact] : {std::pair{0.5, 500'000.0}, {0.99, 990'000.0}, {0.01, 10'000.0}}) {
    const double found = static_cast<double>(spread.quantile(quantile).count());
    EXPECT_GE(found, exact) << quantile;
    EXPECT_LE(found, exact * (1 + 1.0 / 64)) << quantile;
  }
}

class SoakLoopTest : public ::testing::Test {
 protected:
  // The soak of the demo's "graph" on a fresh session of a device with `faults`, `iterations` long.
  SoakResult soak_graph(zel_sim::FaultPlan faults, std::uint64_t iterations, std::size_t* allocations = nullptr) {
    zel_testing::DemoSession demo(std::move(faults));
    EXPECT_EQ(demo.failure(), "");
    if (demo.session() == nullptr) return {};
    const zel_testing::DemoCall& graph = demo.set().calls.at(0);
    const Instant started = Instant::now();
    auto first = demo.session()->invoke(graph.name, graph.input);
    EXPECT_TRUE(first);
    if (!first) return {};
    const SoakCall call{graph.name, graph.input, *first, graph.expected, started, Instant::now()};
    SoakLength length;
    length.iterations = iterations;
    const zel_testing::AllocationCount counted;
    SoakResult result = soak(*demo.session(), call, length);
    if (allocations != nullptr) *allocations = counted.count();
    demo.release();
    EXPECT_TRUE(zel_sim::protocol_log().empty()) << ::testing::PrintToString(zel_sim::protocol_log());
    return result;
  }
};

TEST_F(SoakLoopTest, IterationsAfterTheFirstAllocateNothing) {
  std::size_t short_soak = 0;
  std::size_t long_soak = 0;
  const SoakResult few = soak_graph({}, 3, &short_soak);
  const SoakResult many = soak_graph({}, 60, &long_soak);
  EXPECT_FALSE(few.stop);
  EXPECT_FALSE(many.stop);
  EXPECT_EQ(many.figures.iterations, 60u);
  // What the soak allocates, it allocates before its first repeated call.
  EXPECT_EQ(long_soak, short_soak);
  EXPECT_GT(many.figures.calls_per_second, 0);
  EXPECT_DOUBLE_EQ(many.figures.bytes_per_second, many.figures.calls_per_second * 2000);
  EXPECT_LE(many.figures.latency_median_ms, many.figures.latency_p99_ms);
  EXPECT_LE(many.figures.latency_p99_ms, many.figures.latency_max_ms);
}

TEST_F(SoakLoopTest, StopsAtTheFirstBadIterationAndSaysWhatWentWrong) {
  zel_sim::FaultPlan corrupted;
  corrupted.corrupt_output_every = 9;
  const SoakResult wrong = soak_graph(corrupted, 30);
  ASSERT_TRUE(wrong.stop);
  EXPECT_EQ(wrong.stop->iteration, 9u);
  EXPECT_EQ(wrong.figures.iterations, 9u);
  ASSERT_TRUE(wrong.stop->difference);
  EXPECT_TRUE(wrong.stop->difference->starts_with("first difference at offset 0 (0x0); output 1000 bytes, "
                                                  "expected 1000 bytes"))
      << *wrong.stop->difference;
  EXPECT_FALSE(wrong.stop->error);

  zel_sim::FaultPlan stalled;
  stalled.call_phase_never_cleared = 2;
  stalled.call_phase_never_cleared_from_call = 4;
  const SoakResult timed_out = soak_graph(stalled, 30);
  ASSERT_TRUE(timed_out.stop);
  EXPECT_EQ(timed_out.stop->iteration, 4u);
  ASSERT_TRUE(timed_out.stop->error);
  EXPECT_EQ(timed_out.stop->error->to_string(),
            "device timeout: host call graph phase 2/3: device timeout: HSP register 0x3030: expected 0, observed 1");
  // The stalled call waited out its deadline, in the simulator's time.
  EXPECT_GE(timed_out.stop->elapsed.device, std::chrono::seconds(10));
}

}  // namespace
}  // namespace hardware_smoke
