// How the device clears a mark it has taken from an HSP synchronization register: the low half,
// where the host's mark stands, goes to 0, and the upper half carries the device's status
// "taken" instead of 0. The upper half is the device's: the host compares only the low 16 bits
// of an HSP register, so a host that waits for the whole register to read 0 never sees its mark
// taken, and fails at its deadline.
#pragma once

#include <cstdint>

namespace zel_sim {

inline constexpr std::uint32_t hsp_acknowledged = 0x00010000;

// What the started application keeps in 0x3030 until it has taken the host's first announcement
// on 0x302C: the host waits for 0x3030 to read 0 after announcing itself, so it cannot move on
// (attach its pages, write 0x3044 for them) before the device has seen the announcement and
// everything the host wrote before it.
inline constexpr std::uint32_t hsp_not_ready = 0x00010002;

}  // namespace zel_sim
