// The fault "an HSP register keeps a non-zero low half".
//
// Every host store reaches the device through the register bus (register_bus.h), which passes
// it through filter_store: the stuck register keeps its stuck low half whatever the host
// writes, so it reads back that low half on the very next load, deterministically.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel_sim {
struct State;
}

namespace zel_sim::hsp_stuck {

// A node's fault as applied: read by stores made without the node's lock.
struct StuckRegister {
  std::atomic<bool> active{false};
  std::atomic<std::uint32_t> offset{0};
  std::atomic<std::uint32_t> low{0};
};

// Applies the fault plan's HSP fault to the register (lock held).
void apply(State& s);
// The value a store of `value` to `offset` of the node the calling thread serves leaves in the
// register.
std::uint32_t filter_store(std::uint32_t offset, std::uint32_t value);

}  // namespace zel_sim::hsp_stuck
