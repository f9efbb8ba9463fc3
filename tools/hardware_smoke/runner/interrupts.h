// SIGINT, SIGTERM and SIGHUP end a run through the ordinary release paths. The signals are blocked
// on every thread (the device layer blocks them on the check's thread anyway) and taken by a
// thread of its own with sigwait, which raises the device layer's cancellation request and stops
// the package reader: the running wait or read ends at once, the check unwinds and releases the
// device, and the runner exits with 128 + the signal number. Copies of the first signal that
// arrive with it (within half a second) count once; a later, separate signal ends the process at
// once.
#pragma once

#include <chrono>
#include <stop_token>

namespace hardware_smoke {

class InterruptWatch {
 public:
  // Blocks the signals on the calling thread, which every thread started later inherits: create
  // it first thing in main, before any other thread exists.
  InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal taken, or 0.
  static int signal();
  // When the first signal was taken (steady clock); meaningful only when signal() is not 0.
  static std::chrono::steady_clock::time_point taken_at();
  // Stopped by the first signal: for the package reader, which knows nothing of the device layer.
  static std::stop_token stop_token();
};

// Copies of one signal that arrive together are one request: `timeout` signals the program and
// then its whole process group, a terminal's Ctrl-C reaches every process of the foreground group
// and `zel-sim run` forwards a copy of its own. Those copies land within milliseconds of each
// other; an operator who insists presses again after a human's reaction time, a few hundred
// milliseconds at the least. Half a second lies between the two.
inline constexpr auto signal_copies_window = std::chrono::milliseconds(500);

// Whether `signal`, taken at `now`, is a copy of the `first` signal taken at `first_at`: the same
// signal within signal_copies_window. Anything else is a signal of its own.
bool is_copy_of_first(int first, std::chrono::steady_clock::time_point first_at, int signal,
                      std::chrono::steady_clock::time_point now);

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signal_name(int signal);

}  // namespace hardware_smoke
