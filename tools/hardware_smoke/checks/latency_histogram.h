// Call latencies of a soak, kept in fixed storage: recording one costs no allocation however long
// the soak runs, and the quantiles come out within 1/64 of the true value.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace hardware_smoke {

class LatencyHistogram {
 public:
  void record(std::chrono::nanoseconds latency);

  std::uint64_t count() const { return count_; }
  std::chrono::nanoseconds max() const { return std::chrono::nanoseconds(max_); }
  // The latency below which the fraction `quantile` (0 to 1) of the recorded ones lie: the upper
  // edge of the bucket that holds it, never above the largest recorded. 0 when none is recorded.
  std::chrono::nanoseconds quantile(double quantile) const;

 private:
  // Values below 128 ns have a bucket each; above, each power of two is cut into 64 buckets.
  static constexpr unsigned exact = 128;
  static constexpr unsigned per_octave = 64;
  static constexpr unsigned buckets = exact + (64 - 7) * per_octave;
  static unsigned bucket(std::uint64_t value);
  static std::uint64_t upper_edge(unsigned bucket);

  std::array<std::uint64_t, buckets> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace hardware_smoke
