// Configuration of the checks: environment variables, and the failure of a file they name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hardware_smoke {

// The variable's value, or nothing when it is unset. A value that is set but not valid UTF-8
// fails the current check with "{name} is set but not valid UTF-8": it is a mistake, and taking
// it as unset would run with a default the operator did not ask for.
std::optional<std::string> variable(const char* name);

// The variable's value; when it is unset the current check fails with
// "{name} must be set for hardware smoke tests".
std::string required(const char* name);

// The device node the running check drives: its lane's device when the devices were chosen on the
// command line, otherwise ZEL_DEVICE (checked like any variable) or "/dev/zel0".
std::string checked_device();

// Fails the current check (as an input failure) because the file at `path` cannot be read:
// "cannot read {what} {path}: {OS reason} (os error {error})".
[[noreturn]] void fail_reading(const std::string& path, const char* what, int error);

}  // namespace hardware_smoke
