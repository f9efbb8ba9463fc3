// The progress line: one line on stderr that says what the running check is doing. On a terminal
// it is rewritten in place; otherwise (only when asked) each update is a line of its own.
#pragma once

#include <string_view>

namespace hardware_smoke {

class ProgressLine {
 public:
  // `enabled`: whether to show anything; `in_place`: rewrite one line (stderr is a terminal).
  ProgressLine(bool enabled, bool in_place) : enabled_(enabled), in_place_(in_place) {}
  void show(std::string_view text);
  // Removes the line from a terminal before other output is written.
  void clear();

 private:
  bool enabled_;
  bool in_place_;
  bool shown_ = false;
};

}  // namespace hardware_smoke
