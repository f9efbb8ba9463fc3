// A node's device thread, which runs the device model's rounds: what it keeps of its own, and
// how the rest of the simulator starts and wakes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

namespace zel_sim {

struct State;

// Part of the node's State (nodes/state.h), with the node's lock held unless said otherwise.
struct DeviceThreadState {
  bool device_thread_running = false;
  bool device_held = false;               // hold_device(true): no rounds until released
  std::uint64_t rounds = 0;               // rounds the device thread completed
  std::uint64_t rounds_awaited = 0;       // a caller waits until `rounds` reaches this
  std::condition_variable round_done;     // notified after each round
  // Bumped (wake_device_thread) to end the device thread's pause at once; read without the mutex.
  std::atomic<std::uint32_t> device_wake{0};
};

// Starts the device thread if this process has none (lock held).
void ensure_device_thread(State& s);
// Ends the device thread's pause between rounds, so that it looks at the device now (the host
// stored to a register the device reacts to, or is about to wait for it). Safe with or without
// the lock, and when no thread runs.
void wake_device_thread(State& s);

}  // namespace zel_sim
