// A node's device thread: polls the node's config space the way the device's own logic
// would see it. Each node has its own.
#include "device/device_thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "common/real.h"
#include "device/device_model_control.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"
#include "time/virtual_time.h"

namespace zel_sim {

namespace {

// Between rounds the thread pauses: a quarter of a millisecond while the host is active, a
// millisecond once nothing changed for a while, so an idle device costs next to nothing. A host
// that sleeps for real is waiting for the device, and wakes it first (wake_device_thread): the
// device then answers at once, however long its pause, and does not have to poll every few
// microseconds to answer promptly. After a round that changed something, and for a caller that
// waits for rounds (wait_device_rounds), the next round follows shortly: an answer may take the
// device more than one round.
constexpr long active_pause_ns = 250'000;
constexpr long idle_pause_ns = 1'000'000;
constexpr long busy_pause_ns = 20'000;
constexpr unsigned rounds_before_idle = 160;  // 40 ms without a change

// The pause ends early when `device_wake` no longer holds `seen`.
void pause(State& s, std::uint32_t seen, long pause_ns) {
  const timespec pause{0, pause_ns};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&s.device_wake), FUTEX_WAIT_PRIVATE, seen, &pause,
            nullptr, 0);
}

// The registers whose change means the host is talking to the device.
std::uint64_t activity() {
  return (std::uint64_t{config::load(abi::reg::autoloader_control)} << 32) ^
         (std::uint64_t{config::load(abi::reg::hsp_mark)} << 16) ^ config::load(abi::reg::hsp_exchange);
}

void* run(void* node) {
  // The host's signals are not the device's business.
  sigset_t all;
  sigfillset(&all);
  real::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  State& s = *static_cast<State*>(node);
  nodes::serve_from_now(s);
  unsigned quiet = 0;
  std::uint64_t seen = activity();
  for (;;) {
    // Read before the round: a wake while it runs ends the pause after it.
    const std::uint32_t wake = s.device_wake.load(std::memory_order_acquire);
    bool moved = false;
    bool held = false;
    bool awaited = false;
    {
      std::lock_guard lock(s.mutex);
      if (!s.device_thread_running) return nullptr;  // cannot happen in the parent; defensive
      held = s.device_held;
      if (held) {
        virtual_time::withdraw_stall(s, virtual_time::Player::model);
      } else {
        // What the round decides is judged against what stood before it looked.
        const WatchedState before = virtual_time::watched(s);
        moved = device_model::round(s);
        if (s.waits_for_host) {
          virtual_time::declare_stall(s, virtual_time::Player::model, before, s.pace.next_due_ns);
        } else {
          virtual_time::withdraw_stall(s, virtual_time::Player::model);
        }
        ++s.rounds;
        awaited = s.rounds < s.rounds_awaited;
      }
    }
    if (held) {
      pause(s, wake, active_pause_ns);
      continue;
    }
    s.round_done.notify_all();
    const std::uint64_t now = activity();
    if (moved || now != seen) {
      quiet = 0;
      seen = now;
    } else if (quiet < rounds_before_idle) {
      ++quiet;
    }
    pause(s, wake, moved || awaited ? busy_pause_ns : quiet < rounds_before_idle ? active_pause_ns : idle_pause_ns);
  }
}

}  // namespace

void ensure_device_thread(State& s) {
  if (s.device_thread_running) return;
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  s.device_thread_running = pthread_create(&thread, &attributes, run, &s) == 0;
  pthread_attr_destroy(&attributes);
}

void wake_device_thread(State& s) {
  s.device_wake.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&s.device_wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace zel_sim
