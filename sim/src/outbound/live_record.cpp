#include "outbound/live_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <zel_sim/report_lines.h>

#include "common/real.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"

namespace zel_sim::live_record {

namespace {

using Holdings = std::array<std::size_t, report_lines::held_count>;

// The record of this process, over all its nodes (each node's lock is held by whoever calls; the
// record's own mutex orders the nodes' calls).
struct Record {
  int fd = -1;
  std::string path;
  bool failed = false;  // no report file was named, or the record could not be created
  std::optional<Holdings> written;
  std::array<Holdings, nodes::max_nodes> by_node{};
};
Record record;
std::mutex record_mutex;

// What the process holds over all its nodes, with node `s` holding what it holds now.
Holdings holdings_of(const State& s) {
  Holdings& node = record.by_node[s.index];
  node[report_lines::descriptors] = s.files.size();
  node[report_lines::bar_mappings] = s.bar_mappings.size();
  node[report_lines::attached_buffers] = s.attachments.size();
  node[report_lines::dropped_at_close] = s.attachments_dropped;
  node[report_lines::violations_not_kept] = s.protocol_dropped;
  Holdings sum{};
  for (const Holdings& held : record.by_node) {
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += held[i];
  }
  return sum;
}

bool opened() {
  if (record.fd >= 0) return true;
  if (record.failed) return false;
  const char* report = std::getenv(report_lines::report_file_variable);
  if (report == nullptr || report[0] == '\0') {
    record.failed = true;
    return false;
  }
  record.path = fmt::format("{}{}{}", report, report_lines::live_record_infix, ::getpid());
  record.fd = real::openat(AT_FDCWD, record.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  record.failed = record.fd < 0;
  return !record.failed;
}

// One line in one write, so that a process killed at any moment leaves whole lines.
void append(const std::string& line) {
  if (!opened()) return;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(record.fd, line.data() + written, line.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void append_holdings(const Holdings& held) {
  append(fmt::format("{}{}\n", report_lines::held, fmt::join(held, " ")));
  record.written = held;
}

}  // namespace

void note_holdings(const State& s) {
  std::lock_guard lock(record_mutex);
  const Holdings held = holdings_of(s);
  if (record.written != held) append_holdings(held);
}

void note_violation(const State& s, const std::string& line, bool kept) {
  std::lock_guard lock(record_mutex);
  if (kept) {
    // With several nodes, the line names its node, as the report's section would.
    if (nodes::count_created() > 1) {
      append(fmt::format("{}{}: {}\n", report_lines::protocol, s.node, line));
    } else {
      append(fmt::format("{}{}\n", report_lines::protocol, line));
    }
  } else if (std::has_single_bit(s.protocol_dropped)) {
    // A runaway host: its count is brought up to date now and then, not at every line.
    append_holdings(holdings_of(s));
  }
}

void finish() {
  std::lock_guard lock(record_mutex);
  if (record.fd < 0) return;
  real::close(record.fd);
  ::unlink(record.path.c_str());
  record.fd = -1;
  record.failed = true;  // nothing after the report reopens it
}

void after_fork() {
  if (record.fd >= 0) real::close(record.fd);
  record = {};
}

}  // namespace zel_sim::live_record
