#include "stack_events.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "check_run.h"

namespace hardware_smoke {

namespace {

constexpr std::uint64_t tiles_per_batch = 64;

// The loader's progress through the running check's load, kept by the lane's thread beside the
// check's record rather than in it: only a check that loads an application has one.
struct LoadProgress {
  const CheckRun* run = nullptr;  // the check whose load this is
  std::uint64_t batches_total = 0;
  std::uint64_t batches_done = 0;
  std::uint64_t bytes = 0;
};

thread_local LoadProgress lane_load;

// The progress of `run`'s load, none yet when the lane's thread last followed another check.
LoadProgress& load_progress_of(const CheckRun& run) {
  if (lane_load.run != &run) lane_load = LoadProgress{&run};
  return lane_load;
}

std::optional<std::uint64_t> number_field(const zel_diag::Event& event, std::string_view name) {
  for (const zel_diag::Field& field : event.fields) {
    if (field.name != name) continue;
    if (const auto* value = std::get_if<std::uint64_t>(&field.value)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&field.value); value != nullptr && *value >= 0) {
      return static_cast<std::uint64_t>(*value);
    }
  }
  return std::nullopt;
}

}  // namespace

void StackEventSink::write(const zel_diag::Event& event) {
  CheckRun* run = current_run();
  if (run == nullptr) return;
  LoadProgress& load_progress = load_progress_of(*run);
  if (event.message == "loading application") {
    load_progress.batches_total = number_field(event, "tile_count").value_or(0) / tiles_per_batch;
    load_progress.batches_done = 0;
    load_progress.bytes = 0;
  } else if (event.message == "submitting application tile batch") {
    const std::uint64_t batch = number_field(event, "batch").value_or(0);
    // The bootloader is installed once the first batch is handed over: the load proper begins.
    if (batch == 0) run->begin_step("load");
    load_progress.batches_done = batch + 1;
    load_progress.bytes += number_field(event, "transport_bytes").value_or(0);
    run->step_detail(fmt::format("batch {} of {}, {} bytes", load_progress.batches_done, load_progress.batches_total,
                                 load_progress.bytes));
  } else if (event.message == "application loaded and initial synchronization completed") {
    LoadFigures load;
    load.bytes = load_progress.bytes;
    load.seconds = std::chrono::duration<double>(Clock::now() - run->step_started).count();
    if (load.seconds > 0) load.bytes_per_second = static_cast<double>(load.bytes) / load.seconds;
    run->figures.load = load;
    run->step_detail(fmt::format("{} {}, {} bytes, {}", load_progress.batches_done,
                                 load_progress.batches_done == 1 ? "batch" : "batches", load_progress.bytes,
                                 rate_text(load.bytes_per_second)));
  }
}

}  // namespace hardware_smoke
