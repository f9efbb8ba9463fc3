#include "virtual_time.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "bar_access.h"
#include "config_space.h"
#include "device_abi.h"
#include "real.h"

namespace zel_sim::virtual_time {

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;
// A sleep longer than this is never skipped (nor summed into the offset): no wait of the host
// comes near it, and the sum could overflow.
constexpr time_t longest_skipped_s = 24 * 3600;

// Read on every clock call, also before the library's constructors ran: constant-initialized.
constinit std::atomic<std::int64_t> skipped{0};
constinit std::atomic<pid_t> host_thread{0};
constinit std::atomic<bool> skipping{true};
constinit std::atomic<bool> skipping_by_default{true};  // as the environment chose
constinit std::atomic<std::uint64_t> kernel_counter{0};

constinit std::mutex stall_mutex;
std::optional<WatchedState> declared[2];  // by Player
std::optional<std::int64_t> declared_until[2];  // by Player: the stall ends at this time
std::int64_t declared_since[2]{};                // by Player: when it was first declared as it stands

pid_t this_thread() {
  static thread_local const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace

WatchedState watched() {
  WatchedState now;
  now.kernel_changes = kernel_counter.load(std::memory_order_acquire);
  now.registers = {config::load(abi::reg::autoloader_control), config::load(abi::reg::hsp_mark),
                   config::load(abi::reg::hsp_exchange)};
  return now;
}

namespace {

// The monotonic clock as the host reads it, virtual time included.
std::int64_t now_ns() {
  timespec now{};
  real::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec + skipped.load(std::memory_order_acquire);
}

// How far a sleep of `ahead_ns` may move the clock while a declared stall holds (lock held):
// the sleep itself, or, when the only stall that holds ends at a time its player named, as far as
// the stall has lasted so far, and never past its end (nothing happens before it, as a host that
// overslept would find). A host polling through such a stall reaches its end in a few dozen
// sleeps, and one that gives up at its own, shorter deadline does so within twice that deadline.
// nullopt when no stall holds for that long.
std::optional<std::int64_t> stall_skip(std::int64_t ahead_ns) {
  const WatchedState now = watched();
  std::optional<std::int64_t> clock;
  std::optional<std::int64_t> skip;
  for (std::size_t player = 0; player < 2; ++player) {
    if (!declared[player] || *declared[player] != now) continue;
    if (!declared_until[player]) return ahead_ns;
    if (!clock) clock = now_ns();
    const std::int64_t to_end = *declared_until[player] - *clock;
    if (ahead_ns > to_end) continue;
    const std::int64_t step = std::min(to_end, std::max(ahead_ns, *clock - declared_since[player]));
    skip = std::min(skip.value_or(step), step);
  }
  return skip;
}

}  // namespace

void declare_stall(Player player, const WatchedState& seen, std::optional<std::int64_t> until_ns) {
  std::lock_guard lock(stall_mutex);
  const auto i = static_cast<std::size_t>(player);
  if (declared[i] != seen || declared_until[i] != until_ns) declared_since[i] = now_ns();
  declared[i] = seen;
  declared_until[i] = until_ns;
}

void withdraw_stall(Player player) {
  bool was_declared = false;
  {
    std::lock_guard lock(stall_mutex);
    auto& seen = declared[static_cast<std::size_t>(player)];
    was_declared = seen.has_value();
    seen.reset();
  }
  // The device may change a register now: the host's reads must be seen again.
  if (was_declared) bar_access::observe_reads();
}

bool stalled_now() {
  std::lock_guard lock(stall_mutex);
  return stall_skip(0).has_value();
}

bool is_host_thread() {
  const pid_t host = host_thread.load(std::memory_order_acquire);
  return host != 0 && host == this_thread();
}

void kernel_changed() { kernel_counter.fetch_add(1, std::memory_order_acq_rel); }

void set_host_thread() { host_thread.store(this_thread(), std::memory_order_release); }

void clear_host_thread() { host_thread.store(0, std::memory_order_release); }

void set_enabled(bool enabled) { skipping.store(enabled, std::memory_order_release); }

bool enabled() { return skipping.load(std::memory_order_acquire); }

void set_default(bool enabled) {
  skipping_by_default.store(enabled, std::memory_order_release);
  set_enabled(enabled);
}

void restore_default() {
  set_enabled(skipping_by_default.load(std::memory_order_acquire));
  {
    std::lock_guard lock(stall_mutex);
    for (auto& seen : declared) seen.reset();
  }
  bar_access::observe_reads();
}

std::int64_t skipped_ns() { return skipped.load(std::memory_order_acquire); }

bool is_monotonic(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
         clock == CLOCK_BOOTTIME;
}

void shift(timespec& reading) {
  const std::int64_t ahead = skipped.load(std::memory_order_acquire);
  if (ahead == 0) return;
  const std::int64_t ns = reading.tv_nsec + ahead % ns_per_s;
  reading.tv_sec += static_cast<time_t>(ahead / ns_per_s + ns / ns_per_s);
  reading.tv_nsec = static_cast<long>(ns % ns_per_s);
}

bool skip_sleep(const timespec& duration) {
  if (!skipping.load(std::memory_order_acquire)) return false;
  if (!is_host_thread()) return false;
  if (duration.tv_sec < 0 || duration.tv_sec > longest_skipped_s || duration.tv_nsec < 0 ||
      duration.tv_nsec >= ns_per_s) {
    return false;
  }
  const std::int64_t ns = static_cast<std::int64_t>(duration.tv_sec) * ns_per_s + duration.tv_nsec;
  std::lock_guard lock(stall_mutex);
  const auto skip = stall_skip(ns);
  if (!skip) return false;
  skipped.fetch_add(*skip, std::memory_order_acq_rel);
  return true;
}

}  // namespace zel_sim::virtual_time
