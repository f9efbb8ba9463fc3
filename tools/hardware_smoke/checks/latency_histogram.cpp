/*
 * Counts latencies in buckets whose width grows with the value, so that a quantile is one walk
 * over a fixed array. Recording maps a value to its bucket; a quantile adds up counts until it
 * reaches the wanted rank and maps that index back to the bucket's largest value. The two mappings
 * must stay inverse.
 */
#include "latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace hardware_smoke {

unsigned LatencyHistogram::bucket(std::uint64_t value) {
  if (value < exact) return static_cast<unsigned>(value);
  // value has `width` significant bits, width >= 8: its top 7 bits (64 to 127) pick the bucket
  // within its octave.
  const auto shift = static_cast<unsigned>(std::bit_width(value)) - 7;
  // For 300, shift is 2 and top 75, giving bucket 128 + 64 + 11 = 203, which holds 300 to 303.
  const auto top = static_cast<unsigned>(value >> shift);
  return exact + (shift - 1) * per_octave + (top - per_octave);
}

std::uint64_t LatencyHistogram::upper_edge(unsigned index) {
  if (index < exact) return index;
  const unsigned shift = (index - exact) / per_octave + 1;
  const std::uint64_t top = (index - exact) % per_octave + per_octave;
  // Bucket 203 gives (76 << 2) - 1 = 303. In the last bucket 128 << 57 wraps to 0, and subtracting
  // 1 gives the largest 64-bit value, as intended.
  return ((top + 1) << shift) - 1;
}

void LatencyHistogram::record(std::chrono::nanoseconds latency) {
  // A negative latency counts as 0; cast unsigned, it would become a huge value.
  const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
  ++counts_[bucket(value)];
  ++count_;
  max_ = std::max(max_, value);
}

std::chrono::nanoseconds LatencyHistogram::quantile(double quantile) const {
  if (count_ == 0) return std::chrono::nanoseconds(0);
  // The rank of the wanted value among the recorded ones, from 1.
  const auto rank = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil(quantile * static_cast<double>(count_))), 1, count_);
  // With 5 values, quantile 0.5 has rank 3; the clamp gives quantile 0 rank 1.
  std::uint64_t seen = 0;
  for (unsigned index = 0; index < buckets; ++index) {
    seen += counts_[index];
    if (seen >= rank) return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(upper_edge(index), max_)));
  }
  return max();
}

}  // namespace hardware_smoke
