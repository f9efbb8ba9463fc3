// Small builders and checks shared by the host exchange tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <span>

#include <zel_diag/sinks.h>
#include <zel_driver/error.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>

namespace zel_driver::testing {

using zel_package::HostCall;
using zel_package::HostExchange;
using zel_package::HostPage;
using zel_package::HostSlice;
using zel_diag::CaptureSink;
using zel_diag::Level;
using zel_diag::ScopedSink;

inline HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset,
                       std::uint64_t size) {
  return HostSlice{page, page_offset, file_offset, size};
}

inline HostCall call(std::string name, std::vector<HostSlice> inputs,
                     std::vector<HostSlice> outputs, std::uint32_t phases = 1,
                     std::uint32_t command = 0) {
  HostCall c;
  c.name = std::move(name);
  c.command = command;
  c.phases = phases;
  c.inputs = std::move(inputs);
  c.outputs = std::move(outputs);
  return c;
}

// Three pages laid out as a session would with 64-byte alignment: page 1 at 0 (40 bytes), page 4
// at 64 (64 bytes), page 2 at 128 (32 bytes); storage is 160 bytes.
inline HostPageMap three_pages() { return {{1, {0, 40}}, {4, {64, 64}}, {2, {128, 32}}}; }
inline constexpr std::size_t three_pages_storage = 160;

// Bytes 1, 2, 3, ... (wrapping at 251 so that no run repeats at a power-of-two stride).
inline std::vector<std::uint8_t> counting_bytes(std::size_t size, std::uint8_t first = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((first + i) % 251);
  return bytes;
}

// The unsigned 32-bit little-endian number at the start of `bytes` (at least 4 of them).
inline std::uint32_t le32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
}

// The display text of a failed result's error, or a note that it did not fail.
template <class T>
std::string error_text(const Result<T>& result) {
  if (result) return "<succeeded>";
  return result.error().to_string();
}

inline std::string invalid(std::string_view text) {
  return fmt::format("invalid device data: {}", text);
}

inline std::string timeout(std::string_view text) { return fmt::format("device timeout: {}", text); }

}  // namespace zel_driver::testing
