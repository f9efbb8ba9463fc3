// Call dispatch, and the streaming host call: a call whose slices share page bytes moves its input
// and output batches between the phases, on a fixed schedule, instead of before the first phase
// and after the last.
//
// Phase schedule: in an even phase p, with k = p / 2 and I input and O output batches, the host
// copies input batch k (k < I), moves nothing (k = I), or captures output batch k - I - 1
// (I < k <= I + O) before it hands the phase to the device. Odd phases, and even phases past the
// last output batch, move nothing.
#include <zel_driver/session.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <zel_diag/diag.h>

namespace zel_driver {

using zel_package::HostCall;

namespace {

void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Batch ends come from the package; a batch outside its slice list is refused before use.
Result<void> check_batches(std::span<const HostBatch> batches, std::size_t slices) {
  for (const HostBatch& batch : batches) {
    if (batch.start > batch.end || batch.end > slices) {
      return std::unexpected(DriverError::invalid("host batch outside host call slices"));
    }
  }
  return {};
}

}  // namespace

Result<void> HostSession::check_attached() const {
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name,
                                                      std::span<const std::uint8_t> input) {
  discard_capture();
  if (auto r = check_attached(); !r) return std::unexpected(std::move(r.error()));
  const HostCall* found = find_call(name);
  if (found != nullptr && planned(*found).reuses_storage) {
    auto call = invoke_streaming_deferred(name, input);
    if (!call) return std::unexpected(std::move(call.error()));
    return collect(*call);
  }
  auto call = prepare(name, input);
  if (!call) return std::unexpected(std::move(call.error()));
  return drive(std::move(*call));
}

Result<void> HostSession::invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output) {
  discard_capture();
  if (auto r = check_attached(); !r) return r;
  const HostCall* found = find_call(name);
  if (found == nullptr) return std::unexpected(unknown_host_call(name));
  const PlannedCall& plan = planned(*found);
  return plan.reuses_storage ? streaming_call_into(*found, plan, input, output)
                             : plain_call_into(*found, plan, input, output);
}

Result<void> HostSession::streaming_call_into(const HostCall& call, const PlannedCall& plan,
                                              std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (const auto& clear = plan.command_word_clear; !clear) return std::unexpected(clear.error());
  if (auto r = check_input_length(call.name, plan.copies.input.extent(), input.size()); !r) return r;
  const auto& extent = plan.copies.output.extent();
  if (!extent) return std::unexpected(extent.error());
  if (auto r = check_output_buffer(*extent, output.size()); !r) return r;
  // Bytes that no output slice covers are 0, as in a new capture.
  std::fill(output.begin(), output.end(), std::uint8_t{0});
  std::size_t captured = 0;
  if (auto r = stream_phases(call, input, output, captured); !r) return r;
  // The phases captured the leading output slices; the rest are taken from the pages as they
  // stand now, as collect does.
  for (std::size_t index = std::min(captured, call.outputs.size()); index < call.outputs.size(); ++index) {
    if (auto r = capture_output_slice(storage_.bytes(), pages_, call.outputs[index], output); !r) return r;
  }
  return {};
}

Result<HostCall> HostSession::invoke_streaming_deferred(std::string_view name,
                                                        std::span<const std::uint8_t> input) {
  discard_capture();
  if (auto r = check_attached(); !r) return std::unexpected(std::move(r.error()));
  auto call = copy_call(name);
  if (!call) return call;
  if (auto r = check_command_word_clear(*call); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_input_length(*call, input); !r) return std::unexpected(std::move(r.error()));
  auto extent = host_output_extent(*call);
  if (!extent) return std::unexpected(std::move(extent.error()));
  streamed_output_ = CapturedOutput{std::vector<std::uint8_t>(static_cast<std::size_t>(*extent)), 0};
  streamed_call_ = call->name;
  // A failed call's partial capture is dropped, so no later call can collect it as its own.
  if (auto r = stream_phases(*call, input, streamed_output_->bytes, streamed_output_->captured); !r) {
    discard_capture();
    return std::unexpected(std::move(r.error()));
  }
  return call;
}

// Everything a streaming call's phases move, so that the phase loop's mover holds one reference.
struct HostSession::StreamMoves {
  const HostCall& call;
  const std::vector<HostBatch>& input_batches;
  const std::vector<HostBatch>& output_batches;
  std::span<const std::uint8_t> input;
  std::span<std::uint8_t> output;
  std::size_t& captured;
};

Result<void> HostSession::stream_phases(const HostCall& call, std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output, std::size_t& captured) {
  if (auto r = write_command(call); !r) return r;
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "invoking streaming host exchange call",
                 {{"call", std::string_view(call.name)},
                  {"command", call.command},
                  {"phases", call.phases}});
  // The batches were made when the session was created, from the protocol's own call.
  const PlannedCall& plan = planned(*find_call(call.name));
  if (auto r = check_batches(plan.input_batches, call.inputs.size()); !r) return r;
  if (auto r = check_batches(plan.output_batches, call.outputs.size()); !r) return r;
  const StreamMoves moves{call, plan.input_batches, plan.output_batches, input, output, captured};
  return run_phases(call, [this, &moves](std::uint32_t phase) { return move_stream_batch(moves, phase); });
}

Result<void> HostSession::move_stream_batch(const StreamMoves& moves, std::uint32_t phase) {
  if (phase % 2 != 0) return {};
  const std::size_t k = phase / 2;
  const std::size_t inputs = moves.input_batches.size();
  if (k < inputs) {
    const HostBatch& batch = moves.input_batches[k];
    for (std::size_t index = batch.start; index < batch.end; ++index) {
      if (auto r = copy_input_slice(storage_.bytes_mut(), pages_, moves.call.inputs[index], moves.input); !r) {
        return r;
      }
    }
  } else if (k > inputs && k - inputs - 1 < moves.output_batches.size()) {
    const HostBatch& batch = moves.output_batches[k - inputs - 1];
    for (std::size_t index = batch.start; index < batch.end; ++index) {
      if (auto r = capture_output_slice(storage_.bytes(), pages_, moves.call.outputs[index], moves.output); !r) {
        return r;
      }
      ++moves.captured;
    }
  } else if (k > inputs) {
    return {};  // past the last output batch: nothing left to move
  }
  full_fence();
  return {};
}

}  // namespace zel_driver
