/*
 * Runs the soak loop as a step of the current check and translates its result. The loop reports
 * progress through a callback and returns its figures with an optional stop; this code records the
 * figures first, then ends normally or fails the check by the kind of stop.
 */
#include "soak.h"

#include <fmt/format.h>

#include "harness/check_run.h"
#include "check_steps.h"
#include "harness/failure_reasons.h"

namespace hardware_smoke {

void soak_step(zel_driver::HostSession& session, const SoakCall& call, std::string_view reference_name) {
  Step step("soak", "iteration 2");
  CheckRun* run = current_run();
  const SoakLength length = run != nullptr && run->request.soak ? *run->request.soak : SoakLength{};
  // The callback captures the run pointer by value and does nothing without a run.
  const auto progress = [run](std::uint64_t iteration) {
    if (run != nullptr) run->step_detail(fmt::format("iteration {}", iteration));
  };
  const SoakResult result = soak(session, call, length, run != nullptr && run->request.full_output, progress);
  // Stored before any failure is raised, so a soak that stops early still leaves its figures in
  // the record.
  if (run != nullptr) run->figures.soak = result.figures;
  if (!result.stop) {
    if (run != nullptr) run->step_detail(fmt::format("{} iterations", result.figures.iterations));
    return;
  }
  const SoakStop& stop = *result.stop;
  if (run != nullptr) run->step_detail(fmt::format("iteration {}", stop.iteration));
  const std::string where =
      fmt::format("host call {}, iteration {} after {}", call.name, stop.iteration, span_text(stop.elapsed));
  // The named iteration was not started, hence "before".
  if (stop.interrupted) fail(FailureKind::interrupted, fmt::format("soak stopped before {}", where));
  if (stop.error) {
    fail(FailureKind::device, failure_line("soak", where, stop.error->to_string(), stop.error->debug_string()),
         forms_of(*stop.error));
  }
  // Reached only when the stop is neither an interruption nor a call error, which leaves a
  // difference set; the fail calls above must not return.
  fail(FailureKind::device, fmt::format("soak failed: {}: {}: {}", where, reference_name, *stop.difference));
}

}  // namespace hardware_smoke
