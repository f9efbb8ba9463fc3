/*
 * Writes progress text to stderr, either over the previous text or as separate lines, and erases
 * only what was drawn in place.
 */
#include "progress.h"

#include <cstdio>

#include <fmt/format.h>

namespace hardware_smoke {

void ProgressLine::show(std::string_view text) {
  if (!enabled_) return;
  if (in_place_) {
    // Erasing to the line's end keeps a shorter text from leaving the old one's tail.
    fmt::print(stderr, "\r\033[K{}", text);
  } else {
    fmt::print(stderr, "progress: {}\n", text);
  }
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!enabled_ || !in_place_ || !shown_) return;
  fmt::print(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace hardware_smoke
