/*
 * Brings a device up for a Runtime, either one it opens by path or one the caller already holds.
 * Both ways first block signals on the calling thread, then share one routine that resets the
 * device and replays the configuration. The waiting time for a busy device can come from the
 * environment, which is read before anything else is touched.
 */
#include <zel_runtime/runtime.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <zel_driver/operations.h>

namespace zel_runtime {

Result<std::chrono::milliseconds> busy_wait_from_environment() {
  const char* set = std::getenv(std::string(busy_wait_variable).c_str());
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // view.
  const std::string_view text = set == nullptr ? std::string_view() : std::string_view(set);
  if (text.empty()) return std::chrono::milliseconds::zero();
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                            std::chars_format::fixed);
  // The whole text must be consumed, so "5s" and "1e3" fail. NaN needs its own test, as it is
  // neither below 0 nor above the limit.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > static_cast<double>(longest_busy_wait.count())) {
    return std::unexpected(zel_driver::DriverError::io(zel_driver::operation::busy_wait_setting, EINVAL));
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

Result<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration) {
  const auto busy_wait = busy_wait_from_environment();
  if (!busy_wait) return std::unexpected(busy_wait.error());
  return open(device_path, configuration, *busy_wait);
}

Result<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                              std::chrono::milliseconds busy_wait) {
  if (auto blocked = zel_driver::block_device_interrupt_signals(); !blocked) {
    return std::unexpected(blocked.error());
  }
  auto device = zel_driver::Device::open(device_path, busy_wait);
  if (!device) return std::unexpected(device.error());
  // From here the device is ours: a failed bring-up releases it (unmapped, then closed) on return.
  return brought_up(*device, configuration);
}

Result<Runtime> Runtime::adopt(zel_driver::Device& device, std::span<const std::uint8_t> configuration) {
  if (auto blocked = zel_driver::block_device_interrupt_signals(); !blocked) {
    return std::unexpected(blocked.error());
  }
  return brought_up(device, configuration);
}

// Takes a reference and moves from it only at the end, so on failure the device still belongs to
// the caller: `open` then drops its local one, while `adopt` leaves it in place.
Result<Runtime> Runtime::brought_up(zel_driver::Device& device, std::span<const std::uint8_t> configuration) {
  if (auto initialized = device.initialize(); !initialized) {
    return std::unexpected(initialized.error());
  }
  if (auto replayed = device.replay_configuration(configuration); !replayed) {
    return std::unexpected(replayed.error());
  }
  return Runtime(std::move(device));
}

zel_driver::Device Runtime::release() && { return std::move(device_); }

}  // namespace zel_runtime
