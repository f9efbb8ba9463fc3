// What the protocol checks keep for one node: the host's accesses to the BAR as the checks follow
// them, and the protocol log of every violation found. Part of the node's State (nodes/state.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "checks/access_checks.h"

namespace zel_sim {

// The protocol log keeps at most this many lines and counts the rest, so a runaway host cannot
// grow it without bound (log_violation, nodes/state.h).
inline constexpr std::size_t protocol_limit = 4096;

struct CheckState {
  std::vector<std::string> protocol;
  std::size_t protocol_dropped = 0;
  AccessChecks access;  // every host access to the BAR, and the checks that follow them
};

}  // namespace zel_sim
