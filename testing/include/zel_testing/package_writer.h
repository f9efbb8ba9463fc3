// Writing a package file whose blobs may be far larger than memory. Each blob's bytes come from a
// source read piece by piece: a raw blob's once, hashed as they are written to their place in the
// file; a compressed blob's twice, once to hash them and measure their compressed size, once to
// write them. The metadata, whose digests are known last, is written after the data. Memory holds
// the package's metadata and a piece per CPU, whatever the blobs' sizes; the message's blob data
// are spliced into the file from the sources, never built in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include <zel_package/application.h>
#include <zel_testing/package_builder.h>

namespace zel_testing {

// Fills `out` with bytes [offset, offset + out.size()) of a blob, or says why it cannot. The
// sources of different blobs may be called at the same time from different threads.
using BlobSource =
    std::function<std::expected<void, std::string>(std::uint64_t offset, std::span<std::uint8_t> out)>;

struct StreamedBlob {
  std::uint64_t size = 0;
  BlobSource source;
};

// Why writing a package failed: a blob's source failed (its text), or writing to the descriptor
// did (the operating system's reason).
struct PackageWriteError {
  enum class Kind { source, write } kind = Kind::write;
  std::string text;
};

// Writes the package of `application` to `fd`, taking blob i's bytes from `blobs[i]` (the
// application's own blob bytes are not consulted; its blob count must equal blobs.size()). The
// options are those of build_package, with the same meaning. `fd` must be a regular file: the
// package is written at offsets from its current position, which ends after the package.
std::expected<void, PackageWriteError> write_package(int fd, const zel_package::Application& application,
                                               std::span<const StreamedBlob> blobs,
                                               const PackageOptions& options = {});

}  // namespace zel_testing
