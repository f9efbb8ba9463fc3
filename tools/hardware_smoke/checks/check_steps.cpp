#include "check_steps.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <zel_driver/device.h>
#include <zel_driver/loader.h>
#include <zel_driver/operations.h>

#include "harness/check_run.h"
#include "inputs/input_files.h"

namespace hardware_smoke {

namespace {

bool is_configuration_fault(const zel_driver::DriverError& error) {
  const auto* invalid = error.get<zel_driver::InvalidData>();
  return invalid != nullptr &&
         (invalid->text.starts_with("bad configuration image") || invalid->text.starts_with("configuration offset"));
}

// Another program holds the device: nothing was learnt about it, and nothing reached it.
bool is_device_in_use(const zel_driver::DriverError& error) {
  const auto* io = error.get<zel_driver::IoFailure>();
  return io != nullptr && io->operation == zel_driver::operation::lock_device &&
         io->source == zel_driver::IoSource{zel_driver::OsError{EWOULDBLOCK}};
}

// The path names something other than a device node: an operator's mistake, not a device fault.
bool is_not_a_device_node(const zel_driver::DriverError& error) {
  const auto* io = error.get<zel_driver::IoFailure>();
  return io != nullptr && io->operation == zel_driver::operation::check_device_node &&
         io->source == zel_driver::IoSource{zel_driver::OsError{ENODEV}};
}

// What the device path names, when it is no device node: "a regular file", "a FIFO", ...
std::string node_kind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "not a device node";
  return file_type(info.st_mode);
}

// A fault of the bootloader file itself: the ELF reader's, or the loader's own refusal of the
// file, which the driver's extraction of the image gives again for the same bytes.
bool is_bootloader_fault(const zel_driver::DriverError& error, std::span<const std::uint8_t> bootloader) {
  if (error.get<zel_driver::ElfError>() != nullptr) return true;
  if (error.get<zel_driver::InvalidData>() == nullptr) return false;
  const auto image = zel_driver::extract_bootloader_image(bootloader);
  return !image && image.error() == error;
}

std::string reason_or_text(std::string reason, const zel_runtime::RuntimeError& error) {
  return reason.empty() ? error.to_string() : reason;
}

}  // namespace

std::string failure_line(std::string_view step, std::string_view subject, std::string_view reason,
                         std::string_view debug) {
  std::string line = fmt::format("{} failed", step);
  for (std::string_view part : {subject, reason, debug}) {
    if (!part.empty()) line += fmt::format(": {}", part);
  }
  return line;
}

void fail_with(std::string_view step, const zel_runtime::RuntimeError& error, const InputPaths& paths,
               std::span<const std::uint8_t> configuration, std::span<const std::uint8_t> bootloader) {
  const zel_driver::DriverError& driver = error.driver();
  const std::string debug = error.debug_string();
  if (is_configuration_fault(driver)) {
    fail(FailureKind::input,
         failure_line(step, "configuration image " + paths.configuration,
                      reason_or_text(content_reason(InputKind::configuration_image, configuration), error), debug),
         forms_of(error));
  }
  if (is_bootloader_fault(driver, bootloader)) {
    fail(FailureKind::input,
         failure_line(step, "bootloader " + paths.bootloader,
                      reason_or_text(content_reason(InputKind::bootloader, bootloader), error), debug),
         forms_of(error));
  }
  if (is_device_in_use(driver)) {
    fail(FailureKind::busy, failure_line(step, "device " + paths.device + " is in use by another program", {}, debug),
         forms_of(error));
  }
  if (is_not_a_device_node(driver)) {
    fail(FailureKind::input,
         failure_line(step, "device " + paths.device,
                      fmt::format("not a character device ({})", node_kind(paths.device)), debug),
         forms_of(error));
  }
  if (driver.get<zel_package::PackageError>() != nullptr) {
    fail(FailureKind::input, failure_line(step, "package " + paths.package, error.to_string(), debug),
         forms_of(error));
  }
  fail(FailureKind::device, failure_line(step, "device " + paths.device, error.to_string(), debug), forms_of(error));
}

void check_configuration(const InputPaths& paths, std::span<const std::uint8_t> configuration) {
  if (auto checked = zel_driver::check_configuration_image(configuration); !checked) {
    fail_with("configuration check", zel_runtime::RuntimeError(checked.error()), paths, configuration, {});
  }
}

void check_bootloader(const InputPaths& paths, std::span<const std::uint8_t> bootloader) {
  if (auto image = zel_driver::extract_bootloader_image(bootloader); !image) {
    fail_with("bootloader check", zel_runtime::RuntimeError(image.error()), paths, {}, bootloader);
  }
}

CheckRuntime::~CheckRuntime() {
  if (hold_ != nullptr) hold_->device = std::move(runtime_).release();
}

namespace {

// Opens the lane's device for all its checks. A health check never waits for a device in use: it
// says so at once and leaves the device to its job, for this check and the lane's later ones.
void open_held_device(DeviceHold& hold, const InputPaths& paths, std::span<const std::uint8_t> configuration) {
  if (hold.busy) throw *hold.busy;
  try {
    if (auto blocked = zel_driver::block_device_interrupt_signals(); !blocked) {
      fail_with("bring-up", blocked.error(), paths, configuration, {});
    }
    auto device = zel_driver::Device::open(paths.device, std::chrono::milliseconds::zero());
    if (!device) fail_with("bring-up", device.error(), paths, configuration, {});
    hold.device.emplace(std::move(*device));
  } catch (const CheckAborted& refused) {
    if (refused.kind == FailureKind::busy) hold.busy = refused;
    throw;
  }
}

}  // namespace

CheckRuntime bring_up(const InputPaths& paths, std::span<const std::uint8_t> configuration) {
  Step step("bring-up");
  CheckRun* run = current_run();
  DeviceHold* hold = run != nullptr ? run->hold : nullptr;
  if (hold == nullptr) {
    auto runtime = zel_runtime::Runtime::open(paths.device, configuration, std::chrono::milliseconds::zero());
    if (!runtime) fail_with("bring-up", runtime.error(), paths, configuration, {});
    return CheckRuntime(std::move(*runtime), nullptr);
  }
  if (!hold->device) open_held_device(*hold, paths, configuration);
  auto runtime = zel_runtime::Runtime::adopt(*hold->device, configuration);
  if (!runtime) fail_with("bring-up", runtime.error(), paths, configuration, {});
  hold->device.reset();  // the runtime has it now
  return CheckRuntime(std::move(*runtime), hold);
}

}  // namespace hardware_smoke
