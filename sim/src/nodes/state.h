// One simulated device node's state: the aggregate of the parts each concern keeps, declared
// by the folder that changes it (the fake kernel's files, mappings and attachment table; the bus's
// config space; the device model and its thread; the protocol checks and their log; the faults;
// the node's clock), and what the node itself is. One mutex guards all of it; the host's
// intercepted calls, the control API and the node's device thread each hold it for one step at a
// time. A process serves one or more nodes, each an independent device (node_registry.h); no
// code holds two nodes' mutexes at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include <zel_sim/sim.h>

#include "bus/bus_state.h"
#include "checks/check_state.h"
#include "device/device_state.h"
#include "device/device_thread.h"
#include "faults/fault_state.h"
#include "kernel/kernel_state.h"
#include "time/virtual_time.h"

namespace zel_sim {

struct State : KernelState, BusState, DeviceState, DeviceThreadState, CheckState, FaultState {
  std::mutex mutex;
  std::size_t index = 0;  // the node's place in the registry (node_registry.h), fixed at creation
  std::string node = default_node;  // empty: the node is not claimed

  // In a forked child: the report covers only what happened after the fork.
  bool forked_child = false;
  std::size_t protocol_at_fork = 0;
  std::size_t opens_since_fork = 0;

  // Read without the mutex, by the clocks of every thread.
  virtual_time::NodeClock clock;  // its stalls, and the time its host threads skipped
};

// The first node, created on first use with every node the environment names and never
// destroyed (the device threads outlive static destructors at process exit). The node registry
// (node_registry.h) holds the others.
State& state();

// Set once the node has been opened in this process: until then every intercepted call goes
// straight to the C library without taking the lock.
extern std::atomic<bool> node_in_use;

// Appends a line to the protocol log (lock held), which keeps at most `protocol_limit` lines
// (check_state.h) and counts the rest.
void log_violation(State& s, std::string line);

}  // namespace zel_sim
