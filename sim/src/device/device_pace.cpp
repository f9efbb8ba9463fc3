#include "device/device_pace.h"

#include <algorithm>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "device/hsp_acknowledge.h"
#include "nodes/state.h"
#include "time/virtual_time.h"

namespace zel_sim::device_pace {

namespace {

using abi::reg::autoloader_control;
using abi::reg::hsp_exchange;
using abi::reg::hsp_mark;

constexpr std::uint32_t low_half = 0xFFFF;

// 0x2068, 0x302C, 0x3030 in DevicePace::written_ns; nullopt for any other register.
std::optional<std::size_t> written_slot(std::uint32_t offset) {
  if (offset == autoloader_control) return 0;
  if (offset == hsp_mark) return 1;
  if (offset == hsp_exchange) return 2;
  return std::nullopt;
}

std::size_t hsp_slot(std::uint32_t offset) { return offset == hsp_mark ? 0 : 1; }

// Whether `due_ns` has come; otherwise the round notes it as the end of its stall.
// The device stands its own busy mark on `offset` right after the host's read `a` found it at 0.
void raise_busy(State& s, std::uint32_t offset, const BarAccess& a) {
  const auto now = static_cast<std::uint32_t>(a.value);
  const std::uint32_t busy = (now & ~low_half) | busy_low;
  if (config::exchange(offset, now, busy)) s.pace.busy[hsp_slot(offset)] = DevicePace::Busy{busy, a.time_ns};
}

bool reached(State& s, std::int64_t due_ns) {
  if (virtual_time::now_ns(s) >= due_ns) return true;
  s.pace.next_due_ns = std::min(s.pace.next_due_ns.value_or(due_ns), due_ns);
  return false;
}

}  // namespace

bool slow(const State& s) { return s.pace.pace == Pace::slow && virtual_time::enabled(); }

bool answer_due(State& s, std::uint32_t offset) {
  const auto slot = written_slot(offset);
  if (!slow(s) || !slot) return true;
  const std::int64_t delay = offset == autoloader_control ? autoloader_answer_ns : mark_answer_ns;
  return reached(s, s.pace.written_ns[*slot] + delay);
}

bool busy_standing(const State& s, std::uint32_t offset) {
  const auto& busy = s.pace.busy[hsp_slot(offset)];
  return busy && config::load(offset) == busy->value;
}

void after_host_access(State& s, const BarAccess& a) {
  if (a.width != 4 || a.offset % 4 != 0) return;
  DevicePace& p = s.pace;
  if (a.write) {
    if (const auto slot = written_slot(a.offset)) p.written_ns[*slot] = a.time_ns;
    if (a.offset == hsp_exchange && (a.value & low_half) != 0) p.busy_after_hand_over = false;
    return;
  }
  if ((a.value & low_half) != 0 || !slow(s)) return;
  if (a.offset == hsp_exchange) {
    // The host read 0x3030 at 0 after a hand-over there: the wait that ended the hand-over.
    // Before its next one it must wait again, because the device may be busy meanwhile; so it is.
    const AccessChecks& c = s.access;
    if (s.load.stage != LoadStage::started || p.busy_after_hand_over) return;
    if (c.exchange_waits_owed != 2 || c.exchange_waits != 1 || !c.exchange_ready) return;
    p.busy_after_hand_over = true;
    raise_busy(s, hsp_exchange, a);
  } else if (a.offset == hsp_mark) {
    // The host read 0x302C at 0 after the last batch: before the execute sentinel it must wait
    // again, because the bootloader may still be busy with the batches; so it is (unless the
    // fault that keeps it busy for good plays that part).
    const LoadState& load = s.load;
    if (load.stage != LoadStage::batches || load.batches.empty() ||
        load.batches.size() * abi::table_slots < load.tile_count || s.faults.busy_before_sentinel) {
      return;
    }
    if (p.busy_before_sentinel_of == s.autoloader.installs) return;
    p.busy_before_sentinel_of = s.autoloader.installs;
    raise_busy(s, hsp_mark, a);
  }
}

bool poll(State& s) {
  bool cleared = false;
  for (const std::uint32_t offset : {hsp_mark, hsp_exchange}) {
    auto& busy = s.pace.busy[hsp_slot(offset)];
    if (!busy) continue;
    // The host wrote over it (the protocol log says so): the device is not busy any more.
    if (config::load(offset) != busy->value) {
      busy.reset();
      continue;
    }
    if (!reached(s, busy->since_ns + mark_answer_ns)) continue;
    cleared = config::exchange(offset, busy->value, hsp_acknowledged) || cleared;
    busy.reset();
  }
  return cleared;
}

void begin_round(State& s) { s.pace.next_due_ns.reset(); }

void reset(State& s) {
  const Pace pace = s.pace.pace_by_default;
  s.pace = {};
  s.pace.pace = pace;
  s.pace.pace_by_default = pace;
}

}  // namespace device_pace
