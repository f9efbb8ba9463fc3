// The simulator's report, and its hand-over to `zel-sim run`: when ZEL_SIM_REPORT names a file,
// the report is appended to it at process exit, for the launcher to print, and the process's live
// record (live_record.h) is removed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include <zel_sim/report_lines.h>
#include <zel_sim/sim.h>
#include <zel_support/counted.h>

#include "common/real.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"
#include "outbound/live_record.h"
#include "time/process_clock.h"
#include "time/virtual_time.h"

namespace zel_sim {

namespace {

std::string render(const State& s, std::size_t first_line) {
  std::string text;
  for (std::size_t i = first_line; i < s.protocol.size(); ++i) {
    text += fmt::format("{}{}\n", report_lines::protocol, s.protocol[i]);
  }
  if (s.protocol_dropped > 0) {
    text += fmt::format("{}{}{}\n", report_lines::protocol, s.protocol_dropped,
                        report_lines::not_kept_for(s.protocol_dropped));
  }
  text += fmt::format("{}{}, {}, {}\n", report_lines::left_open, zel_support::counted(s.files.size(), "device descriptor"),
                      zel_support::counted(s.bar_mappings.size(), "configuration BAR mapping"),
                      zel_support::counted(s.attachments.size(), "attached host buffer"));
  if (s.attachments_dropped > 0) {
    text += fmt::format("{}{}\n", report_lines::left_attached, zel_support::counted(s.attachments_dropped, "host buffer"));
  }
  return text;
}

// The node's time beside the real time it cost, since the process (or forked child) started: the
// host's monotonic clock jumps ahead while the device stalls, so every time the program measured
// and printed is on the simulated device's clock, not the real one.
std::string time_line(const State& s) {
  const process_clock::Elapsed elapsed = process_clock::since_start(s);
  return fmt::format("{}{:.3f} s on the simulated device's clock (the program's monotonic clock), {:.3f} s real "
                     "(ZEL_SIM_PACE={}, ZEL_SIM_TIME={})\n",
                     report_lines::time, static_cast<double>(elapsed.device_ns) / 1e9,
                     static_cast<double>(elapsed.real_ns) / 1e9, s.pace.pace == Pace::prompt ? "prompt" : "slow",
                     virtual_time::enabled() ? "virtual" : "real");
}

// Whether the process used node `s`: a process that never used a device (a shell, a helper) has
// nothing to say of it; a forked child speaks only for what it did itself (lock held).
bool used(const State& s, bool only_node) {
  if (s.forked_child) return s.opens_since_fork > 0 || s.protocol.size() > s.protocol_at_fork;
  return !s.protocol.empty() || s.opens > 0 || (only_node && node_in_use.load());
}

// The report's sections for the nodes this process used: the section alone when the process
// serves one node, each after a line naming its node when it serves several.
std::string sections() {
  const std::size_t count = nodes::count();
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    State& s = nodes::at(i);
    std::lock_guard lock(s.mutex);
    if (!used(s, count == 1)) continue;
    if (count > 1) text += fmt::format("{}{}\n", report_lines::node, s.node);
    text += render(s, s.forked_child ? s.protocol_at_fork : 0) + time_line(s);
  }
  return text;
}

void write_report_file() {
  const char* path = std::getenv(report_lines::report_file_variable);
  if (path == nullptr || path[0] == '\0') return;
  const std::string body = sections();
  if (body.empty()) {
    live_record::finish();
    return;
  }
  const std::string text = fmt::format("{}{}\n", report_lines::process, ::getpid()) + body;
  const int fd = real::openat(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the live record then still tells what the process held
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  real::close(fd);
  live_record::finish();
}

__attribute__((constructor)) void register_report() {
  // Create the state now, so the environment's node and faults hold from the first call on.
  state();
  std::atexit(write_report_file);
}

}  // namespace

std::string report() {
  State& s = nodes::current();
  std::lock_guard lock(s.mutex);
  return render(s, 0);
}

}  // namespace zel_sim
