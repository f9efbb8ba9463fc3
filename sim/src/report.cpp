// The simulator's report, and its hand-over to `zel-sim run`: when ZEL_SIM_REPORT names a file,
// the report is appended to it at process exit, for the launcher to print, and the process's live
// record (live_record.h) is removed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include <zel_sim/sim.h>

#include "live_record.h"
#include "real.h"
#include "state.h"

namespace zel_sim {

namespace {

std::string render(const State& s, std::size_t first_line) {
  std::string text;
  for (std::size_t i = first_line; i < s.protocol.size(); ++i) text += fmt::format("protocol: {}\n", s.protocol[i]);
  if (s.protocol_dropped > 0) {
    text += fmt::format("protocol: {} further violations not kept\n", s.protocol_dropped);
  }
  text += fmt::format("left open: {} device descriptors, {} configuration BAR mappings, {} attached host buffers\n",
                      s.files.size(), s.bar_mappings.size(), s.attachments.size());
  if (s.attachments_dropped > 0) {
    text += fmt::format("left attached at close: {} host buffers\n", s.attachments_dropped);
  }
  return text;
}

void write_report_file() {
  const char* path = std::getenv("ZEL_SIM_REPORT");
  if (path == nullptr || path[0] == '\0') return;
  State& s = state();
  std::string text;
  {
    std::lock_guard lock(s.mutex);
    // A process that never used the device (a shell, a helper) has nothing to say; a forked child
    // speaks only for what it did itself.
    const bool used = s.forked_child ? s.opens_since_fork > 0 || s.protocol.size() > s.protocol_at_fork
                                     : node_in_use.load() || !s.protocol.empty();
    if (!used) {
      live_record::finish();
      return;
    }
    text = fmt::format("process {}\n", ::getpid()) + render(s, s.forked_child ? s.protocol_at_fork : 0);
  }
  const int fd = real::openat(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the live record then still tells what the process held
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  real::close(fd);
  std::lock_guard lock(s.mutex);
  live_record::finish();
}

__attribute__((constructor)) void register_report() {
  // Create the state now, so the environment's node and faults hold from the first call on.
  state();
  std::atexit(write_report_file);
}

}  // namespace

std::string report() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return render(s, 0);
}

}  // namespace zel_sim
