// Package files for tests, benchmarks, fuzz seeds and tools: an Application model written in the
// package wire format, with a storage choice per blob, the right build digest or a chosen wrong
// one, and hand-made faults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zel_package/application.h>

namespace zel_testing {

enum class BlobStorage {
  raw,   // the bytes as they are, codec 0
  zstd,  // a Zstandard stream of the bytes, codec 1
};

// How one blob is stored. Defaults give a blob that reads back to exactly the model's bytes.
struct BlobOptions {
  BlobStorage storage = BlobStorage::raw;
  int zstd_level = 3;
  // Stored `uncompressed_size`; by default 0 for raw and the decoded length for zstd.
  std::optional<std::uint64_t> uncompressed_size;
  // Stored codec value, overriding the one `storage` implies (e.g. 2, outside the schema).
  std::optional<std::uint16_t> codec;
  // Stored `data` taken verbatim instead of being made from the bytes: a broken stream, say.
  std::optional<std::vector<std::uint8_t>> stored_data;
  // Stored `sha256` instead of the digest of the bytes (a short or wrong digest).
  std::optional<std::vector<std::uint8_t>> sha256;
};

struct PackageOptions {
  // Per blob, by position in Application::blobs; blobs past the end are stored raw.
  std::vector<BlobOptions> blobs;
  // Stored build digest instead of the computed one (empty, short or wrong).
  std::optional<std::vector<std::uint8_t>> build_digest;
  // Header fields as stored; the defaults are the ones a reader accepts.
  std::uint32_t schema_version = zel_package::package_schema_version;
  std::string target{zel_package::package_target};
  std::uint32_t tile_memory_base = zel_package::tile_memory_base;
  std::uint32_t tile_memory_size = zel_package::tile_memory_size;
  // Leave the root's host_exchange pointer null instead of writing the model's exchange.
  bool omit_host_exchange = false;
  // Hand-made file faults: bytes appended after the message, and a cut to this many bytes.
  std::vector<std::uint8_t> trailing_bytes;
  std::optional<std::size_t> truncate_to;
};

// The package file for `application`. Blob digests and the build digest are computed from the
// model's bytes (the model's own `digest` fields are not consulted), unless the options say
// otherwise. Text fields are written byte for byte, so a model can carry text that is not UTF-8.
std::vector<std::uint8_t> build_package(const zel_package::Application& application,
                                        const PackageOptions& options = {});

// A blob of `bytes` with its digest filled in.
zel_package::Blob make_blob(std::vector<std::uint8_t> bytes);

// Fills `blob_indices` from the blobs' digests, as reading does.
void index_blobs(zel_package::Application& application);

// A small valid application: two tiles whose segments share one blob, one binding of each kind, a
// host exchange with two pages and a batched call, an entry point and two configuration writes.
zel_package::Application sample_application();

// The digest as a vector, for the stored-digest options.
std::vector<std::uint8_t> digest_bytes(const zel_package::Digest& digest);

}  // namespace zel_testing
