// The simulator's clock: while the host sleeps on a device that has stalled, the sleep is skipped
// and the process's monotonic clocks jump ahead by the time it asked for, so a host waiting out a
// 10-second deadline on a stuck register costs milliseconds of real time, and every deadline it
// measures and every timeout text stays exact. CLOCK_REALTIME stays real.
//
// A stall is declared by whoever plays the device, only when it has decided not to change a
// register until the host does something: it records what it reacts to (the registers 0x2068,
// 0x302C and 0x3030, and the fake kernel's change counter) as they stood before it looked. A
// sleep is skipped only while all of that still stands as recorded; a host that changed anything
// the device would react to (its own stores are visible to its own loads) sleeps for real until
// the device has looked again. Each player's next look replaces or withdraws its declaration, so
// a value that went away and came back is never mistaken for one that stood still: the host can
// never time out in virtual time before the device has seen its write.
//
// Only the thread that opened a device node last has its sleeps skipped, and only while that
// node is stalled. Each node keeps its own clock: the time its host threads skipped. A thread
// that opened a node reads the monotonic clocks ahead by its node's skipped time, so a node that
// stalls passes time for the threads waiting on it only, and another node's wait is measured as
// that node's time passes. A thread that opened no node reads them ahead by the most any node
// skipped. A thread that moves on to another node takes its time with it: the node's clock is
// brought up to the thread's, so that no thread's clock ever goes back.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <zel_sim/sim.h>

namespace zel_sim {
struct State;
}

namespace zel_sim::virtual_time {

// Who declares: the simulated device model, or a test that plays the device from its own thread.
enum class Player : std::uint8_t { model, test };

// One node's clock: read by the clocks of every thread, so atomics, and a mutex of its own for
// the declared stalls.
struct NodeClock {
  std::mutex stall_mutex;
  std::optional<WatchedState> declared[2];        // by Player
  std::optional<std::int64_t> declared_until[2];  // by Player: the stall ends at this time
  std::int64_t declared_since[2]{};               // by Player: when it was first declared as it stands
  std::atomic<std::uint64_t> kernel_counter{0};
  std::atomic<int> host_thread{0};      // the thread that opened the node last
  std::atomic<std::int64_t> skipped{0};  // the time its host threads' sleeps skipped
  std::atomic<std::int64_t> skipped_at_start{0};  // of that, before this process (or forked child) started
};

WatchedState watched(State& s);
// `player` will not change a register of `s` while everything stands as in `seen`, and, with
// `until_ns`, not before `s`'s monotonic clock (now_ns) reads `until_ns`: a sleep of the node's
// host then moves its clock as far as the stall has lasted (never past its end), so that a host
// polling through it reaches the time the device answers late in a few dozen sleeps.
void declare_stall(State& s, Player player, const WatchedState& seen,
                   std::optional<std::int64_t> until_ns = std::nullopt);
// `player` acted (or may act): its declaration no longer holds.
void withdraw_stall(State& s, Player player);
// The fake kernel changed what the device sees (a request, open, close, map, unmap, reset).
void kernel_changed(State& s);
// Who was the host of a node before a thread's open made itself the host.
struct HostBefore {
  int thread = 0;           // the node's host thread
  State* node = nullptr;    // the node the opening thread was host of
  bool replaced = false;    // an open made the calling thread the host since
};
// The calling thread opened `s`: it is the host whose sleeps may be skipped while `s` stalls.
// Returns who was host before, for give_back_host_thread.
HostBefore set_host_thread(State& s);
// The open that returned `before` on this thread is withdrawn (the node's lock refused it): the
// node's host thread, and this thread's node, go back to what they were, unless another thread
// opened `s` since.
void give_back_host_thread(State& s, const HostBefore& before);
// In a forked child: no thread is the host of any node until one opens it.
void clear_host_thread();
void set_enabled(bool enabled);
// Whether sleeps may pass in virtual time now.
bool enabled();
// The environment's choice (ZEL_SIM_TIME), which restore_default() returns to; restore_default()
// also forgets every stall declared on `s`.
void set_default(bool enabled);
void restore_default(State& s);
// How far the monotonic clocks of `s`'s host threads run ahead of real time.
std::int64_t skipped_ns(const State& s);
// The monotonic clock as `s`'s host threads read it, virtual time included: the time the
// device of `s` measures its late answers by, whichever thread asks.
std::int64_t now_ns(const State& s);

// The node the calling thread opened last, or nullptr.
State* host_node();

// Whether a declared stall of `s` holds now: everything stands as its player saw it.
bool stalled_now(State& s);

// For the interposed clock and sleep entry points.
bool is_monotonic(clockid_t clock);
// Adds the calling thread's skipped time to a reading of a monotonic clock.
void shift(timespec& reading);
// The host read a monotonic clock (any thread, no lock held or taken): shifts the reading and
// then tells the watcher, if any. A fault that must strike between two looks of the host watches
// here: every wait of the host reads the clock for its deadline before its first register read.
using ClockReadWatcher = void (*)();
void host_read_clock(timespec& reading);
// Sets the one watcher of the host's clock reads; it stays for the life of the process.
void watch_host_clock_reads(ClockReadWatcher watcher);
// Skips a relative sleep of `duration` if the caller is the host of a stalled node; returns
// whether it did.
bool skip_sleep(const timespec& duration);

}  // namespace zel_sim::virtual_time
