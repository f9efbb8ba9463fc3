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
// Only the thread that opened the device node has its sleeps skipped.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

#include <zel_sim/sim.h>

namespace zel_sim::virtual_time {

// Who declares: the simulated device model, or a test that plays the device from its own thread.
enum class Player : std::uint8_t { model, test };

WatchedState watched();
// `player` will not change a register while everything stands as in `seen`, and, with `until_ns`,
// not before the monotonic clock (virtual time included) reads `until_ns`: a sleep of the host
// then moves the clock as far as the stall has lasted (never past its end), so that a host
// polling through it reaches the time the device answers late in a few dozen sleeps.
void declare_stall(Player player, const WatchedState& seen, std::optional<std::int64_t> until_ns = std::nullopt);
// `player` acted (or may act): its declaration no longer holds.
void withdraw_stall(Player player);
// The fake kernel changed what the device sees (a request, open, close, map, unmap, reset).
void kernel_changed();
// The calling thread opened the node: it is the host whose sleeps may be skipped.
void set_host_thread();
// In a forked child: no thread is the host until one opens the node.
void clear_host_thread();
void set_enabled(bool enabled);
// Whether sleeps may pass in virtual time now.
bool enabled();
// The environment's choice (ZEL_SIM_TIME), which restore_default() returns to; restore_default()
// also forgets every declared stall.
void set_default(bool enabled);
void restore_default();
std::int64_t skipped_ns();

// Whether a declared stall holds now: everything stands as its player saw it.
bool stalled_now();
// Whether the calling thread is the one that opened the node.
bool is_host_thread();

// For the interposed clock and sleep entry points.
bool is_monotonic(clockid_t clock);
// Adds the skipped time to a reading of a monotonic clock.
void shift(timespec& reading);
// Skips a relative sleep of `duration` if the device is stalled and the caller is the host;
// returns whether it did.
bool skip_sleep(const timespec& duration);

}  // namespace zel_sim::virtual_time
