// The error of the package module: every fallible operation on packages returns its value or a
// PackageError. Display forms are the texts operators read; debug forms show variant and payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

namespace zel_package {

// A failure of the Cap'n Proto decoder: framing, pointers, I/O while the message was read.
struct CapnpError {
  std::string description;
  bool operator==(const CapnpError&) const = default;
};

// A failure while producing blob bytes (Zstandard decompression).
struct IoError {
  std::string description;
  bool operator==(const IoError&) const = default;
};

// Where a text stopped being valid UTF-8: `valid_up_to` bytes were fine; `error_len` is the length
// of the invalid sequence, or empty when the text ended inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  bool operator==(const Utf8Error&) const = default;
  std::string to_string() const;
};

// A stored enum value that the schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;
  bool operator==(const NotInSchema&) const = default;
  std::string to_string() const;
};

// A consistency check failed; the text says which.
struct InvalidPackage {
  std::string text;
  bool operator==(const InvalidPackage&) const = default;
};

class PackageError {
 public:
  using Payload = std::variant<CapnpError, IoError, Utf8Error, NotInSchema, InvalidPackage>;

  // Lower-level errors convert implicitly, so that each reading step passes its error straight up.
  PackageError(CapnpError e) : payload_(std::move(e)) {}      // NOLINT(google-explicit-constructor)
  PackageError(IoError e) : payload_(std::move(e)) {}         // NOLINT(google-explicit-constructor)
  PackageError(Utf8Error e) : payload_(std::move(e)) {}       // NOLINT(google-explicit-constructor)
  PackageError(NotInSchema e) : payload_(e) {}                // NOLINT(google-explicit-constructor)

  // `Invalid` is always built explicitly with its message.
  static PackageError invalid(std::string text) { return PackageError(InvalidPackage{std::move(text)}); }

  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }
  // The message of an `Invalid` error, or nullptr for the other variants.
  const std::string* invalid_text() const {
    const auto* e = get<InvalidPackage>();
    return e ? &e->text : nullptr;
  }

  // "Cap'n Proto error: {}", "I/O error: {}", "invalid UTF-8 text: {}",
  // "unknown schema enum value: {}" or "invalid package: {}".
  std::string to_string() const;
  // Variant name and payload, e.g. Invalid("build digest mismatch").
  std::string debug_string() const;

  bool operator==(const PackageError&) const = default;

 private:
  explicit PackageError(InvalidPackage e) : payload_(std::move(e)) {}
  Payload payload_;
};

template <class T>
using Result = std::expected<T, PackageError>;

}  // namespace zel_package

template <>
struct fmt::formatter<zel_package::PackageError> : fmt::formatter<std::string> {
  auto format(const zel_package::PackageError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
