/*
 * Forces one register's low half per node to a planned value, when applied and on later stores to
 * it.
 */
#include "faults/hsp_stuck.h"

#include <atomic>

#include "bus/config_space.h"
#include "nodes/node_registry.h"

namespace zel_sim::hsp_stuck {

void apply(State& s) {
  const nodes::Serving serving(s);
  StuckRegister& stuck = s.stuck;
  const bool now = s.faults.hsp_stuck.has_value();
  if (now) {
    stuck.offset.store(s.faults.hsp_stuck->first);
    stuck.low.store(s.faults.hsp_stuck->second);
    const std::uint32_t value = config::load(stuck.offset.load());
    config::store(stuck.offset.load(), (value & 0xFFFF0000u) | stuck.low.load());
  }
  // Set last, so a lock-free store that finds a fresh fault active also finds its offset and low
  // half.
  stuck.active.store(now);
}

std::uint32_t filter_store(std::uint32_t offset, std::uint32_t value) {
  const StuckRegister& stuck = nodes::current().stuck;
  if (!stuck.active.load() || offset != stuck.offset.load()) return value;
  return (value & 0xFFFF0000u) | stuck.low.load();
}

}  // namespace zel_sim::hsp_stuck
