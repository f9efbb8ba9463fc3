// The fault "an HSP register keeps a non-zero low half".
//
// Every host store reaches the device through the register bus (register_bus.h), which passes
// it through filter_store: the stuck register keeps its stuck low half whatever the host
// writes, so it reads back that low half on the very next load, deterministically.
#pragma once

#include <cstdint>

#include "state.h"

namespace zel_sim::hsp_stuck {

// Applies the fault plan's HSP fault to the register (lock held).
void apply(State& s);
// The value a store of `value` to `offset` leaves in the register.
std::uint32_t filter_store(std::uint32_t offset, std::uint32_t value);

}  // namespace zel_sim::hsp_stuck
