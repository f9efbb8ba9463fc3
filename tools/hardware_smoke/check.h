// What a smoke check is, and how a check body fails.
#pragma once

#include <string>
#include <string_view>

namespace hardware_smoke {

// One row of the check table: a named body that needs hardware, hence ignored unless asked for.
struct Check {
  std::string_view name;
  std::string_view ignore_reason;
  void (*body)();
};

// Thrown by `fail` to abort a check body with its failure text; the runner records the check as
// failed with that text. Never escapes the runner.
struct CheckAborted {
  std::string text;
};

[[noreturn]] void fail(std::string text);

}  // namespace hardware_smoke
