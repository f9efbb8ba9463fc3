// The steps both checks share, each failing its check with the operator's line: what failed,
// the path concerned, a plain reason, then the exact error debug form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <zel_runtime/runtime.h>

#include "harness/check.h"
#include "harness/device_hold.h"
#include "harness/failure_reasons.h"

namespace hardware_smoke {

// "{step} failed: {subject}: {reason}: {debug}", leaving out what is empty.
std::string failure_line(std::string_view step, std::string_view subject, std::string_view reason,
                         std::string_view debug);

// The input files a bring-up or a load may fault on, for naming them in a failure.
struct InputPaths {
  std::string device;
  std::string configuration;
  std::string bootloader;
  std::string package;
};

// A check's runtime on its lane's device. When the check ends, however it ends, the device goes
// back to the lane still open and locked, for the lane's next check.
class CheckRuntime {
 public:
  CheckRuntime(zel_runtime::Runtime runtime, DeviceHold* hold) : runtime_(std::move(runtime)), hold_(hold) {}
  ~CheckRuntime();
  CheckRuntime(const CheckRuntime&) = delete;
  CheckRuntime& operator=(const CheckRuntime&) = delete;

  const zel_runtime::Runtime* operator->() const { return &runtime_; }

 private:
  zel_runtime::Runtime runtime_;
  DeviceHold* hold_;  // nullptr: the check's own device, closed with the runtime
};

// The step "bring-up": opens the device the first time a lane needs it (never waiting for a
// device in use), then resets the ICU and replays the configuration image on it; fails the check
// naming the device or the configuration image.
CheckRuntime bring_up(const InputPaths& paths, std::span<const std::uint8_t> configuration);

// Runs the driver's own check of a configuration image on its bytes, touching no device, and fails
// the check (input) naming the image when the replay would refuse it.
void check_configuration(const InputPaths& paths, std::span<const std::uint8_t> configuration);

// Runs the loader's own extraction of the bootloader image on the file's bytes, touching no
// device, and fails the check (input) naming the bootloader when the loader could not use it.
void check_bootloader(const InputPaths& paths, std::span<const std::uint8_t> bootloader);

// Fails the check with a stack error of `step`: a malformed input names its file and is an input
// failure, as is a device in use by another program (nothing was learnt about it); anything else
// names the device.
[[noreturn]] void fail_with(std::string_view step, const zel_runtime::RuntimeError& error, const InputPaths& paths,
                            std::span<const std::uint8_t> configuration, std::span<const std::uint8_t> bootloader);

}  // namespace hardware_smoke
