// The plain host call: input into the pages, output areas poisoned, the command word, one mark
// handshake per phase on the host exchange register, and the output read back afterwards.
#include <zel_driver/session.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_driver/registers.h>

namespace zel_driver {

using zel_package::HostCall;

namespace {

// Looks up protocol calls by name, plans their copies ahead of time, and runs them on one device
// through shared page storage. prepare followed by drive returns the output as a new vector, while
// plain_call_into does the whole sequence into the caller's buffer. Either way, host-side checks
// come before the command word is written, and the phases go through drive_handshake and
// run_phases. Pages and captured output belong to the session, not to a call, so one call must be
// finished before the next is prepared.
constexpr std::uint64_t command_word_size = 4;

// Clamps at the largest 64-bit value, so that an overflowing range end stays high. Wrapped, 2^64 -
// 8 plus 16 would become 8 and the range could seem to end before the command word.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

DriverError unknown_host_call(std::string_view name) {
  return DriverError::invalid(fmt::format("unknown host call {}", name));
}

// The pointer leads into protocol_.calls itself, which planned depends on; it is null for an
// unknown name, and the first of two equal names wins.
const HostCall* HostSession::find_call(std::string_view name) const {
  const auto found = std::find_if(protocol_.calls.begin(), protocol_.calls.end(),
                                  [&](const HostCall& call) { return call.name == name; });
  return found == protocol_.calls.end() ? nullptr : &*found;
}

// Plans stand in the order of protocol_.calls, since planned finds them by position alone. A
// failed command word check is stored in the plan, not returned here, so one bad call does not
// keep the others from being planned.
std::vector<HostSession::PlannedCall> HostSession::plan_calls() const {
  std::vector<PlannedCall> plans;
  plans.reserve(protocol_.calls.size());
  for (const HostCall& call : protocol_.calls) {
    plans.push_back({HostCallPlan(storage_.bytes().size(), pages_, call), host_call_reuses_storage(call),
                     check_command_word_clear(call), host_batch_ranges(call.input_batch_ends, call.inputs.size()),
                     host_batch_ranges(call.output_batch_ends, call.outputs.size())});
  }
  return plans;
}

// The index is the distance from the first protocol call, so the argument must be an element of
// protocol_.calls; a copy, such as prepare returns, has no valid distance. The third element gives
// index 2.
const HostSession::PlannedCall& HostSession::planned(const HostCall& protocol_call) const {
  return planned_calls_[static_cast<std::size_t>(&protocol_call - protocol_.calls.data())];
}

Result<HostCall> HostSession::copy_call(std::string_view name) const {
  const HostCall* call = find_call(name);
  if (call == nullptr) return std::unexpected(unknown_host_call(name));
  return *call;
}

Result<HostCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  // collect matches a capture by call name only, so one left by an earlier run of the same call
  // would otherwise be taken for this run's output.
  discard_capture();
  const HostCall* call = find_call(name);
  if (call == nullptr) return std::unexpected(unknown_host_call(name));
  const PlannedCall& planned_call = planned(*call);
  if (const auto& clear = planned_call.command_word_clear; !clear) {
    return std::unexpected(clear.error());
  }
  const HostCallPlan& plan = planned_call.copies;
  // The output is allocated when it is collected; a call whose output could never be allocated
  // is refused before the device is asked to run it.
  if (const auto& extent = plan.output.extent(); !extent) return std::unexpected(extent.error());
  if (auto r = plan.input.copy(storage_.bytes_mut(), input); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = plan.output.poison(storage_.bytes_mut()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Written last, so that an output area covering the command word cannot poison it; the check
  // above looks at input slices only.
  if (auto r = write_command(*call); !r) return std::unexpected(std::move(r.error()));
  return *call;
}

// Expects the plan that belongs to this call. The buffer size is checked before storage is
// touched, so a wrong buffer never costs a device run, and the buffer is written only after the
// last phase, so a failed call leaves it unchanged. Captured output is neither used nor discarded.
Result<void> HostSession::plain_call_into(const HostCall& call, const PlannedCall& plan,
                                          std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (const auto& clear = plan.command_word_clear; !clear) return std::unexpected(clear.error());
  const HostCallPlan& copies = plan.copies;
  if (const auto& extent = copies.output.extent(); !extent) return std::unexpected(extent.error());
  if (auto r = check_output_buffer(*copies.output.extent(), output.size()); !r) return r;
  if (auto r = copies.input.copy(storage_.bytes_mut(), input); !r) return r;
  if (auto r = copies.output.poison(storage_.bytes_mut()); !r) return r;
  if (auto r = write_command(call); !r) return r;
  if (auto r = drive_handshake(call); !r) return r;
  if (auto r = copies.output.copy_into(storage_.bytes(), output); !r) return r;
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "host exchange call completed",
                 {{"call", std::string_view(call.name)}, {"output_bytes", output.size()}});
  return {};
}

Result<std::uint64_t> HostSession::command_word_position() const {
  const auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) return std::unexpected(DriverError::invalid("missing command page"));
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  // Both sums are checked for overflow before the bound is trusted. In 4096 bytes of storage the
  // word may start at 4092, where it ends exactly at the limit, but not at 4093.
  if (__builtin_add_overflow(page->second.offset, protocol_.command_offset, &position) ||
      __builtin_add_overflow(position, command_word_size, &end) || end > storage_.size()) {
    return std::unexpected(DriverError::invalid("host command word outside host page storage"));
  }
  return position;
}

Result<void> HostSession::check_command_word_clear(const HostCall& call) const {
  // Without a command word in storage there is nothing to overlap; write_command reports that.
  const auto command = command_word_position();
  if (!command) return {};
  for (const zel_package::HostSlice& slice : call.inputs) {
    if (slice.size == 0) continue;  // copies no byte
    const auto page = pages_.find(slice.page);
    if (page == pages_.end()) continue;  // reported as a missing input page when it is copied
    // Storage positions, saturated: the ranges are compared, not touched.
    const std::uint64_t start = saturating_add(page->second.offset, slice.page_offset);
    const std::uint64_t end = saturating_add(start, slice.size);
    // Both ranges exclude their end. With the command word at 100, a slice from 96 of size 4 ends
    // at 100 and is clear, size 5 overlaps, and a slice starting at 104 is clear again.
    if (start < *command + command_word_size && *command < end) {
      return std::unexpected(DriverError::invalid(
          fmt::format("host call {} input overlaps the command word", call.name)));
    }
  }
  return {};
}

void HostSession::discard_capture() {
  streamed_output_.reset();
  streamed_call_.clear();
}

// Stores the command lowest byte first, whatever the host's byte order: 0x01020304 becomes 04 03
// 02 01.
Result<void> HostSession::write_command(const HostCall& call) {
  const auto position = command_word_position();
  if (!position) return std::unexpected(position.error());
  std::uint8_t* word = storage_.data() + *position;
  for (unsigned byte = 0; byte < command_word_size; ++byte) {
    word[byte] = static_cast<std::uint8_t>(call.command >> (8 * byte));
  }
  // Keeps the input, poison and command writes ahead of the handshake that follows; without it,
  // the register accesses could overtake the page contents.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

// Writes neither input nor command word, so prepare must have succeeded for this call first.
Result<std::vector<std::uint8_t>> HostSession::drive(HostCall call) {
  if (auto r = drive_handshake(call); !r) return std::unexpected(std::move(r.error()));
  auto output = collect(call);
  if (!output) return output;
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "host exchange call completed",
                 {{"call", std::string_view(call.name)}, {"output_bytes", output->size()}});
  return output;
}

Result<void> HostSession::drive_handshake(const HostCall& call) {
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "invoking host exchange call",
                 {{"call", std::string_view(call.name)},
                  {"command", call.command},
                  {"phases", call.phases}});
  return run_phases(call, {});
}

// Data moves only between seeing a zero mark and acknowledging, and the phase ends when the mark
// is zero again. Two phases make four waits and two acknowledgements; zero phases return at once.
// An empty move_data means that the phases only signal.
Result<void> HostSession::run_phases(const HostCall& call,
                                     const std::function<Result<void>(std::uint32_t)>& move_data) {
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = device_->wait_mark(reg::hsp_exchange, 0, host_exchange_timeout); !r) return r;
    if (move_data) {
      if (auto r = move_data(phase); !r) return r;
    }
    if (auto r = acknowledge_device(); !r) return r;
    if (auto r = device_->wait_mark(reg::hsp_exchange, 0, host_exchange_timeout); !r) {
      // An error from this second wait becomes a timeout that names the call and the phase,
      // counted from 0, while the first wait's error is passed on unchanged.
      return std::unexpected(DriverError::timeout(fmt::format(
          "host call {} phase {}/{}: {}", call.name, phase, call.phases, r.error().to_string())));
    }
  }
  return {};
}

// Both capture fields are emptied before they are examined, so a capture serves one collect at
// most, even when its name does not match and the output comes from the pages.
Result<std::vector<std::uint8_t>> HostSession::collect(const HostCall& call) {
  auto captured = std::exchange(streamed_output_, std::nullopt);
  const bool captured_for_this_call = std::exchange(streamed_call_, {}) == call.name;
  if (!captured || !captured_for_this_call) {
    // The protocol's own call is copied out by its plan; a call the caller changed, by its slices.
    const HostCall* protocol_call = find_call(call.name);
    if (protocol_call != nullptr && protocol_call->outputs == call.outputs) {
      return planned(*protocol_call).copies.output.copy(storage_.bytes());
    }
    return copy_output(storage_.bytes(), pages_, call);
  }
  // The phases captured the leading output slices; the rest are taken from the pages as they
  // stand now.
  for (std::size_t index = std::min(captured->captured, call.outputs.size());
       index < call.outputs.size(); ++index) {
    // With five output slices and three captured, this appends slices 3 and 4; when all were
    // captured, the loop does not run.
    if (auto r = capture_output_slice(storage_.bytes(), pages_, call.outputs[index], *captured);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return std::move(captured->bytes);
}

}  // namespace zel_driver
