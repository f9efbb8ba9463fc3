// The process's setup, once the node registry created the nodes the environment names.
#pragma once

namespace zel_sim {

// Reads the environment's time, pace, expected files and fault plans into the nodes and arranges
// for fork; called once, by the node registry, after it created the nodes the environment names.
void configure_process();

}  // namespace zel_sim
