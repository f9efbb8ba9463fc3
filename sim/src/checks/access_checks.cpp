#include "checks/access_checks.h"

#include <bit>
#include <string>

#include <fmt/format.h>

#include <zel_support/counted.h>

#include "bus/bar_access.h"
#include "bus/config_space.h"
#include "common/device_abi.h"
#include "nodes/state.h"
#include "time/host_signals.h"

namespace zel_sim::access_checks {

namespace {

using abi::reg::autoloader_control;
using abi::reg::ccsr;
using abi::reg::hsp_exchange;
using abi::reg::hsp_mark;

constexpr std::int64_t ns_per_ms = 1'000'000;
constexpr std::int64_t mark_timeout_ns = 10'000 * ns_per_ms;
constexpr std::int64_t autoloader_timeout_ns = 2'000 * ns_per_ms;
// How far past its deadline a wait may still read: one poll interval and the real time of the
// loop around it, generously (a loaded machine); a wait with a wrong timeout is off by seconds.
constexpr std::int64_t deadline_slack_ns = 250 * ns_per_ms;
// How long before its first read the device sees a wait may have started: the host reads its
// clock for the deadline just before that read, and a loaded machine can preempt it in between.
constexpr std::int64_t deadline_lead_ns = 50 * ns_per_ms;
constexpr std::uint32_t all_exchange_buffers = 0xFFFF;

bool is_hsp(std::uint32_t offset) { return offset == hsp_mark || offset == hsp_exchange; }
std::size_t hsp_slot(std::uint32_t offset) { return offset == hsp_mark ? 0 : 1; }
bool is_polled(std::uint32_t offset) { return is_hsp(offset) || offset == autoloader_control; }

// Whether a read of `value` ends the host's wait on `offset`: every mark wait waits for the low
// half to read 0, the autoloader wait for bit 8 to drop.
bool wait_satisfied(std::uint32_t offset, std::uint64_t value) {
  return offset == autoloader_control ? (value & 0x100) == 0 : (value & 0xFFFF) == 0;
}

std::string describe(const BarAccess& a) {
  return a.write ? fmt::format("write 0x{:x} to 0x{:x}", a.value, a.offset) : fmt::format("read of 0x{:x}", a.offset);
}

std::string register_name(std::uint32_t offset) { return offset == ccsr ? "CCSR" : "HSP register"; }

std::optional<unsigned> exchange_instance(std::uint32_t offset) {
  for (unsigned i = 0; i < 16; ++i) {
    if (abi::reg::exchange_buffer(i) == offset) return i;
  }
  return std::nullopt;
}

std::uint32_t operational(unsigned instance) {
  return instance < 8 ? abi::reg::exchange_buffer_primary : abi::reg::exchange_buffer_secondary;
}

bool bootloader_installed(const State& s) { return s.load.stage != LoadStage::off; }

// Every mark write is read back. CCSR is read back where the exchange-buffer guard writes it,
// around a load; the configuration replay writes its records once and reads nothing back.
bool owes_read_back(const State& s, std::uint32_t offset) {
  return is_hsp(offset) || (offset == ccsr && bootloader_installed(s));
}

void settle_read_back(State& s, const std::string& next) {
  AccessChecks& c = s.access;
  if (!c.owed_read_back) return;
  const BarAccess& w = *c.owed_read_back;
  log_violation(s, fmt::format("{} write 0x{:x} to 0x{:x} not read back before the next {}", register_name(w.offset),
                               w.value, w.offset, next));
  c.owed_read_back.reset();
}

void end_poll(State& s, AccessChecks::ThreadWait& w, std::int64_t now_ns) {
  if (!w.poll) return;
  const AccessChecks::Poll poll = *w.poll;
  w.poll.reset();
  // A wait that ended on the value it waited for did not give up. (Every change the device
  // makes ends unobserved reads first, config_space.h, so the host's last read is the last one
  // seen.) One that ended on another value gave up, even if the register reads its value now.
  if (wait_satisfied(poll.offset, poll.last_value)) return;
  const std::int64_t limit = poll.offset == autoloader_control ? autoloader_timeout_ns : mark_timeout_ns;
  const std::int64_t lasted = now_ns - poll.first_ns;
  // A host told to stop ends its waits at once: that is not giving up.
  if (lasted + deadline_lead_ns < limit && !host_signals::taken_by(s, now_ns)) {
    log_violation(s, fmt::format("wait on 0x{:x} gave up after {} ms, before its {} ms deadline", poll.offset,
                                 lasted / ns_per_ms, limit / ns_per_ms));
  } else if (lasted > limit + deadline_slack_ns) {
    log_violation(s, fmt::format("wait on 0x{:x} polled for {} ms, past its {} ms deadline", poll.offset,
                                 lasted / ns_per_ms, limit / ns_per_ms));
  }
}

// A read of `a.offset` that may belong to a wait.
void on_poll_read(State& s, AccessChecks::ThreadWait& w, const BarAccess& a) {
  // A read after one that satisfied the wait begins the next wait.
  if (w.poll && w.poll->offset == a.offset && !wait_satisfied(a.offset, w.poll->last_value)) {
    AccessChecks::Poll& poll = *w.poll;
    if (!poll.reported && w.sleeps == 0) {
      log_violation(s, fmt::format("wait on 0x{:x} read it again without sleeping 100 us", a.offset));
      poll.reported = true;
    } else if (!poll.reported && w.wrong_sleep_ns) {
      log_violation(s, fmt::format("wait on 0x{:x} slept {} us between reads, expected 100 us", a.offset,
                                   *w.wrong_sleep_ns / 1000));
      poll.reported = true;
    }
    poll.last_value = a.value;
    ++poll.reads;
    if (a.offset == hsp_exchange) s.access.exchange_ready = wait_satisfied(a.offset, a.value);
    return;
  }
  end_poll(s, w, a.time_ns);
  w.poll = AccessChecks::Poll{a.offset, a.time_ns, a.value, 1, false};
  if (a.offset == hsp_exchange) {
    ++s.access.exchange_waits;
    s.access.exchange_ready = wait_satisfied(a.offset, a.value);
  }
}

// A hand-over gives the device the pages and the register: the host first waits until the device
// is done with the previous one (its wait after that hand-over) and then waits once more before
// the next (the wait at the start of each step), so a device that set 0x3030 again in between is
// never handed a step on top of its own.
void on_hand_over(State& s, const BarAccess& a) {
  AccessChecks& c = s.access;
  if (c.exchange_waits < c.exchange_waits_owed || !c.exchange_ready) {
    log_violation(s, fmt::format("hand-over mark {} on 0x3030 without a completed wait for 0x3030 to read 0 before it",
                                 a.value & 0xFFFF));
  }
  c.exchange_waits = 0;
  c.exchange_waits_owed = 2;
  c.exchange_ready = false;
}

void on_hsp_write(State& s, const BarAccess& a, std::optional<std::uint32_t> before) {
  AccessChecks& c = s.access;
  if ((a.value >> 16) != 0) {
    log_violation(s, fmt::format("HSP register 0x{:x} written with 0x{:x}: a mark has an upper half of 0", a.offset,
                                 a.value));
  }
  if ((a.value & 0xFFFF) == 0) {
    c.hsp_cleared[hsp_slot(a.offset)] = true;
    return;
  }
  ++c.host_marks[hsp_slot(a.offset)];
  if (!bootloader_installed(s)) {
    log_violation(s, fmt::format("HSP register 0x{:x} written with mark {} while no bootloader or application runs",
                                 a.offset, a.value & 0xFFFF));
  } else if (before && (*before & 0xFFFF) != 0) {
    // The device has not taken the last mark there, or is busy on its own: a host that waited
    // for the low half to read 0 never writes over it.
    log_violation(s, fmt::format("HSP register 0x{:x} written with mark {} while it holds {}: the device has not "
                                 "cleared it",
                                 a.offset, a.value & 0xFFFF, *before & 0xFFFF));
  }
  if (a.offset == hsp_exchange && (s.load.stage == LoadStage::batches || s.load.stage == LoadStage::sentinel)) {
    log_violation(s, fmt::format("HSP register 0x3030 written with mark {} while the bootloader runs: its marks go "
                                 "on 0x302c",
                                 a.value & 0xFFFF));
  }
  if (a.offset == hsp_exchange) {
    on_hand_over(s, a);
  } else {
    // An announcement: the session's first hand-over needs only the wait that follows it.
    c.exchange_waits = 0;
    c.exchange_waits_owed = 1;
    c.exchange_ready = false;
  }
}

void on_exchange_write(State& s, const BarAccess& a, unsigned instance) {
  AccessChecks& c = s.access;
  const std::uint32_t bit = 1u << instance;
  c.exchange_written |= bit;
  if (a.value == abi::reg::exchange_buffer_parked) {
    c.exchange_parked |= bit;
    return;
  }
  c.exchange_parked &= ~bit;
  if (a.value != operational(instance)) {
    log_violation(s, fmt::format("exchange buffer {} (0x{:x}) written with 0x{:x}, expected 0x{:x} (parked) or "
                                 "0x{:x} (in operation)",
                                 instance, a.offset, a.value, abi::reg::exchange_buffer_parked, operational(instance)));
  }
}

void on_ccsr_write(State& s, const BarAccess& a) {
  AccessChecks& c = s.access;
  const std::uint32_t written = c.exchange_written;
  c.exchange_written = 0;
  if (written != all_exchange_buffers) {
    log_violation(s, fmt::format("CCSR written with 0x{:x} after {} of the sixteen exchange buffer registers", a.value,
                                 std::popcount(written)));
    return;
  }
  const std::uint32_t before = s.load.ccsr_before;
  if (c.exchange_parked == all_exchange_buffers) {
    if (a.value != (before & ~abi::reg::ccsr_load_bits)) {
      log_violation(s, fmt::format("CCSR written with 0x{:x} while the exchange buffers are parked, expected 0x{:x}",
                                   a.value, before & ~abi::reg::ccsr_load_bits));
    }
  } else if (c.exchange_parked == 0) {
    if (a.value != before) {
      log_violation(s, fmt::format("CCSR written with 0x{:x} while the exchange buffers are in operation, expected "
                                   "0x{:x} as before the load",
                                   a.value, before));
    }
  } else {
    log_violation(s, fmt::format("CCSR written with 0x{:x} while the exchange buffers are part parked, part in "
                                 "operation",
                                 a.value));
  }
}

// A step of the host other than a mark, at `now_ns`: after an interrupt signal, it withdraws the
// marks that still stand (the host releases the device rather than waiting for them).
void withdraw_standing_marks(State& s, std::int64_t now_ns) {
  if (!host_signals::taken_by(s, now_ns)) return;
  AccessChecks& c = s.access;
  for (const std::uint32_t offset : {hsp_mark, hsp_exchange}) {
    const std::size_t slot = hsp_slot(offset);
    // A busy mark of the device's own stands for no mark of the host's.
    if (c.host_marks[slot] > 0 && (config::load(offset) & 0xFFFF) != 0 && !device_pace::busy_standing(s, offset)) {
      c.withdrawn_mark[slot] = c.host_marks[slot];
    }
  }
}

// The autoloader takes its registers only between starts: while bit 8 of 0x2068 reads 1 (as it
// stood before this write) a write to 0x2068, 0x206C or 0x2070 reaches a busy autoloader.
void check_autoloader_idle(State& s, const BarAccess& a, std::optional<std::uint32_t> before) {
  using abi::reg::autoloader_data;
  using abi::reg::autoloader_zone;
  if (a.offset != autoloader_control && a.offset != autoloader_zone && a.offset != autoloader_data) return;
  const std::uint32_t control = a.offset == autoloader_control ? before.value_or(0) : config::load(autoloader_control);
  if ((control & 0x100) == 0) return;
  log_violation(s, fmt::format("autoloader register 0x{:x} written with 0x{:x} while the autoloader is busy",
                               a.offset, a.value));
}

}  // namespace

void on_access(State& s, const BarAccess& a, std::optional<std::uint32_t> before) {
  AccessChecks& c = s.access;
  if (c.trace.size() < trace_limit) {
    c.trace.push_back(a);
  } else {
    ++c.trace_dropped;
  }
  const bool whole_register = a.width == 4 && a.offset % 4 == 0;
  // An access by an instruction the handler only single-stepped (width 0) is recorded as a read
  // of unknown width: nothing says it was not one aligned word.
  if (a.width != 0 && !whole_register) {
    log_violation(s, fmt::format("configuration space {} of {} at 0x{:x}: registers take one aligned 32-bit access",
                                 a.write ? "write" : "read", zel_support::counted(a.width, "byte"), a.offset));
  }
  bool read_back = false;
  if (c.owed_read_back) {
    if (!a.write && a.offset == c.owed_read_back->offset) {
      c.owed_read_back.reset();
      read_back = true;
    } else {
      settle_read_back(s, describe(a));
    }
  }
  configuration_replay::on_access(s, a);
  AccessChecks::ThreadWait& w = c.waits[a.thread];
  if (!whole_register) {
    end_poll(s, w, a.time_ns);
  } else {
    autoloader_stream::on_access(s, a);
    if (!a.write && is_polled(a.offset) && !read_back) {
      on_poll_read(s, w, a);
    } else if (!read_back) {
      end_poll(s, w, a.time_ns);
    }
  }
  w.sleeps = 0;
  w.wrong_sleep_ns.reset();
  if (!whole_register) return;
  if (!a.write) return;
  if (owes_read_back(s, a.offset)) c.owed_read_back = a;
  check_autoloader_idle(s, a, before);
  if (is_hsp(a.offset)) {
    on_hsp_write(s, a, before);
  } else {
    withdraw_standing_marks(s, a.time_ns);
  }
  if (!bootloader_installed(s)) return;
  if (const auto instance = exchange_instance(a.offset)) on_exchange_write(s, a, *instance);
  if (a.offset == ccsr) on_ccsr_write(s, a);
}

void on_sleep(State& s, int thread, std::int64_t ns) {
  const auto found = s.access.waits.find(thread);
  if (found == s.access.waits.end()) return;  // a thread that never read the BAR
  AccessChecks::ThreadWait& w = found->second;
  ++w.sleeps;
  if (ns != poll_interval_ns) w.wrong_sleep_ns = ns;
  // Reads that pass unobserved sit between these sleeps: each sleep is one interval of the wait.
  if (bar_access::reads_pass() && w.poll && !w.poll->reported && w.wrong_sleep_ns) {
    log_violation(s, fmt::format("wait on 0x{:x} slept {} us between reads, expected 100 us", w.poll->offset,
                                 ns / 1000));
    w.poll->reported = true;
  }
}

void on_kernel_event(State& s, int thread, std::int64_t now_ns, bool request) {
  settle_read_back(s, "request");
  withdraw_standing_marks(s, now_ns);
  configuration_replay::on_kernel_event(s, request);
  const bool released = s.files.empty();
  for (auto& [waiting, w] : s.access.waits) {
    if (waiting != thread && !released) continue;
    end_poll(s, w, now_ns);
    w.sleeps = 0;
    w.wrong_sleep_ns.reset();
  }
}

bool reads_may_pass(const State& s, int thread) {
  const AccessChecks& c = s.access;
  const auto found = c.waits.find(thread);
  if (found == c.waits.end() || !found->second.poll) return false;
  const AccessChecks::Poll& poll = *found->second.poll;
  return poll.reads >= 2 && !poll.reported && !c.owed_read_back && !wait_satisfied(poll.offset, poll.last_value) &&
         !c.stream.read_owed;
}

bool mark_withdrawn(const State& s, std::uint32_t offset) {
  const std::size_t slot = hsp_slot(offset);
  return s.access.withdrawn_mark[slot] == s.access.host_marks[slot];
}

void after_icu_reset(State& s) {
  s.access.icu_reset_seen = true;
  s.access.hsp_cleared = {};
  configuration_replay::after_icu_reset(s);
}

}  // namespace zel_sim::access_checks
