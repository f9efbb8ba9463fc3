// The run told in one line, for a supervisor that takes a program's standard output as the
// message of a node condition (a cluster's node problem detector keeps one short line).
#pragma once

#include <cstddef>
#include <string>

namespace hardware_smoke {

struct RunSummary;

// The first failure line of the run ("device_initializes: bring-up failed: ...", with " on
// DEVICE" after the check when several devices were checked), or else the console's closing line
// ("hardware_smoke: passed (exit 0)"); one line of at most `max_bytes` bytes, cut between
// characters.
std::string status_line(const RunSummary& summary, std::size_t max_bytes);

}  // namespace hardware_smoke
