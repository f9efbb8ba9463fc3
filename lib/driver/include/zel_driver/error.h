// The error of the driver module: device access, loading and host exchange all return their
// value or a DriverError. Errors of the package module and of the ELF reader pass through it
// unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include <zel_package/error.h>

namespace zel_driver {

// An operating system error number, as errno reported it.
struct OsError {
  int code = 0;
  std::string message() const;  // the system's text for the code, e.g. "No such file or directory"
  bool operator==(const OsError&) const = default;
};

// A failed system call or kernel request: which step failed, and what the system said.
// `operation` is always one of the fixed operation texts, never built at run time.
struct IoFailure {
  std::string_view operation;
  OsError source;
  bool operator==(const IoFailure&) const = default;
};

struct InvalidData {
  std::string text;
  bool operator==(const InvalidData&) const = default;
};

struct DeviceTimeout {
  std::string text;
  bool operator==(const DeviceTimeout&) const = default;
};

// An error of the ELF reader, with its own description.
struct ElfError {
  std::string description;
  bool operator==(const ElfError&) const = default;
};

class DriverError {
 public:
  using Payload =
      std::variant<IoFailure, InvalidData, DeviceTimeout, zel_package::PackageError, ElfError>;

  // Package and ELF reader errors convert implicitly wherever a driver operation passes them on.
  DriverError(zel_package::PackageError e) : payload_(std::move(e)) {}  // NOLINT
  DriverError(ElfError e) : payload_(std::move(e)) {}                   // NOLINT

  static DriverError io(std::string_view operation, int os_code) {
    return DriverError(IoFailure{operation, OsError{os_code}});
  }
  static DriverError invalid(std::string text) { return DriverError(InvalidData{std::move(text)}); }
  static DriverError timeout(std::string text) { return DriverError(DeviceTimeout{std::move(text)}); }

  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // "{operation}: {os message}", "invalid device data: {}", "device timeout: {}",
  // "package error: {}" or "ELF error: {}".
  std::string to_string() const;
  // e.g. Io { operation: "open ZEL device", source: Os { code: 2, message: "No such file or
  // directory" } } or Invalid("bad configuration image").
  std::string debug_string() const;

  bool operator==(const DriverError&) const = default;

 private:
  explicit DriverError(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

template <class T>
using Result = std::expected<T, DriverError>;

// DriverError::Io for `operation` with the calling thread's most recent OS error (errno); used
// right after a failed system call.
DriverError io_error(std::string_view operation);

}  // namespace zel_driver

template <>
struct fmt::formatter<zel_driver::DriverError> : fmt::formatter<std::string> {
  auto format(const zel_driver::DriverError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
