/*
 * Keeps the timed step record of the check running on the calling thread. A Step object finds that
 * check through a thread-local pointer, opens a named step on it and closes it on scope exit,
 * moving name, elapsed time and detail into the list of finished steps. set_current_run must come
 * first: with no current run a Step does nothing.
 */
#include "check_run.h"

#include <exception>

#include <fmt/format.h>

#include <zel_driver/cancellation.h>

#include "runner/progress.h"

namespace hardware_smoke {

namespace {
// Each lane's thread runs one check at a time.
thread_local CheckRun* running = nullptr;
}  // namespace

std::string_view status_name(CheckStatus status) {
  switch (status) {
    case CheckStatus::not_run: return "not_run";
    case CheckStatus::passed: return "passed";
    case CheckStatus::failed: return "failed";
    case CheckStatus::undetermined: return "undetermined";
    case CheckStatus::interrupted: return "interrupted";
  }
  return "unknown";
}

CheckRun* current_run() { return running; }
void set_current_run(CheckRun* run) { running = run; }

void CheckRun::begin_step(std::string name) {
  // A check has one running step at a time, so a step begun inside another closes the outer one;
  // the outer Step's destructor then finds nothing left to end.
  end_step();
  running_step = std::move(name);
  running_detail.clear();
  step_started = Clock::now();
  if (progress != nullptr) progress->show(*this);
}

void CheckRun::end_step() {
  if (!running_step) return;
  steps.push_back(StepTime{std::move(*running_step), Clock::now() - step_started, std::move(running_detail)});
  running_step.reset();
  running_detail.clear();
}

void CheckRun::step_detail(std::string detail) {
  if (!running_step) return;
  running_detail = std::move(detail);
  if (progress != nullptr) progress->show(*this);
}

std::string CheckRun::position() const {
  if (!running_step) return "between steps";
  return running_detail.empty() ? *running_step : fmt::format("{}, {}", *running_step, running_detail);
}

Step::Step(std::string name, std::string detail) {
  CheckRun* run = current_run();
  if (run == nullptr) return;
  if (zel_driver::cancellation_requested()) {
    // Throws before begin_step, so the refused step leaves no entry among the check's steps.
    fail(FailureKind::interrupted, fmt::format("interrupted before {}", name));
  }
  run->begin_step(std::move(name));
  if (!detail.empty()) run->step_detail(std::move(detail));
}

Step::~Step() {
  CheckRun* run = current_run();
  if (run == nullptr) return;
  // Unwinding from a failure: remember where it happened before the step is closed.
  if (std::uncaught_exceptions() > 0 && run->failed_at.empty()) run->failed_at = run->position();
  run->end_step();
}

}  // namespace hardware_smoke
