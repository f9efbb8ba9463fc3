// The fake kernel's requests: the ioctl calls on a node descriptor, served row by row from the
// request table (common/requests.h gives each its number, name and argument; kernel/requests.cpp
// pairs each with its handler).
#pragma once

#include <cstdint>

#include "common/requests.h"

namespace zel_sim {
struct State;
struct NodeFile;
}

namespace zel_sim::kernel {

// Serves `info` on `file` of `s` (lock held): the checks every request shares (attached first,
// an argument that must be 0, the bring-up order), then the request's own handler. Returns the
// call's result with errno set as the kernel would.
int serve_request(State& s, NodeFile& file, const abi::RequestInfo& info, std::uint64_t argument);

// A detach request the fault plan answered instead of the kernel: what it would have detached
// stays attached, and that is the fault's doing, not the host's (lock held).
void note_kept_by_fault(State& s, unsigned long request, std::uint64_t argument);

}  // namespace zel_sim::kernel
