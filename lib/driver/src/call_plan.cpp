// Host call plans: every slice of a call placed once, adjacent slices joined into block copies,
// and the whole-call copies run from those block copies.
#include <zel_driver/call_plan.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "slice_placement.h"

namespace zel_driver {
namespace {

using zel_package::HostCall;
using zel_package::HostSlice;
using namespace placement;

HostSlicePlan plan_slices(std::size_t storage_size, const HostPageMap& pages,
                          std::span<const HostSlice> slices, std::string_view missing_page) {
  HostSlicePlan plan{storage_size, {}, std::nullopt};
  PageLookup lookup(pages);
  for (const HostSlice& slice : slices) {
    const Placement placed = place_in_storage(storage_size, lookup, slice);
    if (placed.fault != Placement::none) [[unlikely]] {
      plan.failure = placement_error(placed.fault, missing_page);
      break;
    }
    if (slice.size == 0) continue;
    // Storage positions and lengths of placed slices lie inside storage and cannot wrap. Caller
    // offsets can only wrap here when the side's extent does not fit in 64 bits; such a plan is
    // never copied along (the extent error comes first), and poisoning goes by storage alone.
    if (!plan.runs.empty()) {
      HostCopyRun& last = plan.runs.back();
      if (placed.position == last.storage_position + last.length &&
          slice.file_offset == last.caller_offset + last.length) {
        last.length += slice.size;
        continue;
      }
    }
    plan.runs.push_back({placed.position, slice.file_offset, slice.size});
  }
  return plan;
}

// Plans hold storage positions: they may run only over storage of the size they were made for.
Result<void> check_storage(const HostSlicePlan& plan, std::size_t storage_size) {
  if (storage_size != plan.storage_size) [[unlikely]] {
    return std::unexpected(DriverError::invalid("host call plan made for another host page storage"));
  }
  return {};
}

}  // namespace

HostInputPlan::HostInputPlan(std::size_t storage_size, const HostPageMap& pages, const HostCall& call)
    : call_name_(call.name),
      extent_(host_input_extent(call)),
      slices_(plan_slices(storage_size, pages, call.inputs, missing_input_page)) {}

Result<void> HostInputPlan::copy(std::span<std::uint8_t> storage,
                                 std::span<const std::uint8_t> input) const {
  if (auto fits = check_storage(slices_, storage.size()); !fits) return fits;
  if (auto length = check_input_length(call_name_, extent_, input.size()); !length) return length;
  // The input is exactly as long as the largest caller end of the input slices, so every run's
  // caller range lies inside it.
  for (const HostCopyRun& run : slices_.runs) {
    std::memcpy(storage.data() + run.storage_position, input.data() + run.caller_offset,
                static_cast<std::size_t>(run.length));
  }
  if (slices_.failure) [[unlikely]] return std::unexpected(*slices_.failure);
  return {};
}

HostOutputPlan::HostOutputPlan(std::size_t storage_size, const HostPageMap& pages,
                               const HostCall& call)
    : extent_(host_output_extent(call)),
      slices_(plan_slices(storage_size, pages, call.outputs, missing_output_page)) {}

Result<void> HostOutputPlan::poison(std::span<std::uint8_t> storage) const {
  if (auto fits = check_storage(slices_, storage.size()); !fits) return fits;
  for (const HostCopyRun& run : slices_.runs) {
    std::memset(storage.data() + run.storage_position, poison_byte,
                static_cast<std::size_t>(run.length));
  }
  if (slices_.failure) [[unlikely]] return std::unexpected(*slices_.failure);
  return {};
}

Result<std::vector<std::uint8_t>> HostOutputPlan::copy(std::span<const std::uint8_t> storage) const {
  if (auto fits = check_storage(slices_, storage.size()); !fits) return std::unexpected(fits.error());
  if (!extent_) return std::unexpected(extent_.error());
  if (slices_.failure) [[unlikely]] return std::unexpected(*slices_.failure);
  const auto size = static_cast<std::size_t>(*extent_);
  // The result grows run by run inside its reserved capacity: a byte is zeroed only when a run
  // starts past everything written so far (a gap no earlier run covered), so output that the runs
  // cover is written once, by its copy, and never zero-filled first. The extent bounds every
  // run's caller end, and host_output_extent bounds the extent.
  std::vector<std::uint8_t> output;
  output.reserve(size);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const HostCopyRun& run : slices_.runs) {
    const auto offset = static_cast<std::size_t>(run.caller_offset);
    const auto length = static_cast<std::size_t>(run.length);
    const std::uint8_t* source = storage.data() + run.storage_position;
    if (offset > output.size()) output.resize(offset);
    const std::size_t overwritten = std::min(length, output.size() - offset);
    std::memcpy(output.data() + offset, source, overwritten);
    output.insert(output.end(), source + overwritten, source + length);
  }
  // Zero-size slices count towards the extent without writing anything.
  output.resize(size);
  return output;
}

Result<void> HostOutputPlan::copy_into(std::span<const std::uint8_t> storage, std::span<std::uint8_t> output) const {
  if (auto fits = check_storage(slices_, storage.size()); !fits) return std::unexpected(fits.error());
  if (!extent_) return std::unexpected(extent_.error());
  if (slices_.failure) [[unlikely]] return std::unexpected(*slices_.failure);
  if (auto sized = check_output_buffer(*extent_, output.size()); !sized) return sized;
  // As in copy: a byte is zeroed only when a run starts past everything written so far, so the
  // bytes that the runs cover are written once, and a later run wins where two overlap.
  std::size_t written = 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const HostCopyRun& run : slices_.runs) {
    const auto offset = static_cast<std::size_t>(run.caller_offset);
    const auto length = static_cast<std::size_t>(run.length);
    if (offset > written) std::memset(output.data() + written, 0, offset - written);
    std::memcpy(output.data() + offset, storage.data() + run.storage_position, length);
    written = std::max(written, offset + length);
  }
  if (written < output.size()) std::memset(output.data() + written, 0, output.size() - written);
  return {};
}

}  // namespace zel_driver
