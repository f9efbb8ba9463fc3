// The live record of a process that uses the device, for `zel-sim run`: when ZEL_SIM_REPORT names
// a file, each process keeps ZEL_SIM_REPORT.live.PID beside it, appended to at each step that
// changes what it holds (open, close, map, unmap, attach, detach) and at each violation, and
// removed once its report is written at exit. A process that never gets there (killed by
// SIGKILL, ended by _exit) leaves the record behind, and the launcher reports from it what the
// process held at its last step and the violations seen until then.
//
// Lines, each complete when written:
//   protocol: TEXT            a violation, as the report words it
//   held: D M A C P           descriptors, BAR mappings and attached buffers held; buffers left
//                             attached when the device was closed; violations counted but not
//                             kept (the last such line stands)
// BAR accesses never write to it. All calls with the state locked. A process that serves several
// nodes keeps one record: its held line sums over the nodes, and each protocol line names its
// node ("protocol: PATH: TEXT").
#pragma once

#include <string>

namespace zel_sim {
struct State;
}

namespace zel_sim::live_record {

// After a step that may change what the process holds: appends a held line if it changed.
void note_holdings(const State& s);
// A violation, kept in the protocol log or only counted.
void note_violation(const State& s, const std::string& line, bool kept);
// The report was written at exit (or the process had nothing to report): the record goes.
void finish();
// In a forked child: the parent's record is not the child's; the child starts its own.
void after_fork();

}  // namespace zel_sim::live_record
