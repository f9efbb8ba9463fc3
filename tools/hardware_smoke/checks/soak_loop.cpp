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

SoakFigures figures_of(const LatencyHistogram& latencies, Clock::duration elapsed, std::size_t bytes_per_call) {
  SoakFigures figures;
  figures.iterations = latencies.count();
  figures.seconds = seconds(elapsed);
  figures.latency_median_ms = milliseconds(latencies.quantile(0.5));
  figures.latency_p99_ms = milliseconds(latencies.quantile(0.99));
  figures.latency_max_ms = milliseconds(latencies.max());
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
  latencies.record(call.first_latency);
  std::vector<std::uint8_t> output(call.first_output.size());
  const std::size_t bytes_per_call = call.input.size() + call.first_output.size();
  const auto deadline = call.started + std::chrono::duration_cast<Clock::duration>(length.duration);
  auto next_progress = Clock::now() + progress_interval;
  SoakResult result;
  // Iteration 1 was compared by the check itself.
  Clock::time_point last_end = call.started + call.first_latency;
  for (std::uint64_t iteration = 2;; ++iteration) {
    if (length.iterations ? iteration > *length.iterations : last_end >= deadline) break;
    if (zel_driver::cancellation_requested()) {
      result.stop = SoakStop{iteration, last_end - call.started, std::nullopt, std::nullopt, true};
      break;
    }
    const auto begun = Clock::now();
    auto called = session.invoke_into(call.name, call.input, output);
    last_end = Clock::now();
    latencies.record(last_end - begun);
    if (!called) {
      result.stop = SoakStop{iteration, last_end - call.started, std::move(called.error()), std::nullopt, false};
      break;
    }
    if (!std::equal(output.begin(), output.end(), call.reference.begin(), call.reference.end())) {
      result.stop =
          SoakStop{iteration, last_end - call.started, std::nullopt, compare_output(output, call.reference, full_output),
                   false};
      break;
    }
    if (progress && last_end >= next_progress) {
      progress(iteration);
      next_progress = last_end + progress_interval;
    }
  }
  result.figures = figures_of(latencies, last_end - call.started, bytes_per_call);
  return result;
}

}  // namespace hardware_smoke
