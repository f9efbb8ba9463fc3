#include <zel_runtime/runtime.h>

namespace zel_runtime {

Result<Runtime> Runtime::open(std::string_view device_path,
                              std::span<const std::uint8_t> configuration) {
  if (auto blocked = zel_driver::block_device_interrupt_signals(); !blocked) {
    return std::unexpected(blocked.error());
  }
  auto device = zel_driver::Device::open(device_path);
  if (!device) return std::unexpected(device.error());
  // From here the device is ours: an early return releases it (unmapped, then closed).
  if (auto initialized = device->initialize(); !initialized) {
    return std::unexpected(initialized.error());
  }
  if (auto replayed = device->replay_configuration(configuration); !replayed) {
    return std::unexpected(replayed.error());
  }
  return Runtime(std::move(*device));
}

}  // namespace zel_runtime
