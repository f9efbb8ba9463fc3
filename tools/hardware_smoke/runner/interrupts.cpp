#include "interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <zel_driver/cancellation.h>

namespace hardware_smoke {

namespace {

std::atomic<int> taken{0};
// Written before `taken` is raised, read after it is seen.
std::atomic<std::chrono::steady_clock::rep> taken_ticks{0};
std::stop_source reader_stop;

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void take_signals() {
  const sigset_t set = watched_signals();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    const int first = taken.load();
    if (first == 0) {
      taken_ticks.store(now.time_since_epoch().count());
      taken.store(signal);
      zel_driver::request_cancellation();
      reader_stop.request_stop();
      continue;
    }
    // Only this thread writes `taken`, so the first signal's time is settled by now.
    if (is_copy_of_first(first, InterruptWatch::taken_at(), signal, now)) continue;
    // The operator insists: the kernel releases what is still open as the process ends.
    static constexpr char message[] = "hardware_smoke: second signal, exiting at once\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
    std::_Exit(128 + signal);
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  const sigset_t set = watched_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Lives until the process ends; it holds nothing that needs releasing.
  std::thread(take_signals).detach();
}

int InterruptWatch::signal() { return taken.load(); }

std::chrono::steady_clock::time_point InterruptWatch::taken_at() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(taken_ticks.load()));
}

std::stop_token InterruptWatch::stop_token() { return reader_stop.get_token(); }

bool is_copy_of_first(int first, std::chrono::steady_clock::time_point first_at, int signal,
                      std::chrono::steady_clock::time_point now) {
  return signal == first && now >= first_at && now - first_at < signal_copies_window;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace hardware_smoke
