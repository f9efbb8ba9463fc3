// Any bytes as a session's page map and one host call's slices and batch ends, run through every
// transfer function over a small storage. Nothing may be read or written outside the storage or
// the caller's bytes, and whatever succeeds must keep its promises (an output as long as the
// call's output extent, a capture counted only when it happened).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <zel_driver/transfer.h>

namespace {

// Reads fields off the front of the fuzzer's bytes; zeros once they run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  // Mostly small numbers, sometimes any 64-bit value (near the wrap-around included).
  std::uint64_t number() {
    const std::uint8_t mode = byte();
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    switch (mode % 4) {
      case 0: return value % 64;
      case 1: return value % 1024;
      case 2: return ~std::uint64_t{0} - value % 16;
      default: return value;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<zel_package::HostSlice> slices(Reader& in) {
  std::vector<zel_package::HostSlice> list(in.byte() % 8);
  for (auto& slice : list) {
    slice.page = in.byte() % 6;
    slice.page_offset = in.number();
    slice.file_offset = in.number();
    slice.size = in.number();
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  std::vector<std::uint8_t> storage(in.byte() * 8 + 1, 0x11);
  zel_driver::HostPageMap pages;
  for (std::uint8_t count = in.byte() % 5; count > 0; --count) {
    const std::uint32_t index = in.byte() % 6;
    pages[index] = zel_driver::HostPageRange{in.number(), in.number()};
  }
  zel_package::HostCall call;
  call.name = "fuzz";
  call.inputs = slices(in);
  call.outputs = slices(in);
  for (std::uint8_t count = in.byte() % 4; count > 0; --count) call.input_batch_ends.push_back(in.byte());
  for (std::uint8_t count = in.byte() % 4; count > 0; --count) call.output_batch_ends.push_back(in.byte());

  (void)zel_driver::host_call_reuses_storage(call);
  (void)zel_driver::host_batch_ranges(call.input_batch_ends, call.inputs.size());
  (void)zel_driver::host_batch_ranges(call.output_batch_ends, call.outputs.size());

  const auto input_extent = zel_driver::host_input_extent(call);
  if (input_extent && *input_extent <= 4096) {
    const std::vector<std::uint8_t> input(static_cast<std::size_t>(*input_extent), 0x22);
    (void)zel_driver::copy_input(storage, pages, call, input);
  }
  (void)zel_driver::poison_output(storage, pages, call);
  const auto output_extent = zel_driver::host_output_extent(call);
  if (output_extent && *output_extent <= 4096) {
    const auto output = zel_driver::copy_output(storage, pages, call);
    if (output && output->size() != *output_extent) std::abort();
  }

  // Single slices against caller bytes of any length, as a streaming call would pass them.
  const std::vector<std::uint8_t> caller(in.byte(), 0x33);
  zel_driver::CapturedOutput captured{std::vector<std::uint8_t>(in.byte()), 0};
  for (const auto& slice : call.inputs) (void)zel_driver::copy_input_slice(storage, pages, slice, caller);
  for (const auto& slice : call.outputs) {
    const std::size_t before = captured.captured;
    const auto result = zel_driver::capture_output_slice(storage, pages, slice, captured);
    if (captured.captured != before + (result ? 1 : 0)) std::abort();
  }
  return 0;
}
