// One node's side of the bus: the config space the host's BAR mappings show and the device model
// reads, and whether host reads pass unobserved. Part of the node's State (nodes/state.h); read
// without the node's lock (by the fault handler, the clocks and the device's own stores).
#pragma once

#include <atomic>

#include "bus/config_space.h"

namespace zel_sim {

struct BusState {
  config::Space space;                  // the node's config space
  std::atomic<bool> reads_pass{false};  // host reads of its BAR mappings pass unobserved
};

}  // namespace zel_sim
