// Host call bytes between the caller and the host pages: single-slice copies, the whole-call
// copies and output poisoning (each a call plan made and run at once), extents, batches, and the
// storage-reuse test that makes a call a streaming call.
#include <zel_driver/transfer.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include <zel_driver/call_plan.h>

#include "slice_placement.h"

namespace zel_driver {
namespace {

using zel_package::HostCall;
using zel_package::HostSlice;

using namespace placement;

DriverError outside_caller() { return DriverError::invalid("host slice outside caller bytes"); }
DriverError end_overflow() { return DriverError::invalid("host slice end does not fit in 64 bits"); }

// The first storage byte a slice covers, once the whole slice is known to lie inside `storage`.
Result<std::size_t> storage_position(std::size_t storage_size, const HostPageMap& pages,
                                     const HostSlice& slice, std::string_view missing_page) {
  PageLookup lookup(pages);
  const Placement placed = place_in_storage(storage_size, lookup, slice);
  if (placed.fault != Placement::none) return std::unexpected(placement_error(placed.fault, missing_page));
  return placed.position;
}

// Whether a slice's caller range [file_offset, file_offset + size) lies inside `caller_size` bytes.
Result<void> check_caller_range(std::size_t caller_size, const HostSlice& slice) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(slice.file_offset, slice.size, &end) || end > caller_size) {
    return std::unexpected(outside_caller());
  }
  return {};
}

// The largest caller end over `slices`. One branch-free pass: whichever slice's end wraps, the
// error is the same.
Result<std::uint64_t> extent(std::span<const HostSlice> slices) {
  std::uint64_t largest = 0;
  bool wraps = false;
  for (const HostSlice& slice : slices) {
    std::uint64_t end = 0;
    wraps |= __builtin_add_overflow(slice.file_offset, slice.size, &end);
    largest = std::max(largest, end);
  }
  if (wraps) return std::unexpected(end_overflow());
  return largest;
}

void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace

Result<std::uint64_t> host_input_extent(const HostCall& call) { return extent(call.inputs); }

Result<std::uint64_t> host_output_extent(const HostCall& call) {
  auto size = extent(call.outputs);
  if (size && *size > max_host_output_bytes) {
    return std::unexpected(DriverError::invalid(fmt::format("host call {} output too large", call.name)));
  }
  return size;
}

Result<void> check_input_length(const HostCall& call, std::span<const std::uint8_t> input) {
  return check_input_length(call.name, host_input_extent(call), input.size());
}

Result<void> check_input_length(std::string_view call_name, const Result<std::uint64_t>& extent,
                                std::size_t input_size) {
  if (!extent) return std::unexpected(extent.error());
  if (input_size != *extent) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call_name, *extent)));
  }
  return {};
}

Result<void> copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages,
                              const HostSlice& slice, std::span<const std::uint8_t> input) {
  auto position = storage_position(storage.size(), pages, slice, missing_input_page);
  if (!position) return std::unexpected(position.error());
  if (auto inside = check_caller_range(input.size(), slice); !inside) return inside;
  if (slice.size != 0) {
    std::memcpy(storage.data() + *position, input.data() + slice.file_offset,
                static_cast<std::size_t>(slice.size));
  }
  return {};
}

Result<void> copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages,
                        const HostCall& call, std::span<const std::uint8_t> input) {
  return HostInputPlan(storage.size(), pages, call).copy(storage, input);
}

Result<void> poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages,
                           const HostCall& call) {
  return HostOutputPlan(storage.size(), pages, call).poison(storage);
}

Result<std::vector<std::uint8_t>> copy_output(std::span<const std::uint8_t> storage,
                                              const HostPageMap& pages, const HostCall& call) {
  return HostOutputPlan(storage.size(), pages, call).copy(storage);
}

Result<void> capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                  const HostSlice& slice, CapturedOutput& output) {
  if (auto r = capture_output_slice(storage, pages, slice, std::span<std::uint8_t>(output.bytes)); !r) return r;
  ++output.captured;
  return {};
}

Result<void> capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                  const HostSlice& slice, std::span<std::uint8_t> output) {
  auto position = storage_position(storage.size(), pages, slice, missing_output_page);
  if (!position) return std::unexpected(position.error());
  if (auto inside = check_caller_range(output.size(), slice); !inside) return inside;
  full_fence();
  if (slice.size != 0) {
    std::memcpy(output.data() + slice.file_offset, storage.data() + *position, static_cast<std::size_t>(slice.size));
  }
  return {};
}

Result<void> check_output_buffer(std::uint64_t extent, std::size_t size) {
  if (size != extent) [[unlikely]] {
    return std::unexpected(
        DriverError::invalid(fmt::format("host call output buffer of {} bytes, expected {}", size, extent)));
  }
  return {};
}

std::vector<HostBatch> host_batch_ranges(std::span<const std::uint32_t> ends, std::size_t slices) {
  std::vector<HostBatch> batches;
  if (ends.empty()) {
    batches.reserve(slices);
    for (std::size_t index = 0; index < slices; ++index) batches.push_back({index, index + 1});
    return batches;
  }
  batches.reserve(ends.size());
  std::size_t start = 0;
  for (const std::uint32_t end : ends) {
    batches.push_back({start, end});
    start = end;
  }
  return batches;
}

bool host_call_reuses_storage(const HostCall& call) {
  // Two ranges [a, b) and [c, d) of one page share a byte when a < d and c < b; ranges that only
  // touch do not, and an empty range shares one only when it lies strictly inside another. Sorted
  // by (page, start, end), a range overlaps one before it exactly when the largest end seen so far
  // on its page lies past its start: every earlier range starts at or before it, and an earlier
  // range with the same start is no longer than it (so it cannot hold an empty range strictly).
  struct Range {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Range> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *list) {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(slice.page_offset, slice.size, &end)) {
        end = std::numeric_limits<std::uint64_t>::max();
      }
      ranges.push_back({slice.page, slice.page_offset, end});
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tie(a.page, a.start, a.end) < std::tie(b.page, b.start, b.end);
  });
  std::uint64_t furthest_end = 0;
  for (std::size_t index = 0; index < ranges.size(); ++index) {
    const Range& range = ranges[index];
    if (index == 0 || ranges[index - 1].page != range.page) {
      furthest_end = range.end;
      continue;
    }
    if (furthest_end > range.start) return true;
    furthest_end = std::max(furthest_end, range.end);
  }
  return false;
}

}  // namespace zel_driver
