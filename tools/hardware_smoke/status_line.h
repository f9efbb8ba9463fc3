// The run told in one line, for a supervisor that takes a program's standard output as the
// message of a node condition (a cluster's node problem detector keeps one short line).
#pragma once

#include <cstddef>
#include <string>

namespace hardware_smoke {

struct RunSummary;

// "hardware_smoke: failed (exit 1)", with why when nothing was determined or a signal ended it:
// the console's last line.
std::string outcome_line(const RunSummary& summary);

// The first failure line of the run ("device_initializes: bring-up failed: ..."), or the outcome
// line when no check failed; one line of at most `max_bytes` bytes, cut between characters.
std::string status_line(const RunSummary& summary, std::size_t max_bytes);

}  // namespace hardware_smoke
