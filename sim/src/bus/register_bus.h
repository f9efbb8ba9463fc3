// The device's side of every host access to the BAR (the config space): performs it on the device's
// view of the space, records it in the access trace and hands it to the sequence checks
// (access_checks.h) and the autoloader stream (autoloader_stream.h), all with the state locked.
// Fed by bar_access.cpp, which only observes; the model could as well be fed a recorded trace.
//
// What a host store does to a register is the device's business: the upper half of each HSP
// register (0x302C, 0x3030) belongs to the device and keeps its value, and the HSP fault keeps
// its stuck low half.
#pragma once

#include <time.h>

#include <cstdint>

#include "nodes/state.h"

namespace zel_sim::bus {

// A host load or store of `width` bytes (1, 2, 4 or 8) at `offset` of node `s`'s BAR.
std::uint64_t host_read(State& s, std::uint32_t offset, unsigned width);
void host_write(State& s, std::uint32_t offset, unsigned width, std::uint64_t value);
// An access by an instruction the handler cannot emulate, around its single step: the page of
// `offset` as it stands before, and what changed in it after (reported as 32-bit writes, or as
// a read of unknown width when nothing changed).
void raw_begin(State& s, std::uint32_t offset);
void raw_end(State& s);
// Something other than a BAR access happened on the device: a kernel request (`request`), or an
// open, close, map or unmap (lock held).
void kernel_event(State& s, bool request);
// A sleep a thread of the host asked for (before the clock decides whether it passes in virtual
// time), seen by the node the thread opened last (the only node, for a thread that opened none).
// Returns that node, or nullptr when the sleep is no node's wait.
State* host_sleeps(const timespec& duration);
// The monotonic clock as the host reads it (virtual time included), in nanoseconds.
std::int64_t host_now_ns();

}  // namespace zel_sim::bus
