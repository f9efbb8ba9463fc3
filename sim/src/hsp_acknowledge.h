// How the device clears a mark it has taken from an HSP synchronization register: the low half,
// where the host's mark stands, goes to 0, and the upper half carries the device's status
// "taken" instead of 0. The upper half is the device's: the host compares only the low 16 bits
// of an HSP register, so a host that waits for the whole register to read 0 never sees its mark
// taken, and fails at its deadline.
#pragma once

#include <cstdint>

namespace zel_sim {

inline constexpr std::uint32_t hsp_acknowledged = 0x00010000;

}  // namespace zel_sim
