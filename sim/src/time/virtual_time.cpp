#include "time/virtual_time.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "bus/bar_access.h"
#include "bus/config_space.h"
#include "common/device_abi.h"
#include "common/real.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"

namespace zel_sim::virtual_time {

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;
// A sleep longer than this is never skipped (nor summed into the offset): no wait of the host
// comes near it, and the sum could overflow.
constexpr time_t longest_skipped_s = 24 * 3600;

// Read on every clock call, also before the library's constructors ran: constant-initialized.
constinit std::atomic<bool> skipping{true};
constinit std::atomic<bool> skipping_by_default{true};  // as the environment chose
constinit std::atomic<std::int64_t> furthest{0};  // the most any node's clock skipped
constinit std::atomic<ClockReadWatcher> clock_read_watcher{nullptr};  // see host_read_clock
// The node the calling thread opened last, if any.
__attribute__((tls_model("initial-exec"))) thread_local State* host_of = nullptr;

int this_thread() {
  static thread_local const int tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

void raise_to(std::atomic<std::int64_t>& value, std::int64_t at_least) {
  std::int64_t now = value.load(std::memory_order_acquire);
  while (now < at_least && !value.compare_exchange_weak(now, at_least, std::memory_order_acq_rel)) {
  }
}

// How far the calling thread's monotonic clocks run ahead.
std::int64_t ahead_here() {
  return host_of != nullptr ? host_of->clock.skipped.load(std::memory_order_acquire)
                            : furthest.load(std::memory_order_acquire);
}

}  // namespace

WatchedState watched(State& s) {
  WatchedState now;
  now.kernel_changes = s.clock.kernel_counter.load(std::memory_order_acquire);
  now.registers = {config::load(s.space, abi::reg::autoloader_control), config::load(s.space, abi::reg::hsp_mark),
                   config::load(s.space, abi::reg::hsp_exchange)};
  return now;
}

namespace {

// How far a sleep of `ahead_ns` by a host of `s` may move its clock while a declared stall holds
// (its lock held): the sleep itself, or, when the only stall that holds ends at a time its player
// named, as far as the stall has lasted so far, and never past its end (nothing happens before
// it, as a host that overslept would find). A host polling through such a stall reaches its end
// in a few dozen sleeps, and one that gives up at its own, shorter deadline does so within twice
// that deadline. nullopt when no stall holds for that long.
std::optional<std::int64_t> stall_skip(State& s, std::int64_t ahead_ns) {
  const WatchedState now = watched(s);
  const NodeClock& c = s.clock;
  std::optional<std::int64_t> clock;
  std::optional<std::int64_t> skip;
  for (std::size_t player = 0; player < 2; ++player) {
    if (!c.declared[player] || *c.declared[player] != now) continue;
    if (!c.declared_until[player]) return ahead_ns;
    if (!clock) clock = now_ns(s);
    const std::int64_t to_end = *c.declared_until[player] - *clock;
    if (ahead_ns > to_end) continue;
    const std::int64_t step = std::min(to_end, std::max(ahead_ns, *clock - c.declared_since[player]));
    skip = std::min(skip.value_or(step), step);
  }
  return skip;
}

}  // namespace

void declare_stall(State& s, Player player, const WatchedState& seen, std::optional<std::int64_t> until_ns) {
  std::lock_guard lock(s.clock.stall_mutex);
  NodeClock& c = s.clock;
  const auto i = static_cast<std::size_t>(player);
  if (c.declared[i] != seen || c.declared_until[i] != until_ns) c.declared_since[i] = now_ns(s);
  c.declared[i] = seen;
  c.declared_until[i] = until_ns;
}

void withdraw_stall(State& s, Player player) {
  bool was_declared = false;
  {
    std::lock_guard lock(s.clock.stall_mutex);
    auto& seen = s.clock.declared[static_cast<std::size_t>(player)];
    was_declared = seen.has_value();
    seen.reset();
  }
  // The device may change a register now: the host's reads must be seen again.
  if (was_declared) bar_access::observe_reads(s);
}

bool stalled_now(State& s) {
  std::lock_guard lock(s.clock.stall_mutex);
  return stall_skip(s, 0).has_value();
}

void kernel_changed(State& s) { s.clock.kernel_counter.fetch_add(1, std::memory_order_acq_rel); }

HostBefore set_host_thread(State& s) {
  const HostBefore before{s.clock.host_thread.load(std::memory_order_acquire), host_of, true};
  // The thread's clock never goes back: the node's is brought up to it.
  raise_to(s.clock.skipped, ahead_here());
  host_of = &s;
  s.clock.host_thread.store(this_thread(), std::memory_order_release);
  return before;
}

void give_back_host_thread(State& s, const HostBefore& before) {
  if (!before.replaced) return;
  host_of = before.node;
  int self = this_thread();
  s.clock.host_thread.compare_exchange_strong(self, before.thread, std::memory_order_acq_rel);
}

State* host_node() { return host_of; }

void clear_host_thread() {
  for (std::size_t i = 0; i < nodes::count_created(); ++i) {
    nodes::at(i).clock.host_thread.store(0, std::memory_order_release);
  }
}

void set_enabled(bool enabled) { skipping.store(enabled, std::memory_order_release); }

bool enabled() { return skipping.load(std::memory_order_acquire); }

void set_default(bool enabled) {
  skipping_by_default.store(enabled, std::memory_order_release);
  set_enabled(enabled);
}

void restore_default(State& s) {
  set_enabled(skipping_by_default.load(std::memory_order_acquire));
  {
    std::lock_guard lock(s.clock.stall_mutex);
    for (auto& seen : s.clock.declared) seen.reset();
  }
  bar_access::observe_reads(s);
}

std::int64_t skipped_ns(const State& s) { return s.clock.skipped.load(std::memory_order_acquire); }

std::int64_t now_ns(const State& s) {
  timespec now{};
  real::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec + skipped_ns(s);
}

bool is_monotonic(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
         clock == CLOCK_BOOTTIME;
}

void shift(timespec& reading) {
  const std::int64_t ahead = ahead_here();
  if (ahead == 0) return;
  const std::int64_t ns = reading.tv_nsec + ahead % ns_per_s;
  reading.tv_sec += static_cast<time_t>(ahead / ns_per_s + ns / ns_per_s);
  reading.tv_nsec = static_cast<long>(ns % ns_per_s);
}

void host_read_clock(timespec& reading) {
  shift(reading);
  if (const ClockReadWatcher watcher = clock_read_watcher.load(std::memory_order_acquire)) watcher();
}

void watch_host_clock_reads(ClockReadWatcher watcher) { clock_read_watcher.store(watcher, std::memory_order_release); }

bool skip_sleep(const timespec& duration) {
  if (!skipping.load(std::memory_order_acquire)) return false;
  State* node = host_of;
  if (node == nullptr || node->clock.host_thread.load(std::memory_order_acquire) != this_thread()) return false;
  if (duration.tv_sec < 0 || duration.tv_sec > longest_skipped_s || duration.tv_nsec < 0 ||
      duration.tv_nsec >= ns_per_s) {
    return false;
  }
  const std::int64_t ns = static_cast<std::int64_t>(duration.tv_sec) * ns_per_s + duration.tv_nsec;
  std::lock_guard lock(node->clock.stall_mutex);
  const auto skip = stall_skip(*node, ns);
  if (!skip) return false;
  raise_to(furthest, node->clock.skipped.fetch_add(*skip, std::memory_order_acq_rel) + *skip);
  return true;
}

}  // namespace zel_sim::virtual_time
