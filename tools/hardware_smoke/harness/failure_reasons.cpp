/*
 * Turns stack errors and the bytes of input files into text for a failure report. Each forms_of
 * overload pairs a variant path with the error's own display and debug text; the path comes from
 * visiting the error's payload, and a driver error that wraps a package error extends its path
 * with the package's variant.
 */
#include "failure_reasons.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <zel_diag/overloaded.h>
#include <zel_package/file_check.h>

namespace hardware_smoke {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  // The size test comes first because std::equal would read past the end of a shorter input.
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::string package_variant(const zel_package::PackageError& error) {
  using namespace zel_package;
  return std::visit(zel_diag::Overloaded{
                        [](const CapnpError&) { return "Capnp"; },
                        [](const IoError&) { return "Io"; },
                        [](const Utf8Error&) { return "Utf8"; },
                        [](const NotInSchema&) { return "SchemaEnum"; },
                        [](const InvalidPackage&) { return "Invalid"; },
                    },
                    error.payload());
}

std::string driver_variant(const zel_driver::DriverError& error) {
  using namespace zel_driver;
  return std::visit(zel_diag::Overloaded{
                        [](const IoFailure&) { return std::string("Io"); },
                        [](const InvalidData&) { return std::string("Invalid"); },
                        [](const DeviceTimeout&) { return std::string("Timeout"); },
                        [](const zel_package::PackageError& e) { return "Package." + package_variant(e); },
                        [](const ElfError&) { return std::string("Elf"); },
                    },
                    error.payload());
}

}  // namespace

std::string content_reason(InputKind kind, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "empty file";
  switch (kind) {
    case InputKind::configuration_image:
      // The length 8 is given because the signature ends in a NUL, which a view built from the
      // bare literal would stop at.
      return starts_with(bytes, std::string_view("ZELCFG1\0", 8)) ? "" : "not a configuration image";
    case InputKind::bootloader:
      // The literal is split so that the E is not read as a further digit of the hex escape.
      return starts_with(bytes, "\x7f" "ELF") ? "" : "not an ELF file";
    case InputKind::package:
      // The words zel-package uses for the same file.
      return std::string(zel_package::not_a_package(bytes));
  }
  return "";
}

ErrorForms forms_of(const zel_runtime::RuntimeError& error) {
  // A package error inside a driver error reads, for example, "Driver.Package.Io" here and
  // "Package.Io" from the DriverError overload.
  return {"Driver." + driver_variant(error.driver()), error.to_string(), error.debug_string()};
}

ErrorForms forms_of(const zel_driver::DriverError& error) {
  return {driver_variant(error), error.to_string(), error.debug_string()};
}

ErrorForms forms_of(const zel_package::PackageError& error) {
  return {package_variant(error), error.to_string(), error.debug_string()};
}

}  // namespace hardware_smoke
