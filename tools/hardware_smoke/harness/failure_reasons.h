// Plain reasons for the operator's failure line: what kind of file an input is not, and which
// input a stack error concerns. The exact error debug form always follows them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <zel_package/error.h>
#include <zel_runtime/runtime.h>

#include "check.h"

namespace hardware_smoke {

// The kinds of input file whose first bytes say what they are.
enum class InputKind { configuration_image, bootloader, package };

// "empty file", "not a configuration image", "not an ELF file", "not a ZEL package", or empty when
// the first bytes look right (then the error's own text is the reason).
std::string content_reason(InputKind kind, std::span<const std::uint8_t> bytes);

// Variant path, display text and debug form of an error, e.g. "Driver.Io".
ErrorForms forms_of(const zel_runtime::RuntimeError& error);
ErrorForms forms_of(const zel_driver::DriverError& error);
ErrorForms forms_of(const zel_package::PackageError& error);

}  // namespace hardware_smoke
