// One node's faults: the plan it was given and what the faults that act on their own keep. Part
// of the node's State (nodes/state.h).
#pragma once

#include <cstdint>
#include <map>

#include <zel_sim/sim.h>

#include "faults/busy_before_sentinel.h"
#include "faults/hsp_stuck.h"

namespace zel_sim {

struct FaultState {
  FaultPlan faults;
  std::map<unsigned long, std::uint64_t> request_counts;  // calls of each request since the faults were set

  // Read without the node's lock (by the clocks and the device's own stores).
  hsp_stuck::StuckRegister stuck;  // the HSP fault's register and low half, when applied
  busy_before_sentinel::Arming busy_before_sentinel;
};

}  // namespace zel_sim
