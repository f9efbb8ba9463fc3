#include "time/host_signals.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "nodes/node_registry.h"
#include "nodes/state.h"
#include "time/virtual_time.h"

namespace zel_sim::host_signals {

namespace {

constexpr std::int64_t never = -1;
constexpr std::int64_t ns_per_s = 1'000'000'000;

// The first interrupt's time on the real monotonic clock, and how far each node's clock was ahead
// of it then: each node keeps a virtual clock of its own (virtual_time.h), so the signal's time
// is a different reading on each, and a wait is judged on its own node's clock.
constinit std::atomic<std::int64_t> first_taken_ns{never};
constinit std::atomic<bool> first_claimed{false};
constinit std::array<std::atomic<std::int64_t>, nodes::max_nodes> ahead_at_signal{};
constinit std::atomic<std::size_t> nodes_at_signal{0};

// The host's own handler for each signal whose handler runs behind the wrapper: its address
// and whether it takes three arguments (SA_SIGINFO).
struct HostHandler {
  std::atomic<void*> address{nullptr};
  std::atomic<bool> with_info{false};
};
constinit std::array<HostHandler, NSIG> host_handlers{};

// The real monotonic clock, from a signal handler too: the system call rather than the C
// library's clock, whose lookup may not have run yet.
std::int64_t real_now_ns() {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

void wrapper(int signal, siginfo_t* info, void* context) {
  taken(signal);
  if (signal <= 0 || signal >= NSIG) return;
  const HostHandler& handler = host_handlers[static_cast<std::size_t>(signal)];
  void* const address = handler.address.load(std::memory_order_acquire);
  if (address == nullptr) return;
  if (handler.with_info.load(std::memory_order_acquire)) {
    reinterpret_cast<void (*)(int, siginfo_t*, void*)>(address)(signal, info, context);
  } else {
    reinterpret_cast<void (*)(int)>(address)(signal);
  }
}

bool is_host_function(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr;
}

bool is_wrapper(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == wrapper;
}

}  // namespace

bool is_interrupt(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

void taken(int signal) {
  if (!is_interrupt(signal)) return;
  if (first_claimed.exchange(true, std::memory_order_acq_rel)) return;
  // Each node's lead first, then the time: a reader that sees the time sees the leads.
  const std::size_t count = nodes::count_created();
  for (std::size_t i = 0; i < count; ++i) {
    ahead_at_signal[i].store(virtual_time::skipped_ns(nodes::at(i)), std::memory_order_relaxed);
  }
  nodes_at_signal.store(count, std::memory_order_relaxed);
  first_taken_ns.store(real_now_ns(), std::memory_order_release);
}

bool taken_by(const State& s, std::int64_t ns) {
  const std::int64_t first = first_taken_ns.load(std::memory_order_acquire);
  if (first == never) return false;
  // A node made after the signal was no further ahead then than it is now.
  const std::int64_t ahead = s.index < nodes_at_signal.load(std::memory_order_relaxed)
                                 ? ahead_at_signal[s.index].load(std::memory_order_relaxed)
                                 : virtual_time::skipped_ns(s);
  return first + ahead <= ns;
}

void forget() {
  first_taken_ns.store(never, std::memory_order_release);
  first_claimed.store(false, std::memory_order_release);
}

int install(SigactionFn install, int signal, const struct sigaction* action, struct sigaction* previous) {
  if (!is_interrupt(signal)) return install(signal, action, previous);
  HostHandler& handler = host_handlers[static_cast<std::size_t>(signal)];
  // What the host had, for `previous`: the kernel then holds the wrapper in its place.
  void* const had = handler.address.load(std::memory_order_acquire);
  const bool had_info = handler.with_info.load(std::memory_order_acquire);
  int result = 0;
  if (action != nullptr && is_host_function(*action)) {
    const bool with_info = (action->sa_flags & SA_SIGINFO) != 0;
    // Set before the wrapper can run with it; a signal in between runs the new handler, which
    // the host asked for anyway.
    handler.with_info.store(with_info, std::memory_order_release);
    handler.address.store(with_info ? reinterpret_cast<void*>(action->sa_sigaction)
                                    : reinterpret_cast<void*>(action->sa_handler),
                          std::memory_order_release);
    struct sigaction wrapped = *action;
    wrapped.sa_flags |= SA_SIGINFO;
    wrapped.sa_sigaction = wrapper;
    result = install(signal, &wrapped, previous);
  } else {
    result = install(signal, action, previous);
  }
  if (result == 0 && previous != nullptr && is_wrapper(*previous)) {
    if (had_info) {
      previous->sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(had);
    } else {
      previous->sa_flags &= ~SA_SIGINFO;
      previous->sa_handler = reinterpret_cast<void (*)(int)>(had);
    }
  }
  return result;
}

}  // namespace zel_sim::host_signals
