// A package as it is stored, for tools that show a package to an operator: every part that can be
// decoded, whether or not the package passes verification, and which check it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zel_package/application.h>

namespace zel_package {

struct StoredHeader {
  std::uint32_t schema_version = 0;
  std::string target;  // as stored; may not be UTF-8
  std::uint32_t tile_memory_base = 0;
  std::uint32_t tile_memory_size = 0;
};

struct StoredBlobInfo {
  std::uint16_t codec = 0;  // as stored; 0 raw, 1 zstd, anything else is outside the schema
  std::uint64_t stored_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::vector<std::uint8_t> sha256;  // as stored; 32 bytes in a valid package
};

// A part of the package that could not be decoded, and why.
struct UnreadablePart {
  std::string part;  // "header", "blobs", "tiles", "inputs", ...
  PackageError error;
};

struct PackageInspection {
  std::optional<StoredHeader> header;
  std::vector<StoredBlobInfo> blobs;
  // Everything else, as far as it could be decoded: compiler version, tiles, bindings, host
  // exchange, entry points and configuration writes. Its `blobs` hold the decoded blobs only when
  // the package passed verification.
  Application content;
  std::optional<std::vector<std::uint8_t>> build_digest;  // as stored
  std::vector<UnreadablePart> unreadable;
  // The outcome of Application::read on the same bytes: the first check the package fails.
  std::optional<PackageError> verification_error;
};

// Inspects the package in `bytes`. Never fails: what cannot be decoded is listed in `unreadable`
// (when the message itself cannot be framed, that is the only entry).
PackageInspection inspect_package(std::span<const std::uint8_t> bytes);

}  // namespace zel_package
