/*
 * Puts an application on the runtime's device and opens host exchange sessions for it. Both
 * methods stop at the first driver error and return it wrapped in a RuntimeError.
 */
#include <zel_driver/loader.h>
#include <zel_runtime/runtime.h>

namespace zel_runtime {

Result<void> Runtime::load(const zel_package::Application& application,
                           std::span<const std::uint8_t> bootloader,
                           std::uint32_t final_mark) const {
  {
    // A fresh loader for each load; it is released before the configuration writes, also when
    // the load failed.
    auto loader = zel_driver::Loader::create(device_, bootloader);
    if (!loader) return std::unexpected(loader.error());
    if (auto loaded = loader->load(application, final_mark); !loaded) {
      return std::unexpected(loaded.error());
    }
  }
  // Comes after the application was loaded and started. A refused write ends the loop, and the
  // writes before it stay in effect.
  for (const zel_package::DeviceConfigWrite& write : application.device_config_writes) {
    if (auto written = device_.write_config(write.offset, write.value); !written) {
      return std::unexpected(written.error());
    }
  }
  return {};
}

Result<zel_driver::HostSession> Runtime::host_session(
    const zel_package::Application& application) const {
  auto session = zel_driver::HostSession::create(device_, application.host_exchange);
  if (!session) return std::unexpected(session.error());
  // Moved out because the session cannot stay in a local result with a different error type.
  return std::move(*session);
}

}  // namespace zel_runtime
