// The soak loop: after the packaged check's own call and comparison, the same host call again and
// again on the same session, every output compared with the reference (the expected output or,
// without one, the first output), until a number of iterations or a length of real time is
// reached; it stops at the first bad iteration. Its length is real time, not the device clock's
// (clocks.h): a soak is the operator's time spent on a device, and a device clock that runs ahead
// of the wall clock (a virtual one, on a stalled device's waits) would end it after a call or
// two. On a host the two are the same, so a soak there is as long as ever. Iteration 1 is the check's own call, so an iteration's number is the
// session's call count. After the first iteration nothing is allocated: each call runs into one
// output buffer (HostSession::invoke_into) and its latency goes into fixed storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zel_driver/error.h>
#include <zel_driver/session.h>

#include "harness/clocks.h"
#include "harness/figures.h"

namespace hardware_smoke {

// The call the soak repeats, and its first iteration as the check made it.
struct SoakCall {
  std::string_view name;
  std::span<const std::uint8_t> input;
  std::span<const std::uint8_t> first_output;
  std::span<const std::uint8_t> reference;  // what every output must equal
  Instant started;                          // when iteration 1 began
  Instant first_ended;                      // when its call returned
};

// Where and why a soak stopped early.
struct SoakStop {
  std::uint64_t iteration = 0;
  Span elapsed;                                // since iteration 1 began
  std::optional<zel_driver::DriverError> error;  // the call failed
  std::optional<std::string> difference;       // the output differed (compare_output's text)
  bool interrupted = false;                    // asked to stop before this iteration
};

struct SoakResult {
  SoakFigures figures;
  std::optional<SoakStop> stop;
};

// Runs the soak; `progress` (may be empty) is told the running iteration about once a second of
// real time.
// `full_output` as for the check's own comparison.
SoakResult soak(zel_driver::HostSession& session, const SoakCall& call, const SoakLength& length,
                bool full_output = false, const std::function<void(std::uint64_t)>& progress = {});

}  // namespace hardware_smoke
