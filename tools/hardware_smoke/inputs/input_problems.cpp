/*
 * Turns the gathered input faults into one failure whose summary covers them all.
 */
#include "input_problems.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "input_guide.h"

namespace hardware_smoke {

void InputProblems::fail_if_any() const {
  if (problems_.empty()) return;
  // Distinct names in the order found: two faults of ZEL_CONFIG count as one input, so no heading
  // is added. The views point into problems_, which does not change here.
  std::vector<std::string_view> variables;
  for (const InputProblem& problem : problems_) {
    if (std::find(variables.begin(), variables.end(), problem.variable) == variables.end()) {
      variables.push_back(problem.variable);
    }
  }
  std::vector<std::string> lines;
  // The first line is what a status line, a drain reason or an alert shows: with several inputs
  // at fault it names them all.
  if (variables.size() > 1) {
    lines.push_back(fmt::format("{} inputs missing or unusable: {}", variables.size(), fmt::join(variables, ", ")));
  }
  std::vector<std::string_view> guided;
  bool demo_helps = false;
  for (const InputProblem& problem : problems_) {
    lines.push_back(problem.failure.summary);
    const std::string_view guide = input_guide(problem.variable);
    // A second fault of the same variable gets its summary line but not the guide again.
    if (!guide.empty() && std::find(guided.begin(), guided.end(), problem.variable) == guided.end()) {
      guided.push_back(problem.variable);
      lines.push_back(fmt::format("  {}", guide));
    }
    demo_helps = demo_helps || demo_has_input(problem.variable);
  }
  // Added once, after all faults, when at least one of them concerns an input the demo set holds.
  if (demo_helps) lines.push_back(fmt::format("  {}", demo_recipe));
  // front() relies on the early return for an empty list.
  fail(FailureKind::input, fmt::format("{}", fmt::join(lines, "\n")), problems_.front().failure.error);
}

}  // namespace hardware_smoke
