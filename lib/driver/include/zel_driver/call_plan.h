// A host call's whole-call copies, worked out once for one storage size and page map.
//
// Where a slice lies in storage depends only on the page map and the storage size, and a session's
// never change once it is created. So the session places every slice of each of its calls once:
// it looks the pages up, checks every slice against the storage, joins slices that continue each
// other into one block copy and computes the call's extents. Each call then costs its block copies
// and nothing per slice. `copy_input`, `poison_output` and `copy_output` are such a plan made and
// run at once, so both paths share one behaviour.
//
// A slice that cannot be placed does not make the plan fail: the plan keeps the copies of the
// slices before it and the slice's error, and running the plan does what the whole-call transfer
// does (copies or poisons those slices, then returns the error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zel_driver/error.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>

namespace zel_driver {

// One block copy between storage and the caller's bytes: `length` bytes at `storage_position` of
// storage and at `caller_offset` of the caller's input or output.
struct HostCopyRun {
  std::uint64_t storage_position = 0;
  std::uint64_t caller_offset = 0;
  std::uint64_t length = 0;
  bool operator==(const HostCopyRun&) const = default;
};

// One slice list of a call (its inputs or its outputs) placed in a storage of `storage_size`
// bytes: the block copies in list order, a slice that continues the previous one both in storage
// and in the caller's bytes joined to it, and empty slices left out. Placement stops at the first
// slice that cannot be placed: `runs` then covers the slices before it, and `failure` is its error
// ("missing input page", "missing output page" or "host slice outside host page storage").
struct HostSlicePlan {
  std::size_t storage_size = 0;
  std::vector<HostCopyRun> runs;
  std::optional<DriverError> failure;
};

// The input side of a call: its input extent and its input slices placed.
class HostInputPlan {
 public:
  HostInputPlan(std::size_t storage_size, const HostPageMap& pages,
                const zel_package::HostCall& call);

  // copy_input of the planned call: the input length is checked against the extent, then the
  // runs are copied, then a slice that could not be placed is reported. No fence. `storage` must
  // be as large as the storage the plan was made for (Invalid "host call plan made for another
  // host page storage" otherwise, before anything is touched).
  Result<void> copy(std::span<std::uint8_t> storage, std::span<const std::uint8_t> input) const;

  const Result<std::uint64_t>& extent() const { return extent_; }
  const HostSlicePlan& slices() const { return slices_; }

 private:
  std::string call_name_;
  Result<std::uint64_t> extent_;
  HostSlicePlan slices_;
};

// The output side of a call: its output extent and its output slices placed.
class HostOutputPlan {
 public:
  HostOutputPlan(std::size_t storage_size, const HostPageMap& pages,
                 const zel_package::HostCall& call);

  // poison_output of the planned call: the runs' storage filled with poison_byte, then a slice
  // that could not be placed reported. No fence.
  Result<void> poison(std::span<std::uint8_t> storage) const;
  // copy_output of the planned call: the extent error, or the placement error, or after a full
  // fence the output assembled from the runs (a later run wins where two overlap, 0 where none
  // writes). Nothing is allocated for a call that fails.
  Result<std::vector<std::uint8_t>> copy(std::span<const std::uint8_t> storage) const;
  // The same output written into `output`, which must be exactly the extent long (Invalid "host
  // call output buffer of {} bytes, expected {}" otherwise): allocates nothing, so that a call
  // repeated into one buffer costs only its copies.
  Result<void> copy_into(std::span<const std::uint8_t> storage, std::span<std::uint8_t> output) const;

  const Result<std::uint64_t>& extent() const { return extent_; }
  const HostSlicePlan& slices() const { return slices_; }

 private:
  Result<std::uint64_t> extent_;
  HostSlicePlan slices_;
};

// Both sides of a call.
struct HostCallPlan {
  HostCallPlan(std::size_t storage_size, const HostPageMap& pages,
               const zel_package::HostCall& call)
      : input(storage_size, pages, call), output(storage_size, pages, call) {}

  HostInputPlan input;
  HostOutputPlan output;
};

}  // namespace zel_driver
