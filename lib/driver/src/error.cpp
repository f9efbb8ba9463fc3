/*
 * Renders driver failures as text and builds I/O failures from errno or from a request's result.
 * Both renderers visit the payload variant with one lambda per alternative: to_string gives a
 * readable line, debug_string a structured form with field names and quoted strings. An I/O
 * failure holds a second variant, its source, which the two helpers at the top render to match.
 * The builders at the end read errno when called, so call them before anything else can overwrite
 * it.
 */
#include <zel_driver/error.h>

#include <cerrno>
#include <system_error>

#include <zel_diag/debug_text.h>
#include <zel_diag/overloaded.h>

namespace zel_driver {

using zel_diag::Overloaded;

namespace {

std::string source_text(const IoSource& source) {
  // The generic lambda needs every source alternative to offer message().
  return std::visit([](const auto& s) { return s.message(); }, source);
}

std::string source_debug(const IoSource& source) {
  using zel_diag::quoted;
  return std::visit(
      Overloaded{
          [](const OsError& s) {
            return fmt::format("Os {{ code: {}, message: {} }}", s.code, quoted(s.message()));
          },
          [](const RequestReturned& s) { return fmt::format("Returned {{ value: {} }}", s.value); },
      },
      source);
}

// The operation, followed by the buffer index where the request named one.
std::string operation_text(const IoFailure& e) {
  // Tests presence, not value, so index 0 is still printed: "x" with index 0 gives "x 0".
  if (!e.buffer_index) return std::string(e.operation);
  return fmt::format("{} {}", e.operation, *e.buffer_index);
}

}  // namespace

std::string OsError::message() const { return std::system_category().message(code); }

std::string RequestReturned::message() const { return fmt::format("request returned {}", value); }

std::string DriverError::to_string() const {
  return std::visit(
      Overloaded{
          [](const IoFailure& e) {
            return fmt::format("{}: {}", operation_text(e), source_text(e.source));
          },
          [](const InvalidData& e) { return fmt::format("invalid device data: {}", e.text); },
          [](const DeviceTimeout& e) { return fmt::format("device timeout: {}", e.text); },
          [](const zel_package::PackageError& e) {
            return fmt::format("package error: {}", e.to_string());
          },
          [](const ElfError& e) { return fmt::format("ELF error: {}", e.description); },
      },
      payload_);
}

std::string DriverError::debug_string() const {
  using zel_diag::quoted;
  return std::visit(
      Overloaded{
          [](const IoFailure& e) {
            // The fragment brings its own trailing comma and space, so without an index the source
            // follows the operation directly.
            const std::string buffer =
                e.buffer_index ? fmt::format("buffer_index: {}, ", *e.buffer_index) : std::string();
            return fmt::format("Io {{ operation: {}, {}source: {} }}", quoted(e.operation), buffer,
                               source_debug(e.source));
          },
          [](const InvalidData& e) { return fmt::format("Invalid({})", quoted(e.text)); },
          [](const DeviceTimeout& e) { return fmt::format("Timeout({})", quoted(e.text)); },
          [](const zel_package::PackageError& e) {
            return fmt::format("Package({})", e.debug_string());
          },
          [](const ElfError& e) {
            return fmt::format("Elf(ElfError {{ description: {} }})", quoted(e.description));
          },
      },
      payload_);
}

DriverError io_error(std::string_view operation) { return DriverError::io(operation, errno); }

DriverError request_error(std::string_view operation, int result,
                          std::optional<std::uint32_t> buffer_index) {
  // A result of -1 means errno holds the reason; any other value is itself the evidence, so 5
  // reads "request returned 5".
  if (result == -1) return DriverError::io(operation, OsError{errno}, buffer_index);
  return DriverError::io(operation, RequestReturned{result}, buffer_index);
}

}  // namespace zel_driver
