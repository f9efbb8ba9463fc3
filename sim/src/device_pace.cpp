#include "device_pace.h"

#include <algorithm>

#include "config_space.h"
#include "device_abi.h"
#include "hsp_acknowledge.h"
#include "register_bus.h"
#include "state.h"
#include "virtual_time.h"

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
bool reached(State& s, std::int64_t due_ns) {
  if (bus::host_now_ns() >= due_ns) return true;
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

void stand_busy(State& s, std::uint32_t offset, std::uint32_t value) {
  s.pace.busy[hsp_slot(offset)] = DevicePace::Busy{value, bus::host_now_ns()};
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
  // The host read 0x3030 at 0 after a hand-over there: the wait that ended the hand-over. Before
  // its next one it must wait again, because the device may be busy meanwhile; so it is.
  if (a.offset != hsp_exchange || (a.value & low_half) != 0 || !slow(s)) return;
  if (s.load.stage != LoadStage::started || p.busy_after_hand_over) return;
  const AccessChecks& c = s.access;
  if (c.exchange_waits_owed != 2 || c.exchange_waits != 1 || !c.exchange_ready) return;
  p.busy_after_hand_over = true;
  const auto now = static_cast<std::uint32_t>(a.value);
  const std::uint32_t busy = (now & ~low_half) | busy_low;
  if (config::exchange(hsp_exchange, now, busy)) p.busy[hsp_slot(hsp_exchange)] = DevicePace::Busy{busy, a.time_ns};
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
