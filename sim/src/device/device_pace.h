// How late the simulated device answers, and where it is busy on its own.
//
// A host must allow the device 10 s to take a mark and 2 s to finish an autoloader start, and
// must wait for the device before the execute sentinel, before a session's handshake and before
// every phase of a call, because the device may still be busy there. The slow device (the
// default) uses all of that: it answers each hand-over shortly before the host's deadline, and
// it is busy (a non-zero low half of its own in the HSP register) at every place the host must
// wait for it, for nearly as long. A host with a shorter deadline, or one that skips a wait, then
// fails on the plain demo, and one that writes into the busy device is named in the protocol log.
// In virtual time the late answers cost a correct host no real time: the device declares its
// stall up to the moment it answers (virtual_time.h). With real time (ZEL_SIM_TIME=real), or when
// the prompt device is chosen (ZEL_SIM_PACE=prompt, set_pace), every answer comes at once and the
// device is never busy on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <zel_sim/sim.h>

namespace zel_sim {

struct State;

struct DevicePace {
  Pace pace = Pace::slow;
  Pace pace_by_default = Pace::slow;  // as the environment chose; reset() returns to it
  // When the host last wrote 0x2068, 0x302C and 0x3030 (its clock, virtual time included).
  std::array<std::int64_t, 3> written_ns{};
  // The device's own busy mark on 0x302C and 0x3030: the value it stands as, and since when.
  struct Busy {
    std::uint32_t value = 0;
    std::int64_t since_ns = 0;
  };
  std::array<std::optional<Busy>, 2> busy;
  // Whether the device was busy once after the host's current hand-over on 0x3030.
  bool busy_after_hand_over = false;
  // The bootloader installation (AutoloaderState::installs) whose load the device was busy in
  // before the execute sentinel.
  std::optional<unsigned> busy_before_sentinel_of;
  // The earliest time an answer the device put off in the current round comes due.
  std::optional<std::int64_t> next_due_ns;
};

namespace device_pace {

// How long after the host's hand-over the slow device answers: a second before the host's 10 s
// deadline for a mark, three quarters of a second before its 2 s for the autoloader, which leaves
// a heavily loaded machine room for the device's round.
inline constexpr std::int64_t mark_answer_ns = 9'000'000'000;
inline constexpr std::int64_t autoloader_answer_ns = 1'250'000'000;
// The low half the device stands its own busy mark with.
inline constexpr std::uint32_t busy_low = 0x0B;

// Whether the device answers late now (the slow pace, in virtual time).
bool slow(const State& s);
// Whether the answer to what the host handed over on `offset` (0x2068, 0x302C or 0x3030) is due
// now; if not, the round notes when it will be (device thread, lock held).
bool answer_due(State& s, std::uint32_t offset);
// Whether HSP register `offset` holds the device's own busy mark.
bool busy_standing(const State& s, std::uint32_t offset);
// A host access the bus performed (lock held): a write is the time of a hand-over; the read that
// ends the host's wait after a hand-over on 0x3030, or after the last batch on 0x302C, leaves the
// device busy there again, since the host must wait once more before its next hand-over.
void after_host_access(State& s, const BarAccess& access);
// Clears the device's busy marks that are due (device thread); returns whether one was cleared.
bool poll(State& s);
// Starts a round (forgets the previous round's due time).
void begin_round(State& s);
// Power-on: the chosen pace stays, everything else is forgotten.
void reset(State& s);

}  // namespace device_pace

}  // namespace zel_sim
