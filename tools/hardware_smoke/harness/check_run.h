// What the runner knows about one check on one device while it runs and after: its steps and
// their times, its outcome, the notes it left for the operator. The check body reaches the record
// of the check that is running on its lane's thread through `current_run()`; the runner, the
// console, the progress line and the reports read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "clocks.h"
#include "figures.h"

namespace hardware_smoke {

class ProgressLine;
struct DeviceHold;

struct StepTime {
  std::string name;
  Clock::duration duration{};
  std::string detail;  // e.g. "32 batches, 1342177280 bytes"; empty when there is nothing to add
};

enum class CheckStatus { not_run, passed, failed, undetermined, interrupted };

// "passed", "failed", ... as the report and the console name them.
std::string_view status_name(CheckStatus status);

// What the command line asks of a check, beyond running it.
struct CheckRequest {
  bool full_output = false;  // print whole byte sequences on an output mismatch
  // --level 3, for a check whose row offers a soak: how long the soak at the end of its body goes on.
  std::optional<SoakLength> soak;
};

struct CheckRun {
  const Check* check = nullptr;
  std::string device;                     // the device node of the lane the check runs on
  bool device_from_environment = true;    // the check takes its device from ZEL_DEVICE, as ever
  std::size_t lane = 0;                   // the lane's place in the run, for the progress line
  DeviceHold* hold = nullptr;             // while it runs on a lane: the device the lane holds
  std::string label;                      // the check as the console names it: "name" or "name on device"
  CheckStatus status = CheckStatus::not_run;
  std::string not_run_reason;             // why a not_run check did not run
  std::optional<CheckAborted> failure;    // for failed, undetermined and interrupted checks
  std::vector<std::string> notes;         // what the operator should know even when it passed
  Clock::duration duration{};             // on the device clock, as every time of the check
  Clock::duration wall_duration{};        // the same on the wall clock (clocks.h)
  std::vector<StepTime> steps;
  std::optional<std::string> running_step;  // while it runs: the step under way
  std::string running_detail;
  Clock::time_point step_started{};
  ProgressLine* progress = nullptr;
  CheckRequest request;           // what the command line asks of the check
  std::string failed_at;          // the position where the check failed, e.g. "load, batch 3 of 32"
  // What the check measured, by kind (load, soak): the check fills in the kinds it measures, and
  // the console and the reports render whichever they find without knowing the check.
  CheckFigures figures;

  // How long the check ran, on both clocks.
  Span time() const { return Span{duration, wall_duration}; }

  // Undetermined because another program held the device.
  bool busy() const {
    return status == CheckStatus::undetermined && failure && failure->kind == FailureKind::busy;
  }

  // Ends the running step (if any) and starts `name`.
  void begin_step(std::string name);
  // Ends the running step, if any.
  void end_step();
  // The detail of the running step, and what the progress line shows for it.
  void step_detail(std::string detail);
  // Where the check is, for the progress line and an interruption message: "load, batch 3 of 32".
  std::string position() const;
};

// The run of the check that is running on the calling thread (a device lane), or nullptr.
CheckRun* current_run();
void set_current_run(CheckRun* run);

// A step of the running check for the scope of the object. Starting a step after an interrupt
// ends the check as interrupted instead.
class Step {
 public:
  explicit Step(std::string name, std::string detail = {});
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

}  // namespace hardware_smoke
