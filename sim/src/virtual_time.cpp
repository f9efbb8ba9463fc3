#include "virtual_time.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "bar_access.h"
#include "config_space.h"
#include "device_abi.h"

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

void declare_stall(Player player, const WatchedState& seen) {
  std::lock_guard lock(stall_mutex);
  declared[static_cast<std::size_t>(player)] = seen;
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
  const WatchedState now = watched();
  for (const auto& seen : declared) {
    if (seen && *seen == now) return true;
  }
  return false;
}

bool is_host_thread() {
  const pid_t host = host_thread.load(std::memory_order_acquire);
  return host != 0 && host == this_thread();
}

void kernel_changed() { kernel_counter.fetch_add(1, std::memory_order_acq_rel); }

void set_host_thread() { host_thread.store(this_thread(), std::memory_order_release); }

void clear_host_thread() { host_thread.store(0, std::memory_order_release); }

void set_enabled(bool enabled) { skipping.store(enabled, std::memory_order_release); }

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
  if (!stalled_now()) return false;
  skipped.fetch_add(static_cast<std::int64_t>(duration.tv_sec) * ns_per_s + duration.tv_nsec,
                    std::memory_order_acq_rel);
  return true;
}

}  // namespace zel_sim::virtual_time
