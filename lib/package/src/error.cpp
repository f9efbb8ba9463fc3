/*
 * Renders package errors as text in two forms: a readable message and a debug form that spells out
 * the variant and its fields. Both dispatch on the held payload, and the readable one delegates to
 * the payload's own to_string where it has one.
 */
#include <zel_package/error.h>

#include <zel_diag/debug_text.h>
#include <zel_diag/overloaded.h>

namespace zel_package {

using zel_diag::Overloaded;

std::string Utf8Error::to_string() const {
  // Tests whether a length is present, not its value: length 1 at index 3 gives "invalid utf-8
  // sequence of 1 bytes from index 3", while no length means an incomplete sequence.
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string NotInSchema::to_string() const {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.", value);
}

std::string PackageError::to_string() const {
  // Each payload alternative needs a matching lambda, or the visit does not compile.
  return std::visit(
      Overloaded{
          [](const CapnpError& e) { return fmt::format("Cap'n Proto error: {}", e.description); },
          [](const IoError& e) { return fmt::format("I/O error: {}", e.description); },
          [](const Utf8Error& e) { return fmt::format("invalid UTF-8 text: {}", e.to_string()); },
          [](const NotInSchema& e) {
            return fmt::format("unknown schema enum value: {}", e.to_string());
          },
          [](const InvalidPackage& e) { return fmt::format("invalid package: {}", e.text); },
      },
      payload_);
}

std::string PackageError::debug_string() const {
  using zel_diag::quoted;
  return std::visit(
      Overloaded{
          [](const CapnpError& e) {
            return fmt::format("Capnp(CapnpError {{ description: {} }})", quoted(e.description));
          },
          [](const IoError& e) {
            return fmt::format("Io(IoError {{ description: {} }})", quoted(e.description));
          },
          [](const Utf8Error& e) {
            // Doubled braces print as single ones: index 3 with length 1 yields "Utf8(Utf8Error {
            // valid_up_to: 3, error_len: Some(1) })".
            return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})",
                               e.valid_up_to,
                               e.error_len ? fmt::format("Some({})", *e.error_len) : "None");
          },
          [](const NotInSchema& e) { return fmt::format("SchemaEnum(NotInSchema({}))", e.value); },
          [](const InvalidPackage& e) { return fmt::format("Invalid({})", quoted(e.text)); },
      },
      payload_);
}

}  // namespace zel_package
