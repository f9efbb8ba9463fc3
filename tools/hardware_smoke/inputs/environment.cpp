/*
 * Reads check settings from environment variables and ends the current check as an input failure
 * when one is unusable.
 */
#include "environment.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include <zel_support/utf8.h>

#include "harness/check.h"
#include "harness/check_run.h"

namespace hardware_smoke {

void fail_reading(const std::string& path, const char* what, int error) {
  fail(FailureKind::input, fmt::format("cannot read {} {}: {} (os error {})", what, path,
                                       std::system_category().message(error), error));
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (zel_support::find_utf8_fault(text)) {
    fail(FailureKind::input, fmt::format("{} is set but not valid UTF-8", name));
  }
  return text;
}

std::string checked_device() {
  // A lane's own device is returned before ZEL_DEVICE is looked up, so a malformed value there
  // cannot fail such a check.
  if (const CheckRun* run = current_run(); run != nullptr && !run->device_from_environment) return run->device;
  // The default replaces an unset variable, not one set to an empty string.
  return variable("ZEL_DEVICE").value_or("/dev/zel0");
}

std::string required(const char* name) {
  auto value = variable(name);
  if (!value) fail(FailureKind::input, fmt::format("{} must be set for hardware smoke tests", name));
  return std::move(*value);
}

}  // namespace hardware_smoke
