#include <zel_driver/error.h>

#include <cerrno>
#include <system_error>

#include <zel_diag/debug_text.h>
#include <zel_diag/overloaded.h>

namespace zel_driver {

using zel_diag::Overloaded;

std::string OsError::message() const { return std::system_category().message(code); }

std::string DriverError::to_string() const {
  return std::visit(
      Overloaded{
          [](const IoFailure& e) { return fmt::format("{}: {}", e.operation, e.source.message()); },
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
            return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}",
                               quoted(e.operation), e.source.code, quoted(e.source.message()));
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

}  // namespace zel_driver
