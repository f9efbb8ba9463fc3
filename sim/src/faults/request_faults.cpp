/*
 * Counts each request's calls per node and answers from the first plan entry that matches.
 */
#include "faults/request_faults.h"

#include <cerrno>
#include <cstdint>

#include "nodes/state.h"

namespace zel_sim::request_faults {

std::optional<int> answer(State& s, unsigned long request) {
  const std::uint64_t call = ++s.request_counts[request];  // the first call is 1
  for (const auto& fault : s.faults.requests) {
    // With from_call 3, calls 1 and 2 pass on to later entries.
    if (fault.request != request || call < fault.from_call) continue;
    if (fault.error == 0) return fault.result;
    errno = fault.error;
    return -1;
  }
  return std::nullopt;
}

}  // namespace zel_sim::request_faults
