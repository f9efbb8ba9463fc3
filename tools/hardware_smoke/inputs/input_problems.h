// The faults of a check's inputs, gathered so that one run reports every input that is missing or
// cannot be used, each with what the input is and how to get one, instead of one per run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/check.h"

namespace hardware_smoke {

// One input that cannot be used: the variable that names it and the failure its reading raised.
struct InputProblem {
  std::string variable;
  CheckAborted failure;
};

class InputProblems {
 public:
  // Runs `read`. An input failure that it raises is kept as a fault of `variable`, and the result
  // is false; any other failure (an interrupt) passes on at once.
  template <class Read>
  bool attempt(std::string_view variable, Read&& read) {
    try {
      std::forward<Read>(read)();
      return true;
    } catch (const CheckAborted& failure) {
      // Copied, never moved: a failure of an input read once per run is one object, thrown again
      // to every check that asks for that input.
      if (failure.kind != FailureKind::input) throw;
      problems_.push_back(InputProblem{std::string(variable), failure});
      return false;
    }
  }

  void add(const InputProblems& more) {
    problems_.insert(problems_.end(), more.problems_.begin(), more.problems_.end());
  }
  bool empty() const { return problems_.empty(); }
  const std::vector<InputProblem>& problems() const { return problems_; }

  // Fails the check as an input failure when any fault was kept. Its summary holds, after a first
  // line naming the inputs when several are at fault, each fault's own line in the order they were
  // found, each input's guide indented under its first fault, and last how to get the demo set;
  // its error forms are the first fault's.
  void fail_if_any() const;

 private:
  std::vector<InputProblem> problems_;
};

}  // namespace hardware_smoke
