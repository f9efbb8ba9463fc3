// Host call bytes between the caller and the host pages: whole-call and single-slice copies,
// output poisoning, batches, and the storage-reuse test that makes a call a streaming call.
#include <zel_driver/transfer.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

namespace zel_driver {
namespace {

using zel_package::HostCall;
using zel_package::HostSlice;

constexpr std::string_view missing_input_page = "missing input page";
constexpr std::string_view missing_output_page = "missing output page";

DriverError outside_storage() { return DriverError::invalid("host slice outside host page storage"); }
DriverError outside_caller() { return DriverError::invalid("host slice outside caller bytes"); }
DriverError end_overflow() { return DriverError::invalid("host slice end does not fit in 64 bits"); }

// Page lookups for a run of slices: slices of one call mostly follow each other on the same page,
// so the last page found is tried before the map.
class PageLookup {
 public:
  explicit PageLookup(const HostPageMap& pages) : pages_(pages) {}

  const HostPageRange* find(std::uint32_t page) {
    if (last_ != nullptr && last_page_ == page) [[likely]] return last_;
    return find_in_map(page);
  }

 private:
  [[gnu::noinline]] const HostPageRange* find_in_map(std::uint32_t page) {
    const auto found = pages_.find(page);
    if (found == pages_.end()) return nullptr;
    last_page_ = page;
    last_ = &found->second;
    return last_;
  }

  const HostPageMap& pages_;
  std::uint32_t last_page_ = 0;
  const HostPageRange* last_ = nullptr;
};

// Block copies of a run of slices: a slice that continues the previous one on both sides (the
// next bytes of the source go to the next bytes of the destination) extends the pending copy
// instead of starting its own, so a call cut into many small adjacent slices costs about one
// memcpy. What is pending is copied when the run breaks and when the run goes out of scope, on
// every return path, so that slices before a failing one are copied as if one by one.
class CopyRun {
 public:
  CopyRun() = default;
  CopyRun(const CopyRun&) = delete;
  CopyRun& operator=(const CopyRun&) = delete;
  ~CopyRun() { flush(); }

  void add(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
    if (size == 0) return;
    if (size_ != 0 && to == to_ + size_ && from == from_ + size_) {
      size_ += size;
      return;
    }
    flush();
    to_ = to;
    from_ = from;
    size_ = size;
  }

  void flush() {
    if (size_ != 0) std::memcpy(to_, from_, size_);
    size_ = 0;
  }

 private:
  std::uint8_t* to_ = nullptr;
  const std::uint8_t* from_ = nullptr;
  std::size_t size_ = 0;
};

// Where a slice's bytes lie in storage, or why they cannot be placed. Plain values rather than a
// Result: this runs once per slice in the copy loops, where building and testing an error-carrying
// result per slice costs as much as copying a small slice.
struct Placement {
  enum Fault : std::uint8_t { none, missing_page, outside } fault = none;
  std::size_t position = 0;  // the first storage byte the slice covers, when there is no fault
};

[[gnu::always_inline]] inline Placement place_in_storage(std::size_t storage_size, PageLookup& pages,
                                                         const HostSlice& slice) {
  const HostPageRange* found = pages.find(slice.page);
  if (found == nullptr) [[unlikely]] return {Placement::missing_page};
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  const bool wraps = __builtin_add_overflow(found->offset, slice.page_offset, &position) |
                     __builtin_add_overflow(position, slice.size, &end);
  if (wraps || end > storage_size) [[unlikely]] return {Placement::outside};
  return {Placement::none, static_cast<std::size_t>(position)};
}

// The error of a slice that could not be placed.
[[gnu::cold]] DriverError placement_error(Placement::Fault fault, std::string_view missing_page) {
  if (fault == Placement::missing_page) return DriverError::invalid(std::string(missing_page));
  return outside_storage();
}

// The first storage byte a slice covers, once the whole slice is known to lie inside `storage`.
Result<std::size_t> storage_position(std::size_t storage_size, PageLookup& pages,
                                     const HostSlice& slice, std::string_view missing_page) {
  const Placement placed = place_in_storage(storage_size, pages, slice);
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
  auto expected = host_input_extent(call);
  if (!expected) return std::unexpected(expected.error());
  if (input.size() != *expected) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, *expected)));
  }
  return {};
}

namespace {

Result<void> copy_one_input_slice(std::span<std::uint8_t> storage, PageLookup& pages,
                                  const HostSlice& slice, std::span<const std::uint8_t> input,
                                  CopyRun& run) {
  auto position = storage_position(storage.size(), pages, slice, missing_input_page);
  if (!position) return std::unexpected(position.error());
  if (auto inside = check_caller_range(input.size(), slice); !inside) return inside;
  run.add(storage.data() + *position, input.data() + slice.file_offset, static_cast<std::size_t>(slice.size));
  return {};
}

}  // namespace

Result<void> copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages,
                              const HostSlice& slice, std::span<const std::uint8_t> input) {
  PageLookup lookup(pages);
  CopyRun run;
  return copy_one_input_slice(storage, lookup, slice, input, run);
}

Result<void> copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages,
                        const HostCall& call, std::span<const std::uint8_t> input) {
  if (auto length = check_input_length(call, input); !length) return length;
  // The input is exactly as long as the largest end of the call's input slices, so every slice's
  // caller range lies inside it: only the storage side is left to check, slice by slice.
  PageLookup lookup(pages);
  CopyRun run;
  for (const HostSlice& slice : call.inputs) {
    const Placement placed = place_in_storage(storage.size(), lookup, slice);
    if (placed.fault != Placement::none) [[unlikely]] {
      return std::unexpected(placement_error(placed.fault, missing_input_page));
    }
    run.add(storage.data() + placed.position, input.data() + slice.file_offset, static_cast<std::size_t>(slice.size));
  }
  return {};
}

Result<void> poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages,
                           const HostCall& call) {
  PageLookup lookup(pages);
  for (const HostSlice& slice : call.outputs) {
    auto position = storage_position(storage.size(), lookup, slice, missing_output_page);
    if (!position) return std::unexpected(position.error());
    if (slice.size != 0) {
      std::memset(storage.data() + *position, poison_byte, static_cast<std::size_t>(slice.size));
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> copy_output(std::span<const std::uint8_t> storage,
                                              const HostPageMap& pages, const HostCall& call) {
  auto size = host_output_extent(call);
  if (!size) return std::unexpected(size.error());
  // The result grows slice by slice inside its reserved capacity: a byte is zeroed only when a
  // slice starts past everything written so far (a gap no earlier slice covered), so output that
  // the slices cover is written once, by its copy, and never zero-filled first.
  std::vector<std::uint8_t> output;
  output.reserve(static_cast<std::size_t>(*size));
  full_fence();
  // Places `length` page bytes from `source` at `offset` of the result.
  const auto place = [&output](std::size_t offset, const std::uint8_t* source, std::size_t length) {
    if (length == 0) return;
    if (offset > output.size()) output.resize(offset);
    const std::size_t overwritten = std::min(length, output.size() - offset);
    std::memcpy(output.data() + offset, source, overwritten);
    output.insert(output.end(), source + overwritten, source + length);
  };
  // Slices that continue each other in the pages and in the result are placed as one run.
  std::size_t run_offset = 0;
  const std::uint8_t* run_source = nullptr;
  std::size_t run_length = 0;
  PageLookup lookup(pages);
  for (const HostSlice& slice : call.outputs) {
    const Placement placed = place_in_storage(storage.size(), lookup, slice);
    if (placed.fault != Placement::none) [[unlikely]] {
      return std::unexpected(placement_error(placed.fault, missing_output_page));
    }
    const std::uint8_t* source = storage.data() + placed.position;
    const auto offset = static_cast<std::size_t>(slice.file_offset);
    const auto length = static_cast<std::size_t>(slice.size);
    if (length == 0) continue;
    if (run_length != 0 && offset == run_offset + run_length && source == run_source + run_length) {
      run_length += length;
      continue;
    }
    place(run_offset, run_source, run_length);
    run_offset = offset;
    run_source = source;
    run_length = length;
  }
  place(run_offset, run_source, run_length);
  // Zero-size slices count towards the extent without writing anything.
  output.resize(static_cast<std::size_t>(*size));
  return output;
}

Result<void> capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                  const HostSlice& slice, CapturedOutput& output) {
  PageLookup lookup(pages);
  auto position = storage_position(storage.size(), lookup, slice, missing_output_page);
  if (!position) return std::unexpected(position.error());
  if (auto inside = check_caller_range(output.bytes.size(), slice); !inside) return inside;
  full_fence();
  if (slice.size != 0) {
    std::memcpy(output.bytes.data() + slice.file_offset, storage.data() + *position,
                static_cast<std::size_t>(slice.size));
  }
  ++output.captured;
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
