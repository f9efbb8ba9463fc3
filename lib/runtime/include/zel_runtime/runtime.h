// The facade the smoke checks drive: it owns the one open Device from bring-up until the end of a
// check (or hands it back to a caller that keeps it for the next), and strings bring-up, loading
// and session creation together.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <zel_driver/device.h>
#include <zel_driver/error.h>
#include <zel_driver/session.h>
#include <zel_package/application.h>

namespace zel_runtime {

// The facade's only error: a DriverError, passed on unchanged.
class RuntimeError {
 public:
  RuntimeError(zel_driver::DriverError driver) : driver_(std::move(driver)) {}  // NOLINT

  const zel_driver::DriverError& driver() const { return driver_; }
  // Driver(...) around the driver error's debug form.
  std::string debug_string() const { return fmt::format("Driver({})", driver_.debug_string()); }
  std::string to_string() const { return driver_.to_string(); }

  bool operator==(const RuntimeError&) const = default;

 private:
  zel_driver::DriverError driver_;
};

template <class T>
using Result = std::expected<T, RuntimeError>;

// The variable that tells programs on these libraries how long to wait for a device that another
// program holds: seconds, a decimal number from 0 to 3600 (e.g. "30", "2.5"); unset or empty
// means 0, refused at once. Anything else is Io "read ZEL_DEVICE_BUSY_WAIT", EINVAL.
inline constexpr std::string_view busy_wait_variable = "ZEL_DEVICE_BUSY_WAIT";
inline constexpr std::chrono::seconds longest_busy_wait{3600};
Result<std::chrono::milliseconds> busy_wait_from_environment();

class Runtime {
 public:
  // Blocks every signal on the calling thread (for good), opens the device node, resets the ICU and
  // replays `configuration`. When bring-up fails the device is released before the error returns.
  // A device in use by another program is waited for up to `busy_wait`, then refused (Io "lock ZEL
  // device", EWOULDBLOCK); a zero wait refuses it at once.
  static Result<Runtime> open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                              std::chrono::milliseconds busy_wait);

  // The same, waiting for a device in use as long as ZEL_DEVICE_BUSY_WAIT says
  // (busy_wait_from_environment): a job started while a health check holds the device waits for
  // it instead of failing, and a program says so without a change of its own.
  static Result<Runtime> open(std::string_view device_path, std::span<const std::uint8_t> configuration);

  // Brings up, as `open` does, a device that the caller opened itself and keeps from one runtime
  // to the next, so that no other program can take it in between (a health check holds its device
  // for all its checks): blocks every signal on the calling thread, resets the ICU and replays
  // `configuration`. On success the runtime owns the device and `device` is left empty; on failure
  // `device` stays the caller's, open and locked as it was.
  static Result<Runtime> adopt(zel_driver::Device& device, std::span<const std::uint8_t> configuration);

  // Ends the runtime and gives its device back open, attached and locked, for `adopt` to bring up
  // again. Release every session on it first.
  zel_driver::Device release() &&;

  // Installs the secondary bootloader from the ELF file `bootloader` and loads `application`,
  // starting it with `final_mark` (0 stands for the number of batches); then applies the package's
  // device configuration writes in list order (each offset still checked, no HSP filtering).
  Result<void> load(const zel_package::Application& application,
                    std::span<const std::uint8_t> bootloader, std::uint32_t final_mark) const;

  // A host exchange session on this runtime's device, with its own copy of the application's host
  // exchange description. Release it before the runtime.
  Result<zel_driver::HostSession> host_session(const zel_package::Application& application) const;

  const zel_driver::Device& device() const { return device_; }

 private:
  explicit Runtime(zel_driver::Device device) : device_(std::move(device)) {}
  // ICU reset and configuration replay on an open device, on a thread whose signals are blocked;
  // the device moves into the runtime only when both succeeded.
  static Result<Runtime> brought_up(zel_driver::Device& device, std::span<const std::uint8_t> configuration);

  zel_driver::Device device_;
};

}  // namespace zel_runtime
