// Turning stored blobs into their decoded bytes and digests, on all cores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
};

struct DecodedBlob {
  std::vector<std::uint8_t> bytes;
  Digest digest{};
};

// Decodes and hashes every blob. Result i belongs to blob i. Once some blob has failed, blobs
// after it may be left undecoded (empty optional): the first failure in package order is the one
// a reader reports, so nothing after it matters.
std::vector<std::optional<Result<DecodedBlob>>> decode_blobs(std::span<const StoredBlob> blobs);

// One blob, on the calling thread. A raw blob is copied into `memory` (its content is dropped)
// when that already has room for it.
Result<DecodedBlob> decode_blob(const StoredBlob& blob, std::vector<std::uint8_t> memory = {});

}  // namespace zel_package::detail
