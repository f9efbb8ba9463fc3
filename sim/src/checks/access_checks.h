// The checks that need every host access to the BAR in order (fed by the
// register bus, register_bus.h, with the state locked):
// - every register access is one aligned 32-bit load or store;
// - every write to an HSP register (0x302C, 0x3030), and every write to CCSR (0x2000) while a
//   bootloader is installed, is followed by one read of the same register before anything else
//   reaches the device;
// - a wait polls its register with one 100 µs sleep between reads, and a wait that gives up
//   does so at its deadline: 10 s for the HSP registers, 2 s for the autoloader (whatever the
//   register reads afterwards);
// - a non-zero mark is written only while a bootloader or an application runs on the device
//   (a replayed capture writes one outside), only over a low half of 0 (the device has taken
//   the last mark and is not busy), and only on 0x302C while the bootloader runs; after an ICU
//   reset both HSP registers are cleared before the autoloader starts;
// - the autoloader's registers are not written while it is busy;
// - while a bootloader is installed, an exchange buffer register is written only with its
//   parked or its operational value, CCSR only after all sixteen of them and with the value
//   that goes with their state;
// - every hand-over on 0x3030 (a mark written there) follows a completed wait for 0x3030 to
//   read 0 that began after the previous hand-over had been waited for: a session's first after
//   the wait that follows its announcement on 0x302C, every later one after the wait that ended
//   the previous hand-over and one more of its own;
// - a host that took an interrupt signal (host_signals.h) may end a wait early, and may release
//   the device while a mark it wrote still stands: the first write to the BAR other than a mark,
//   or kernel request, open, close, map or unmap after the signal withdraws every mark then
//   pending, and the device abandons a withdrawn mark instead of judging its hand-over. A host
//   that was not signalled is judged on what it left, as always;
// - the autoloader stream (autoloader_stream.h);
// - the replay of the expected configuration image (configuration_replay.h).
#pragma once

#include <time.h>

#include <array>
#include <map>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <zel_sim/sim.h>

#include "checks/autoloader_stream.h"
#include "checks/configuration_replay.h"

namespace zel_sim {

struct State;

struct AccessChecks {
  std::vector<BarAccess> trace;
  std::size_t trace_dropped = 0;

  std::optional<BarAccess> owed_read_back;  // a write still waiting for its read-back

  // The wait in progress on one host thread: reads of one register, each after one 100 µs sleep.
  struct Poll {
    std::uint32_t offset = 0;
    std::int64_t first_ns = 0;
    std::uint64_t last_value = 0;
    unsigned reads = 0;
    bool reported = false;  // its interval was already found wrong
  };
  struct ThreadWait {
    std::optional<Poll> poll;
    unsigned sleeps = 0;                         // sleeps since the thread's last observed access
    std::optional<std::int64_t> wrong_sleep_ns;  // one of them was not 100 µs
  };
  // By thread id, for each thread that read the BAR (a few at most).
  std::map<int, ThreadWait> waits;

  bool icu_reset_seen = false;
  std::array<bool, 2> hsp_cleared{};  // 0x302C, 0x3030 written with 0 since the ICU reset
  std::uint32_t exchange_written = 0;  // bit per instance, since the last CCSR write
  std::uint32_t exchange_parked = 0;   // bit per instance: its last value was the parked one

  // Since the last mark on 0x3030 or 0x302C: the waits on 0x3030 begun, how many the next
  // hand-over needs, and whether the last read of 0x3030 in a wait found its low half at 0.
  unsigned exchange_waits = 0;
  unsigned exchange_waits_owed = 1;
  bool exchange_ready = false;

  // Per HSP register (0x302C, 0x3030): the host's non-zero marks so far, and the number of the
  // one it withdrew after an interrupt signal.
  std::array<std::uint64_t, 2> host_marks{};
  std::array<std::optional<std::uint64_t>, 2> withdrawn_mark;

  AutoloaderStream stream;
  ConfigurationReplay replay;
};

namespace access_checks {

inline constexpr std::size_t trace_limit = 65536;
inline constexpr std::int64_t poll_interval_ns = 100'000;

// A host access, after the bus performed it (for reads, `value` is what the host got; for writes,
// `before` is what the register held before it).
void on_access(State& s, const BarAccess& access, std::optional<std::uint32_t> before = std::nullopt);
// A sleep of thread `thread`.
void on_sleep(State& s, int thread, std::int64_t ns);
// A kernel request (`request`), or an open, close, map or unmap, by host thread `thread` at
// `now_ns` on its clock. It ends that thread's wait only: another thread polling the node goes on
// polling, and its wait is judged on its own clock when it ends. Once no descriptor of the node
// is left open, every wait on it has ended.
void on_kernel_event(State& s, int thread, std::int64_t now_ns, bool request);
// Whether `thread` is in a wait whose register cannot satisfy it until the device acts, so that
// its further reads may pass unobserved while the device stays stalled.
bool reads_may_pass(const State& s, int thread);
// Whether the mark standing in HSP register `offset` is one the host withdrew after it was
// signalled (no mark written since), so that the device abandons it.
bool mark_withdrawn(const State& s, std::uint32_t offset);
// The ICU reset: the HSP registers must be cleared again.
void after_icu_reset(State& s);

}  // namespace access_checks

}  // namespace zel_sim
