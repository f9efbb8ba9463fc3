// The fault "an HSP register keeps a non-zero low half".
//
// The host writes 0 to the register and reads it back at once, with no system call in between,
// so a device thread racing to put the value back would win only sometimes. Instead, while the
// fault is active, the host's view of the page holding 0x302C and 0x3030 is made read-only. A
// host store there faults (SIGSEGV); the handler makes the page writable and single-steps the
// store (trap flag, SIGTRAP), then puts the stuck low half back and protects the page again.
// Every host store to that page therefore completes, and the stuck register reads back its stuck
// low half on the very next load, deterministically. Reads never fault.
//
// A thread that blocked every signal (as the host does before opening the device) would be
// killed by a blocked synchronous fault, so while the fault is active the interposed
// pthread_sigmask/sigprocmask leave SIGSEGV and SIGTRAP out of any set the host blocks.
#pragma once

#include <signal.h>

#include <cstdint>

#include "state.h"

namespace zel_sim::hsp_stuck {

// Applies the fault plan's HSP fault to every host BAR mapping and to the register (lock held).
void apply(State& s);
// A new host mapping of the BAR at `address` (lock held).
void on_map(State& s, void* address);
// A host mapping of the BAR at `address` went away (lock held).
void on_unmap(void* address);
// The value a device-side store of `value` to `offset` leaves in the register.
std::uint32_t filter_store(std::uint32_t offset, std::uint32_t value);
// Removes SIGSEGV and SIGTRAP from a set about to be blocked while the fault is active.
void filter_blocked(int how, sigset_t* set);

}  // namespace zel_sim::hsp_stuck
