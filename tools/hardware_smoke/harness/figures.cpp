/*
 * Formats measured times, rates and soak results for people to read. Durations lose decimals as
 * they grow past ten seconds, and a second, wall clock figure appears only when
 * Span::clocks_differ says the two clocks disagree.
 */
#include "figures.h"

#include <fmt/format.h>

namespace hardware_smoke {

std::string duration_text(std::chrono::steady_clock::duration duration) {
  const double ms = std::chrono::duration<double, std::milli>(duration).count();
  // The tests run from the longest time down, so the first match wins: 12,345 ms gives "12.3 s"
  // and 1,234 ms gives "1.23 s".
  if (ms >= 10'000) return fmt::format("{:.1f} s", ms / 1000);
  if (ms >= 1000) return fmt::format("{:.2f} s", ms / 1000);
  return fmt::format("{:.1f} ms", ms);
}

std::string span_text(const Span& span) {
  if (!span.clocks_differ()) return duration_text(span.device);
  return fmt::format("{} device clock, {} wall clock", duration_text(span.device), duration_text(span.wall));
}

std::string_view device_clock_label(const Span& span) { return span.clocks_differ() ? " (device clock)" : ""; }

std::string rate_text(double bytes_per_second) {
  if (bytes_per_second >= 1e9) return fmt::format("{:.2f} GB/s", bytes_per_second / 1e9);
  if (bytes_per_second >= 1e6) return fmt::format("{:.1f} MB/s", bytes_per_second / 1e6);
  if (bytes_per_second >= 1e3) return fmt::format("{:.1f} kB/s", bytes_per_second / 1e3);
  return fmt::format("{:.0f} B/s", bytes_per_second);
}

std::string soak_text(const SoakFigures& figures) {
  // A device that takes seconds per call still shows its rate, not "0 calls/s".
  const char* calls_format = figures.calls_per_second >= 10 ? "{:.0f}" : "{:.3f}";
  // The figures hold plain seconds while clocks_differ compares Clock durations, so both values
  // are converted first; the cast drops any fraction of a clock tick.
  const auto seconds = [](double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
  };
  const Span soak_span{seconds(figures.seconds), seconds(figures.wall_seconds)};
  const std::string wall =
      soak_span.clocks_differ() ? fmt::format(" ({:.2f} s wall clock)", figures.wall_seconds) : std::string();
  // The format of the call rate is picked at run time, so it needs fmt::runtime in place of a
  // compile-time checked string; 0.25 calls/s prints as "0.250".
  return fmt::format("{} iterations in {:.2f} s{}; latency median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms; "
                     "{} calls/s, {} in and out",
                     figures.iterations, figures.seconds, wall, figures.latency_median_ms, figures.latency_p99_ms,
                     figures.latency_max_ms, fmt::format(fmt::runtime(calls_format), figures.calls_per_second),
                     rate_text(figures.bytes_per_second));
}

}  // namespace hardware_smoke
