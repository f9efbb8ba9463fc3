#include "faults/request_faults.h"

#include <cerrno>

#include "nodes/state.h"

namespace zel_sim::request_faults {

std::optional<int> answer(State& s, unsigned long request) {
  const unsigned occurrence = s.request_counts[request]++;
  for (const auto& fault : s.faults.requests) {
    if (fault.request != request || occurrence < fault.occurrence) continue;
    if (fault.error == 0) return fault.result;
    errno = fault.error;
    return -1;
  }
  return std::nullopt;
}

}  // namespace zel_sim::request_faults
