#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "harness/check_run.h"

namespace hardware_smoke {

namespace {

// A line longer than the terminal wraps, and "\r" would then rewrite only its last row.
std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1u;
  return 79;
}

}  // namespace

ProgressLine::ProgressLine(bool enabled, bool in_place, std::size_t lanes)
    : enabled_(enabled), in_place_(in_place), lanes_(std::max<std::size_t>(lanes, 1)) {}

void ProgressLine::show(const CheckRun& run) {
  if (!enabled_) return;
  const std::lock_guard lock(mutex_);
  if (!in_place_) {
    fmt::print(stderr, "progress: {}: {}\n", run.label, run.position());
    std::fflush(stderr);
    return;
  }
  if (run.lane >= lanes_.size()) return;
  // One lane: the check and its step. Several: each device and its step, side by side.
  lanes_[run.lane] = lanes_.size() == 1 ? fmt::format("{}: {}", run.check->name, run.position())
                                        : fmt::format("{}: {}", run.device, run.position());
  put_back();
}

void ProgressLine::finish(std::size_t lane) {
  if (!enabled_ || !in_place_) return;
  const std::lock_guard lock(mutex_);
  if (lane < lanes_.size()) lanes_[lane].clear();
  take_down();
  put_back();
}

void ProgressLine::print(std::FILE* console, std::string_view text) {
  const std::lock_guard lock(mutex_);
  const bool was_shown = shown_;
  take_down();
  fmt::print(console, "{}", text);
  std::fflush(console);
  if (was_shown) put_back();
}

void ProgressLine::take_down() {
  if (!shown_) return;
  fmt::print(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

void ProgressLine::put_back() {
  std::string line;
  for (const std::string& part : lanes_) {
    if (part.empty()) continue;
    line += line.empty() ? part : " | " + part;
  }
  if (line.empty()) return;
  // Lanes side by side may outgrow the terminal; one lane's line is shown as it is.
  if (const std::size_t width = terminal_width(); lanes_.size() > 1 && line.size() > width) line.resize(width);
  fmt::print(stderr, "\r\033[K{}", line);
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace hardware_smoke
