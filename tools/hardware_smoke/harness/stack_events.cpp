#include "stack_events.h"

#include <optional>

#include <fmt/format.h>

#include "check_run.h"

namespace hardware_smoke {

namespace {

constexpr std::uint64_t tiles_per_batch = 64;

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
  if (event.message == "loading application") {
    run->load_batches_total = number_field(event, "tile_count").value_or(0) / tiles_per_batch;
    run->load_batches_done = 0;
    run->load_bytes = 0;
  } else if (event.message == "submitting application tile batch") {
    const std::uint64_t batch = number_field(event, "batch").value_or(0);
    // The bootloader is installed once the first batch is handed over: the load proper begins.
    if (batch == 0) run->begin_step("load");
    run->load_batches_done = batch + 1;
    run->load_bytes += number_field(event, "transport_bytes").value_or(0);
    run->step_detail(fmt::format("batch {} of {}, {} bytes", run->load_batches_done, run->load_batches_total,
                                 run->load_bytes));
  } else if (event.message == "application loaded and initial synchronization completed") {
    LoadFigures load;
    load.bytes = run->load_bytes;
    load.seconds = std::chrono::duration<double>(Clock::now() - run->step_started).count();
    if (load.seconds > 0) load.bytes_per_second = static_cast<double>(load.bytes) / load.seconds;
    run->figures.load = load;
    run->step_detail(fmt::format("{} {}, {} bytes, {}", run->load_batches_done,
                                 run->load_batches_done == 1 ? "batch" : "batches", run->load_bytes,
                                 rate_text(load.bytes_per_second)));
  }
}

}  // namespace hardware_smoke
