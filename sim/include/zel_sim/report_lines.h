// The lines the simulator hands to `zel-sim run`, defined once for both sides: the simulator
// writes them (src/outbound/report.cpp, live_record.cpp) and the launcher reads them back
// (tools/zel-sim/run.cpp). Header-only: the launcher loads no simulator code.
//
// The report file, named by ZEL_SIM_REPORT, gets one block per process that used the device, at
// its exit:
//   process PID
//   node PATH                          (before each node's section, when the process serves several)
//   protocol: LINE                     (one per violation kept)
//   protocol: N further violations not kept
//   left open: N device descriptors, N configuration BAR mappings, N attached host buffers
//   left attached at close: N host buffers
//   time: D s on the simulated device's clock (the program's monotonic clock), R s real (SETTINGS)
// (each noun singular when its N is 1: "1 further violation not kept", "1 device descriptor")
// The live record, REPORT.live.PID beside it, holds what the process held and saw until its last
// step, for a process that ends without its report:
//   held: DESCRIPTORS MAPPINGS ATTACHED DROPPED_AT_CLOSE NOT_KEPT
//   protocol: [PATH: ]LINE
#pragma once

#include <cstddef>
#include <string_view>

namespace zel_sim::report_lines {

inline constexpr const char* report_file_variable = "ZEL_SIM_REPORT";
// The live record of process PID is the report file's path followed by this and PID.
inline constexpr std::string_view live_record_infix = ".live.";

inline constexpr std::string_view process = "process ";
inline constexpr std::string_view node = "node ";
inline constexpr std::string_view protocol = "protocol: ";
inline constexpr std::string_view not_kept = " further violations not kept";
inline constexpr std::string_view one_not_kept = " further violation not kept";

// The end of the line that counts the violations not kept, for `count` of them.
inline constexpr std::string_view not_kept_for(std::size_t count) { return count == 1 ? one_not_kept : not_kept; }
inline constexpr std::string_view left_open = "left open: ";
inline constexpr std::string_view left_attached = "left attached at close: ";
inline constexpr std::string_view held = "held: ";
inline constexpr std::string_view time = "time: ";

// What a "held:" line counts, in its order.
enum Held : std::size_t { descriptors, bar_mappings, attached_buffers, dropped_at_close, violations_not_kept, held_count };

}  // namespace zel_sim::report_lines
