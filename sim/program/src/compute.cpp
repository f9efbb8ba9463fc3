// What a call computes, and the slice arithmetic the device and the builders share.
#include <zel_device_program/program.h>

#include <algorithm>

namespace zel_device_program {
namespace {

void apply(const Step& step, std::vector<std::uint8_t>& bytes) {
  switch (step.op) {
    case Op::affine:
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned value = unsigned{step.a} * bytes[i] + step.b + unsigned{step.c} * static_cast<unsigned>(i & 0xFF);
        bytes[i] = static_cast<std::uint8_t>(value);
      }
      break;
    case Op::reverse:
      std::reverse(bytes.begin(), bytes.end());
      break;
    case Op::running_sum: {
      std::uint8_t sum = step.b;
      for (std::uint8_t& byte : bytes) {
        sum = static_cast<std::uint8_t>(sum + byte);
        byte = sum;
      }
      break;
    }
    case Op::lookup:
      for (std::uint8_t& byte : bytes) byte = step.table[byte];
      break;
  }
}

// `bytes` with every byte that none of `slices` covers (by file offset and size) set to 0.
std::vector<std::uint8_t> covered_only(std::span<const Slice> slices,
                                       std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> kept(bytes.size(), 0);
  for (const Slice& slice : slices) {
    if (slice.file_offset >= kept.size()) continue;
    const auto from = static_cast<std::size_t>(slice.file_offset);
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size, kept.size() - from));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), size,
                kept.begin() + static_cast<std::ptrdiff_t>(from));
  }
  return kept;
}

}  // namespace

std::uint64_t extent(std::span<const Slice> slices) {
  std::uint64_t end = 0;
  for (const Slice& slice : slices) end = std::max(end, slice.file_offset + slice.size);
  return end;
}

std::vector<Batch> batches(std::span<const std::uint32_t> ends, std::size_t slice_count) {
  std::vector<Batch> result;
  if (ends.empty()) {
    for (std::size_t i = 0; i < slice_count; ++i) result.push_back(Batch{i, i + 1});
    return result;
  }
  std::size_t start = 0;
  for (std::uint32_t end : ends) {
    result.push_back(Batch{start, end});
    start = end;
  }
  return result;
}

std::vector<std::uint8_t> compute(std::span<const Step> steps, std::span<const std::uint8_t> input,
                                  std::size_t output_size) {
  std::vector<std::uint8_t> bytes(input.begin(), input.end());
  for (const Step& step : steps) apply(step, bytes);
  bytes.resize(output_size, 0);
  return bytes;
}

std::vector<std::uint8_t> reference_output(const Call& call, std::span<const std::uint8_t> input) {
  // The device receives only the input bytes that the input slices cover, and hands back only
  // the output bytes that the output slices cover: every other byte of either is 0.
  const std::vector<std::uint8_t> received = covered_only(call.inputs, input);
  const std::vector<std::uint8_t> output =
      compute(call.steps, received, static_cast<std::size_t>(extent(call.outputs)));
  return covered_only(call.outputs, output);
}

}  // namespace zel_device_program
