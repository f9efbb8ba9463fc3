// What a check measured beyond its step times, as plain numbers that the console, the JSON report
// and any other report take as they are. Times and rates are on the device clock (clocks.h) unless
// their name says wall.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clocks.h"

namespace hardware_smoke {

// The load step: the framed tile images handed to the bootloader, and how fast.
struct LoadFigures {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double bytes_per_second = 0;
};

// The soak: the check's host call repeated on its session.
struct SoakFigures {
  std::uint64_t iterations = 0;  // calls made, the check's own call (iteration 1) included
  double seconds = 0;            // from the start of iteration 1 to the end of the last
  double wall_seconds = 0;       // the same in real time, as the soak counts it to end (clocks.h)
  double latency_median_ms = 0;  // of one call, as the host waits for it
  double latency_p99_ms = 0;
  double latency_max_ms = 0;
  double calls_per_second = 0;
  double bytes_per_second = 0;   // input plus output bytes moved
};

struct CheckFigures {
  std::optional<LoadFigures> load;
  std::optional<SoakFigures> soak;
};

// How long a soak goes on: `iterations` calls in all, or for `duration` of real time (RealTimeCount
// of clocks.h) from the start of the check's own call.
struct SoakLength {
  std::optional<std::uint64_t> iterations;
  std::chrono::duration<double> duration{60};
};

// e.g. "12.3 ms", "8.04 s".
std::string duration_text(std::chrono::steady_clock::duration duration);

// A span as the console gives it: "20.4 s" when the clocks agree on it, else both, named: "479.7 s
// device clock, 163.2 ms wall clock".
std::string span_text(const Span& span);

// " (device clock)" when the clocks disagree on `span`, else nothing: for a console line whose
// times are all on the device clock.
std::string_view device_clock_label(const Span& span);

// e.g. "87.9 MB/s", "1.2 GB/s" (decimal units).
std::string rate_text(double bytes_per_second);

// The console's soak line: "2000 iterations in 2.10 s; latency median 1.02 ms, p99 1.30 ms, max
// 2.00 ms; 952 calls/s, 1.9 MB/s in and out"; with "2.10 s (0.05 s wall clock)" when the clocks
// disagree on the soak.
std::string soak_text(const SoakFigures& figures);

}  // namespace hardware_smoke
