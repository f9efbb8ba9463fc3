// Moving a host call's bytes between the caller and the session's host pages.
//
// A host call names its input and its output as lists of slices: each slice maps `size` bytes at
// `file_offset` of the caller's bytes onto `size` bytes at `page_offset` of one host page. These
// free functions copy along those slices, poison output areas, group slices into batches and tell
// whether a call must be streamed. They take the session's storage and page map explicitly and
// touch no register. The whole-call copies place every slice each time they run; a session, whose
// storage and page map never change, places them once in a call plan (call_plan.h) and runs that.
//
// A validated package keeps every slice inside its page; a host exchange that skipped validation
// may not. Every slice is therefore checked against `storage` and against the caller's bytes before
// it is touched, and a slice that does not fit is an Invalid error, never an access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include <zel_driver/error.h>
#include <zel_package/application.h>

namespace zel_driver {

// Where one host page lies inside the session's storage.
struct HostPageRange {
  std::uint64_t offset = 0;  // a multiple of the system page size
  std::uint64_t size = 0;    // the page's size, unchanged
  bool operator==(const HostPageRange&) const = default;
};

// Page index to its place in storage.
using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// The output of a streaming call while it is being captured: as many bytes as the call's output
// extent, and how many of the call's leading output slices have been captured into them.
struct CapturedOutput {
  std::vector<std::uint8_t> bytes;
  std::size_t captured = 0;
};

// A half-open range [start, end) of slice indices in a call's input or output list.
struct HostBatch {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const HostBatch&) const = default;
};

// What output areas hold before the device writes them.
inline constexpr std::uint8_t poison_byte = 0xA5;

// The largest output a call may declare. The output is allocated before the device fills it, and
// slice file offsets are not bounded by validation, so the allocation needs a ceiling of its own.
inline constexpr std::uint64_t max_host_output_bytes = std::uint64_t{1} << 30;

// The exact input length a call accepts: the largest file_offset + size of its input slices, 0
// with none. Invalid when a slice's end does not fit in 64 bits.
Result<std::uint64_t> host_input_extent(const zel_package::HostCall& call);

// The length of the output a call returns, computed the same way over its output slices. Invalid
// also when it exceeds max_host_output_bytes.
Result<std::uint64_t> host_output_extent(const zel_package::HostCall& call);

// Invalid "{name} expects {extent} bytes" unless `input` is exactly the call's input extent long.
Result<void> check_input_length(const zel_package::HostCall& call,
                                std::span<const std::uint8_t> input);
// The same check for the call named `call_name` whose input extent, as host_input_extent gave it,
// is `extent`: its error when it has one, else the length comparison.
Result<void> check_input_length(std::string_view call_name, const Result<std::uint64_t>& extent,
                                std::size_t input_size);

// Checks the input length, then copies every input slice from `input` into its page. Slices before
// a failing one have been copied. No fence.
Result<void> copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages,
                        const zel_package::HostCall& call, std::span<const std::uint8_t> input);

// Fills every output slice's page area with poison_byte. No fence.
Result<void> poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages,
                           const zel_package::HostCall& call);

// After a full fence, the call's output: each output slice's page bytes at its file offset (a later
// slice wins where two overlap in the output), 0 where no slice writes.
Result<std::vector<std::uint8_t>> copy_output(std::span<const std::uint8_t> storage,
                                              const HostPageMap& pages,
                                              const zel_package::HostCall& call);

// Copies one input slice into its page; the input's length is the caller's concern. No fence.
Result<void> copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages,
                              const zel_package::HostSlice& slice,
                              std::span<const std::uint8_t> input);

// After a full fence, copies one output slice from its page into `output` and counts it. On
// failure `output` is unchanged.
Result<void> capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                  const zel_package::HostSlice& slice, CapturedOutput& output);

// The same into a caller's buffer of the call's output extent; nothing is counted.
Result<void> capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                  const zel_package::HostSlice& slice, std::span<std::uint8_t> output);

// Invalid "host call output buffer of {size} bytes, expected {extent}" unless a caller's buffer
// for a call's output is exactly the call's output extent long.
Result<void> check_output_buffer(std::uint64_t extent, std::size_t size);

// Batches of a slice list: one per entry of `ends` ([0, ends[0]), [ends[0], ends[1]), ...), or one
// per slice when `ends` is empty. The ends are taken as given; callers check a batch against the
// slice list before using it.
std::vector<HostBatch> host_batch_ranges(std::span<const std::uint32_t> ends, std::size_t slices);

// True when two slices of the call (inputs and outputs alike) share a byte of the same page: such
// a call moves its data between phases and runs as a streaming call.
bool host_call_reuses_storage(const zel_package::HostCall& call);

}  // namespace zel_driver
