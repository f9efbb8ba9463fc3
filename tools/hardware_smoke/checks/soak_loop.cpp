/*
 * Repeats one host call on an open session and measures it until the length is reached or
 * something stops it. Iteration 1 is taken over from the caller, so the loop starts at 2 with that
 * call already in the histogram. Two times run side by side: the device clock gives latencies and
 * rates, while the counted real time decides when a timed soak ends and when progress is due.
 * Every way out of the loop leads to the same computation of figures.
 */
#include "soak_loop.h"

#include <algorithm>
#include <vector>

#include <zel_driver/cancellation.h>

#include "latency_histogram.h"
#include "output_comparison.h"

namespace hardware_smoke {

namespace {

constexpr auto progress_interval = std::chrono::seconds(1);

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }
double milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

SoakFigures figures_of(const LatencyHistogram& latencies, Clock::duration elapsed, Clock::duration real,
                       std::size_t bytes_per_call) {
  SoakFigures figures;
  figures.iterations = latencies.count();
  figures.seconds = seconds(elapsed);
  figures.wall_seconds = seconds(real);
  figures.latency_median_ms = milliseconds(latencies.quantile(0.5));
  figures.latency_p99_ms = milliseconds(latencies.quantile(0.99));
  figures.latency_max_ms = milliseconds(latencies.max());
  // Guards the division; without elapsed time the rates are left as SoakFigures sets them. 200
  // calls in 4 seconds give 50 calls per second.
  if (figures.seconds > 0) {
    figures.calls_per_second = static_cast<double>(figures.iterations) / figures.seconds;
    figures.bytes_per_second = figures.calls_per_second * static_cast<double>(bytes_per_call);
  }
  return figures;
}

}  // namespace

SoakResult soak(zel_driver::HostSession& session, const SoakCall& call, const SoakLength& length, bool full_output,
                const std::function<void(std::uint64_t)>& progress) {
  // Everything the iterations use is made before the first of them.
  LatencyHistogram latencies;
  latencies.record(call.first_ended.device - call.started.device);
  // Sized by the first output and reused by every call.
  std::vector<std::uint8_t> output(call.first_output.size());
  // Counts both directions, input and output.
  const std::size_t bytes_per_call = call.input.size() + call.first_output.size();
  const auto duration = std::chrono::duration_cast<Clock::duration>(length.duration);
  // Iteration 1 was compared by the check itself.
  Instant last_end = call.first_ended;
  RealTimeCount real(call.started);
  // Iteration 1 counts towards the requested duration.
  real.count_to(last_end);
  auto next_progress = real.counted() + progress_interval;
  SoakResult result;
  for (std::uint64_t iteration = 2;; ++iteration) {
    // A count takes precedence over a duration. A count of 5 runs iterations 2 to 5, and a count
    // of 1 runs none. The duration is tested only between calls, so the last call may run past it.
    if (length.iterations ? iteration > *length.iterations : real.counted() >= duration) break;
    // Tested after the length, so a soak that is already complete is not reported as interrupted.
    if (zel_driver::cancellation_requested()) {
      result.stop = SoakStop{iteration, between(call.started, last_end), std::nullopt, std::nullopt, true};
      break;
    }
    const auto begun = Clock::now();
    auto called = session.invoke_into(call.name, call.input, output);
    last_end = Instant::now();
    real.count_to(last_end);
    // Recorded before the result is looked at, so a failed call is also part of the iterations and
    // latencies.
    latencies.record(last_end.device - begun);
    if (!called) {
      result.stop = SoakStop{iteration, between(call.started, last_end), std::move(called.error()), std::nullopt, false};
      break;
    }
    // Compares lengths as well as bytes; the report is built only after a mismatch.
    if (!std::equal(output.begin(), output.end(), call.reference.begin(), call.reference.end())) {
      result.stop = SoakStop{iteration, between(call.started, last_end), std::nullopt,
                             compare_output(output, call.reference, full_output), false};
      break;
    }
    if (progress && real.counted() >= next_progress) {
      progress(iteration);
      // Counted from now, not from the previous due time, so one long call does not cause a burst
      // of reports: after a report at 3.5 s the next is due at 4.5 s.
      next_progress = real.counted() + progress_interval;
    }
  }
  // Ends at the last returned call, so an interrupted soak does not count time after it.
  result.figures = figures_of(latencies, last_end.device - call.started.device, real.counted(), bytes_per_call);
  return result;
}

}  // namespace hardware_smoke
