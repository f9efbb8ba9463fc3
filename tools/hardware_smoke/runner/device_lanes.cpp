#include "device_lanes.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <zel_driver/device.h>

#include "harness/device_hold.h"
#include "interrupts.h"
#include "reports/check_lines.h"

namespace hardware_smoke {

namespace {

constexpr std::string_view kSuite = "hardware_smoke";

std::string steps_text(const CheckRun& run) {
  std::string text;
  for (const StepTime& step : run.steps) {
    text += fmt::format("{}{} {}{}", text.empty() ? "" : ", ", step.name, duration_text(step.duration),
                        step.detail.empty() ? "" : fmt::format(" ({})", step.detail));
  }
  return text;
}

// Runs the check body on the calling thread and records how it ended.
void run_body(CheckRun& run) {
  set_current_run(&run);
  const Instant started = Instant::now();
  try {
    run.check->body();
    run.status = CheckStatus::passed;
  } catch (const CheckAborted& aborted) {
    run.failure = aborted;
    const bool learnt_nothing = aborted.kind == FailureKind::input || aborted.kind == FailureKind::busy;
    run.status = learnt_nothing ? CheckStatus::undetermined : CheckStatus::failed;
  } catch (const std::bad_alloc& exhausted) {
    // The host ran out of memory: nothing was learnt about the device.
    run.failure = CheckAborted{FailureKind::input, fmt::format("out of memory: {}", exhausted.what()), {}};
    run.status = CheckStatus::undetermined;
  } catch (const std::exception& unexpected) {
    run.failure = CheckAborted{FailureKind::device, fmt::format("unexpected error: {}", unexpected.what()), {}};
    run.status = CheckStatus::failed;
  }
  run.end_step();
  const Span took = between(started, Instant::now());
  run.duration = took.device;
  run.wall_duration = took.wall;
  set_current_run(nullptr);
  // Whatever the check's own result, an interrupt is what ended it.
  if (const int signal = InterruptWatch::signal(); signal != 0 && run.status != CheckStatus::passed) {
    run.status = CheckStatus::interrupted;
    const std::string where = run.failed_at.empty() ? std::string() : fmt::format(" during {}", run.failed_at);
    const auto stopped_after = std::max(Clock::now() - InterruptWatch::taken_at(), Clock::duration::zero());
    std::string summary = fmt::format("interrupted by {}{}; stopped {} after the signal", signal_name(signal), where,
                                      duration_text(stopped_after));
    // What the check was doing when it ended: the file being read, the wait that gave up.
    if (run.failure && !run.failure->summary.empty()) summary += fmt::format(" ({})", run.failure->summary);
    if (!run.failure) run.failure = CheckAborted{};
    run.failure->kind = FailureKind::interrupted;
    run.failure->summary = std::move(summary);
  }
}

// One check on its lane: its first line, the run (or the reason it is not run), its last lines.
void run_check(CheckRun& run, const LaneSettings& settings) {
  ProgressLine& progress = *settings.progress;
  progress.print(settings.console, fmt::format("{} {}.{}\n", run_banner, kSuite, run.label));
  if (!settings.include_ignored || InterruptWatch::signal() != 0) {
    run.not_run_reason = InterruptWatch::signal() != 0 ? std::string("not run: interrupted")
                                                       : fmt::format("ignored: {}", run.check->ignore_reason);
    progress.print(settings.console,
                   fmt::format("{} {}.{}: {}\n", skipped_banner, kSuite, run.label, run.not_run_reason));
    return;
  }
  run_body(run);
  progress.finish(run.lane);
  // The check's last lines in one piece, so that another lane's lines never come between them.
  std::string lines;
  for (const std::string& note : run.notes) lines += fmt::format("{}: {}\n", run.label, note);
  if (run.failure) lines += failure_lines(run.label, run.failure->summary);
  lines += fmt::format("{} {}.{} ({}, {})\n", outcome_banner(run), kSuite, run.label, status_name(run.status),
                       span_text(run.time()));
  // Where the clocks disagree, the lines of device-clock times say so.
  const std::string_view clock = device_clock_label(run.time());
  if (!run.steps.empty()) lines += fmt::format("             steps{}: {}\n", clock, steps_text(run));
  if (run.figures.soak) lines += fmt::format("             soak{}: {}\n", clock, soak_text(*run.figures.soak));
  progress.print(settings.console, lines);
}

void run_lane(DeviceRun& device, const LaneSettings& settings) {
  // The device layer wants every signal blocked on the thread that opens a device; the interrupt
  // watch takes them on its own thread.
  [[maybe_unused]] const auto blocked = zel_driver::block_device_interrupt_signals();
  const Instant started = Instant::now();
  {
    // Released (unmapped, closed, unlocked) when the lane's last check has ended.
    DeviceHold hold;
    for (CheckRun& run : device.checks) {
      run.hold = &hold;
      run_check(run, settings);
      run.hold = nullptr;
    }
  }
  const Span took = between(started, Instant::now());
  device.duration = took.device;
  device.wall_duration = took.wall;
}

// Bounds how many lanes run at once.
class LaneSlots {
 public:
  explicit LaneSlots(std::size_t slots) : free_(slots) {}
  void take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void give_back() {
    {
      const std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
};

}  // namespace

void run_device_lanes(std::vector<DeviceRun>& devices, const LaneSettings& settings) {
  LaneSlots slots(settings.jobs == 0 ? devices.size() : settings.jobs);
  std::vector<std::jthread> lanes;
  lanes.reserve(devices.size());
  for (DeviceRun& device : devices) {
    slots.take();
    lanes.emplace_back([&device, &settings, &slots] {
      run_lane(device, settings);
      slots.give_back();
    });
  }
  // The jthreads join as they go.
}

}  // namespace hardware_smoke
