/*
 * Logs a node's violations up to a limit, raising the dropped count before the live record, which
 * reads it, is told.
 */
#include "nodes/state.h"

#include <string>
#include <utility>

#include "outbound/live_record.h"

namespace zel_sim {

std::atomic<bool> node_in_use{false};

void log_violation(State& s, std::string line) {
  const bool kept = s.protocol.size() < protocol_limit;
  if (!kept) ++s.protocol_dropped;
  live_record::note_violation(s, line, kept);
  if (kept) s.protocol.push_back(std::move(line));
}

}  // namespace zel_sim
