// The fault plan's kernel request faults: a request's `from_call`-th call (from 1) and every later one
// fail with the plan's errno or return its result instead of being served. The fake kernel asks
// here before it serves a request.
#pragma once

#include <optional>

namespace zel_sim {
struct State;
}

namespace zel_sim::request_faults {

// Counts this call of `request` on `s` and returns the fault plan's answer to it, if any: -1 with
// errno set, or the plan's positive result (lock held).
std::optional<int> answer(State& s, unsigned long request);

}  // namespace zel_sim::request_faults
