// Turning stored blobs into their decoded bytes and digests, on all cores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include <zel_package/application.h>

#include "message_source.h"

namespace zel_package::detail {

enum class BlobCodec : std::uint16_t { raw = 0, zstd = 1 };

// A blob as the message stores it; `data` points into the message. When the message is a mapped
// file, `file` says where the same bytes stand in it, and they are read from there instead.
struct StoredBlob {
  std::span<const std::uint8_t> data;
  BlobCodec codec = BlobCodec::raw;
  std::uint64_t uncompressed_size = 0;  // output cap for zstd; not consulted for raw
  std::optional<FileRegion> file;
  // Decoding gives up with Io(interrupted_read) at the next piece once a stop is requested.
  std::stop_token stop;
};

// Whether the decoded bytes are kept (reading) or only hashed and measured, a piece at a time,
// and dropped (verifying).
enum class BlobKeeping { keep, hash_only };

struct DecodedBlob {
  BlobBytes bytes;        // empty when only hashed
  std::uint64_t size = 0;  // decoded length, kept or not
  Digest digest{};
};

// Decodes and hashes every blob. Result i belongs to blob i. Once some blob has failed, blobs
// after it may be left undecoded (empty optional): the first failure in package order is the one
// a reader reports, so nothing after it matters.
//
// The decoded bytes of all blobs share one block of fresh memory, sized from the stored bytes (a
// raw blob takes its stored size; a zstd blob at most its declared size and never more than a
// bounded multiple of its stored size). Only a zstd blob that decompresses past that room gets
// memory of its own, growing with the bytes it actually produces. Bytes only hashed take no
// memory beyond a cache-sized piece per thread.
std::vector<std::optional<Result<DecodedBlob>>> decode_blobs(std::span<const StoredBlob> blobs,
                                                             BlobKeeping keeping);

}  // namespace zel_package::detail
