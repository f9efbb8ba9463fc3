#include "busy_before_sentinel.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "config_space.h"
#include "device_abi.h"
#include "user_memory.h"

namespace zel_sim::busy_before_sentinel {

namespace {

// Read on every clock call of the process: constant-initialized atomics only.
constinit std::atomic<bool> armed{false};
constinit std::atomic<std::uint64_t> transport{0};
constinit std::atomic<std::uint32_t> busy_low{0};
constinit std::atomic<bool> raised{false};

bool sentinel_written(std::uint64_t address) {
  std::array<std::uint8_t, 8> head{};
  // The host may have let go of the transport meanwhile: read it as the kernel would.
  if (!user_memory::copy_from(head.data(), address, head.size())) return false;
  return std::all_of(head.begin(), head.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

}  // namespace

void arm(std::uint16_t low, std::uint64_t transport_address) {
  busy_low.store(low, std::memory_order_relaxed);
  transport.store(transport_address, std::memory_order_relaxed);
  raised.store(false, std::memory_order_relaxed);
  armed.store(true, std::memory_order_release);
}

void disarm() {
  armed.store(false, std::memory_order_release);
  raised.store(false, std::memory_order_release);
}

void on_clock_read() {
  if (!armed.load(std::memory_order_acquire)) return;
  if (!sentinel_written(transport.load(std::memory_order_relaxed))) return;
  if (armed.exchange(false, std::memory_order_acq_rel) == false) return;  // another thread fired it
  const std::uint32_t now = config::load(abi::reg::hsp_mark);
  // A host that already posted a mark of its own did not wait: the bootloader takes that mark.
  if ((now & 0xFFFF) != 0) return;
  const std::uint32_t busy = (now & 0xFFFF0000u) | busy_low.load(std::memory_order_relaxed);
  // Announced before it stands, so that the device thread never finds the mark without knowing
  // it for its own.
  raised.store(true, std::memory_order_release);
  if (!config::exchange(abi::reg::hsp_mark, now, busy)) raised.store(false, std::memory_order_release);
}

bool take_raised(std::uint32_t mark_register) {
  if (!raised.load(std::memory_order_acquire)) return false;
  if ((mark_register & 0xFFFF) != busy_low.load(std::memory_order_relaxed)) return false;
  raised.store(false, std::memory_order_release);
  return true;
}

}  // namespace zel_sim::busy_before_sentinel
