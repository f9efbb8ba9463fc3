// Any bytes as the tile memory a device program is read from. Decoding must end in a program or
// an error text, never in a crash, an out-of-bounds access or an allocation a declared count
// drives; a program it returns encodes back to exactly the bytes it was read from, and every
// call of it computes an output of its output extent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <zel_device_program/program.h>

namespace zdp = zel_device_program;

namespace {

void check(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  auto program = zdp::decode(bytes);
  if (!program) {
    if (program.error().empty()) __builtin_trap();
    return;
  }
  const std::vector<std::uint8_t> again = zdp::encode(*program);
  if (again.size() > size || !std::equal(again.begin(), again.end(), bytes.begin())) {
    __builtin_trap();
  }
  for (const zdp::Call& call : program->calls) {
    const std::uint64_t input = zdp::extent(call.inputs);
    const std::uint64_t output = zdp::extent(call.outputs);
    if (input > zdp::max_extent || output > zdp::max_extent) __builtin_trap();
    if (input > (1u << 16) || output > (1u << 16)) continue;  // keep each run quick
    const std::vector<std::uint8_t> in(static_cast<std::size_t>(input), 0x5A);
    if (zdp::reference_output(call, in).size() != output) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  check(bytes);
  // The same bytes with the header's checksum made to match, so that mutations reach the
  // structural checks behind it.
  if (auto length = zdp::declared_length(bytes); length && *length <= size) {
    const std::uint32_t sum =
        zdp::checksum(std::span(bytes).subspan(zdp::header_bytes, *length - zdp::header_bytes));
    for (std::size_t i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    check(bytes);
  }
  return 0;
}
