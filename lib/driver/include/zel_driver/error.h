// The error of the driver module: device access, loading and host exchange all return their
// value or a DriverError. Errors of the package module and of the ELF reader pass through it
// unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// A kernel request that reported failure by returning a value other than 0 and -1. Such a
// return leaves errno untouched, so the value itself is all there is to tell.
struct RequestReturned {
  int value = 0;
  std::string message() const;  // "request returned {value}"
  bool operator==(const RequestReturned&) const = default;
};

// What a failed system call or kernel request said: an errno, or a request's own return value.
using IoSource = std::variant<OsError, RequestReturned>;

// A failed system call or kernel request: which step failed, and what the system said.
// `operation` is always one of the fixed operation texts, never built at run time. A request
// about one host buffer also names the buffer's index, which the operation text cannot.
struct IoFailure {
  std::string_view operation;
  IoSource source;
  std::optional<std::uint32_t> buffer_index;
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
    return DriverError(IoFailure{operation, OsError{os_code}, std::nullopt});
  }
  static DriverError io(std::string_view operation, IoSource source,
                        std::optional<std::uint32_t> buffer_index = std::nullopt) {
    return DriverError(IoFailure{operation, source, buffer_index});
  }
  static DriverError invalid(std::string text) { return DriverError(InvalidData{std::move(text)}); }
  static DriverError timeout(std::string text) { return DriverError(DeviceTimeout{std::move(text)}); }

  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // "{operation}: {os message}" (with a buffer index: "{operation} {index}: ..."; for a request
  // that returned N: "{operation}: request returned N"), "invalid device data: {}",
  // "device timeout: {}", "package error: {}" or "ELF error: {}".
  std::string to_string() const;
  // e.g. Io { operation: "open ZEL device", source: Os { code: 2, message: "No such file or
  // directory" } }, Io { operation: "notify reset", source: Returned { value: 3 } },
  // Io { operation: "detach host buffer", buffer_index: 4, source: Os { ... } } or
  // Invalid("bad configuration image").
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

// DriverError::Io for a kernel request that returned `result` (not 0): -1 is reported with the
// calling thread's errno, any other value as the value the request returned.
DriverError request_error(std::string_view operation, int result,
                          std::optional<std::uint32_t> buffer_index = std::nullopt);

}  // namespace zel_driver

template <>
struct fmt::formatter<zel_driver::DriverError> : fmt::formatter<std::string> {
  auto format(const zel_driver::DriverError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
