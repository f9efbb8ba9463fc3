#include "faults/busy_before_sentinel.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "common/user_memory.h"
#include "nodes/node_registry.h"
#include "time/virtual_time.h"

namespace zel_sim::busy_before_sentinel {

namespace {

bool sentinel_written(std::uint64_t address) {
  std::array<std::uint8_t, 8> head{};
  // The host may have let go of the transport meanwhile: read it as the kernel would.
  if (!user_memory::copy_from(head.data(), address, head.size())) return false;
  return std::all_of(head.begin(), head.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

// A node's armed fault fires on the first clock read that finds its sentinel written.
void fire_if_due(State& s) {
  Arming& a = s.busy_before_sentinel;
  if (!a.armed.load(std::memory_order_acquire)) return;
  if (!sentinel_written(a.transport.load(std::memory_order_relaxed))) return;
  if (a.armed.exchange(false, std::memory_order_acq_rel) == false) return;  // another thread fired it
  const std::uint32_t now = config::load(s.space, abi::reg::hsp_mark);
  // A host that already posted a mark of its own did not wait: the bootloader takes that mark.
  if ((now & 0xFFFF) != 0) return;
  const std::uint32_t busy = (now & 0xFFFF0000u) | a.busy_low.load(std::memory_order_relaxed);
  // Announced before it stands, so that the device thread never finds the mark without knowing
  // it for its own.
  a.raised.store(true, std::memory_order_release);
  const nodes::Serving serving(s);
  if (!config::exchange(abi::reg::hsp_mark, now, busy)) a.raised.store(false, std::memory_order_release);
}

// A monotonic clock was read (any thread, no lock held or taken).
void on_clock_read() {
  for (std::size_t i = 0; i < nodes::count_created(); ++i) fire_if_due(nodes::at(i));
}

}  // namespace

void arm(std::uint16_t low, std::uint64_t transport_address) {
  Arming& a = nodes::current().busy_before_sentinel;
  a.busy_low.store(low, std::memory_order_relaxed);
  a.transport.store(transport_address, std::memory_order_relaxed);
  a.raised.store(false, std::memory_order_relaxed);
  a.armed.store(true, std::memory_order_release);
  virtual_time::watch_host_clock_reads(&on_clock_read);
}

void disarm() {
  Arming& a = nodes::current().busy_before_sentinel;
  a.armed.store(false, std::memory_order_release);
  a.raised.store(false, std::memory_order_release);
}

bool take_raised(std::uint32_t mark_register) {
  Arming& a = nodes::current().busy_before_sentinel;
  if (!a.raised.load(std::memory_order_acquire)) return false;
  if ((mark_register & 0xFFFF) != a.busy_low.load(std::memory_order_relaxed)) return false;
  a.raised.store(false, std::memory_order_release);
  return true;
}

}  // namespace zel_sim::busy_before_sentinel
