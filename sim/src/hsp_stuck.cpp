/*
 * Holds one fault per process in atomics that apply fills and filter_store reads without a lock.
 */
#include "hsp_stuck.h"

#include <atomic>

#include "config_space.h"

namespace zel_sim::hsp_stuck {

namespace {

std::atomic<bool> active{false};
std::atomic<std::uint32_t> stuck_offset{0};
std::atomic<std::uint32_t> stuck_low{0};

}  // namespace

void apply(State& s) {
  const bool now = s.faults.hsp_stuck.has_value();
  if (now) {
    stuck_offset.store(s.faults.hsp_stuck->first);
    stuck_low.store(s.faults.hsp_stuck->second);
    // Patches the current value now, so the low half sticks before any later store.
    const std::uint32_t value = config::load(stuck_offset.load());
    config::store(stuck_offset.load(), (value & 0xFFFF0000u) | stuck_low.load());
  }
  active.store(now);
}

std::uint32_t filter_store(std::uint32_t offset, std::uint32_t value) {
  if (!active.load() || offset != stuck_offset.load()) return value;
  // With low half 0x0005, storing 0x00010000 leaves 0x00010005.
  return (value & 0xFFFF0000u) | stuck_low.load();
}

}  // namespace zel_sim::hsp_stuck
