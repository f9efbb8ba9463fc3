// The progress line: what each device lane is doing, on stderr. On a terminal it is one line
// rewritten in place (every lane's step side by side when there are several); otherwise (only
// when asked) each update is a line of its own. Console lines are written through it, so that a
// line rewritten in place is taken down before them and put back after.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hardware_smoke {

struct CheckRun;

class ProgressLine {
 public:
  // `enabled`: whether to show anything; `in_place`: rewrite one line (stderr is a terminal);
  // `lanes`: how many device lanes the run has.
  ProgressLine(bool enabled, bool in_place, std::size_t lanes = 1);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows where `run` is now, in its lane's part of the line.
  void show(const CheckRun& run);
  // The lane has ended its check: its part goes, and the line with it when it was the last.
  void finish(std::size_t lane);
  // Writes `text` to `console` in one piece, never torn by a progress update of another lane.
  void print(std::FILE* console, std::string_view text);

 private:
  void take_down();
  void put_back();

  std::mutex mutex_;
  bool enabled_;
  bool in_place_;
  bool shown_ = false;
  std::vector<std::string> lanes_;  // each lane's part of the line in place; empty: nothing
};

}  // namespace hardware_smoke
