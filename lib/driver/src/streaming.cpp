// Call dispatch, and the streaming host call: a call whose slices share page bytes moves its input
// and output batches between the phases, on a fixed schedule, instead of before the first phase
// and after the last.
//
// Phase schedule: in an even phase p, with k = p / 2 and I input and O output batches, the host
// copies input batch k (k < I), moves nothing (k = I), or captures output batch k - I - 1
// (I < k <= I + O) before it hands the phase to the device. Odd phases, and even phases past the
// last output batch, move nothing.
#include <zel_driver/session.h>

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
  if (auto r = stream_phases(*call, input); !r) {
    discard_capture();
    return std::unexpected(std::move(r.error()));
  }
  return call;
}

Result<void> HostSession::stream_phases(const HostCall& call, std::span<const std::uint8_t> input) {
  if (auto r = write_command(call); !r) return r;
  zel_diag::emit(zel_diag::Level::info, "zel_driver", "invoking streaming host exchange call",
                 {{"call", std::string_view(call.name)},
                  {"command", call.command},
                  {"phases", call.phases}});
  const auto input_batches = host_batch_ranges(call.input_batch_ends, call.inputs.size());
  const auto output_batches = host_batch_ranges(call.output_batch_ends, call.outputs.size());
  if (auto r = check_batches(input_batches, call.inputs.size()); !r) return r;
  if (auto r = check_batches(output_batches, call.outputs.size()); !r) return r;

  return run_phases(call, [&](std::uint32_t phase) -> Result<void> {
    if (phase % 2 != 0) return {};
    const std::size_t k = phase / 2;
    const std::size_t inputs = input_batches.size();
    if (k < inputs) {
      const HostBatch& batch = input_batches[k];
      for (std::size_t index = batch.start; index < batch.end; ++index) {
        if (auto r = copy_input_slice(storage_.bytes_mut(), pages_, call.inputs[index], input); !r) {
          return r;
        }
      }
    } else if (k > inputs && k - inputs - 1 < output_batches.size()) {
      const HostBatch& batch = output_batches[k - inputs - 1];
      for (std::size_t index = batch.start; index < batch.end; ++index) {
        if (auto r = capture_output_slice(storage_.bytes(), pages_, call.outputs[index],
                                          *streamed_output_);
            !r) {
          return r;
        }
      }
    } else if (k > inputs) {
      return {};  // past the last output batch: nothing left to move
    }
    full_fence();
    return {};
  });
}

}  // namespace zel_driver
