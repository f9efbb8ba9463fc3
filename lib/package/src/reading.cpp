// Package reading: one message in, a verified Application out, or the error of the first fault in
// the order the package format fixes (header, blobs in package order, the rest of the content,
// validation, build digest). Verifying is the same read with the blob bytes hashed and dropped
// instead of kept.
#include <zel_package/application.h>

#include <zel_diag/diag.h>

#include "blob_decoding.h"
#include "decoder.h"
#include "validation.h"

namespace zel_package {

namespace {

using detail::Decoder;
namespace wire = application_capnp;

// Blobs in package order. The accessors are read here, on this thread, up to the first blob
// whose fields cannot be read; decoding and hashing of the blobs before it then run in parallel;
// and the outcome is looked at blob by blob in the order of the reading steps, so that the
// error reported is exactly the one a one-blob-at-a-time reader would meet first. Every accepted
// blob's decoded length goes to `blob_sizes`, whether its bytes are kept or not.
Result<void> read_blobs(Decoder& decoder, const detail::MessageSource& source,
                        capnp::List<wire::Blob>::Reader list, detail::BlobKeeping keeping,
                        std::stop_token stop, Application& app, std::vector<std::uint64_t>& blob_sizes) {
  ZEL_CHECK(decoder.charge_structs(list));
  struct Fields {
    std::optional<PackageError> data_or_codec;  // steps 1 and 2: ends the blob before decoding
    std::optional<PackageError> sha256_read;    // step 5, after decoding
    std::span<const std::uint8_t> sha256;
  };
  std::vector<detail::StoredBlob> stored;
  std::vector<Fields> fields;
  stored.reserve(list.size());
  fields.reserve(list.size());
  for (wire::Blob::Reader b : list) {
    Fields& f = fields.emplace_back();
    auto data = Decoder::guarded([&] { return decoder.data(b.getData()); });
    const auto codec = static_cast<std::uint16_t>(b.getCodec());
    if (!data) {
      f.data_or_codec = data.error();
    } else if (codec > static_cast<std::uint16_t>(detail::BlobCodec::zstd)) {
      f.data_or_codec = NotInSchema{codec};
    } else {
      auto sha256 = Decoder::guarded([&] { return decoder.data(b.getSha256()); });
      if (sha256) {
        f.sha256 = *sha256;
      } else {
        f.sha256_read = sha256.error();
      }
      stored.push_back({*data, static_cast<detail::BlobCodec>(codec), b.getUncompressedSize(),
                        source.file_region(*data), stop});
    }
    if (f.data_or_codec || f.sha256_read) break;
  }

  auto decoded = detail::decode_blobs(stored, keeping);
  app.blobs.reserve(stored.size());
  app.blob_indices.reserve(stored.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Fields& f = fields[i];
    if (f.data_or_codec) return std::unexpected(*f.data_or_codec);
    std::optional<Result<detail::DecodedBlob>>& outcome = decoded[i];
    if (!outcome) break;  // unreachable: an earlier blob failed and returned above
    if (!*outcome) return std::unexpected(outcome->error());
    detail::DecodedBlob& blob = **outcome;
    if (f.sha256_read) return std::unexpected(*f.sha256_read);
    if (!std::equal(f.sha256.begin(), f.sha256.end(), blob.digest.begin(), blob.digest.end())) {
      return std::unexpected(PackageError::invalid("blob digest mismatch"));
    }
    if (!app.blob_indices.emplace(blob.digest, app.blobs.size()).second) {
      return std::unexpected(PackageError::invalid("duplicate package blob digest"));
    }
    app.blobs.push_back(Blob{.digest = blob.digest, .bytes = std::move(blob.bytes)});
    blob_sizes.push_back(blob.size);
  }
  return {};
}

Result<void> check_header(Decoder& decoder, wire::Application::Reader root) {
  const auto incompatible = [] {
    return std::unexpected(PackageError::invalid("incompatible package header"));
  };
  if (root.getSchemaVersion() != package_schema_version) return incompatible();
  ZEL_TRY(target, decoder.text(root.getTarget()));
  if (target != package_target) return incompatible();
  if (root.getTileMemoryBase() != tile_memory_base) return incompatible();
  if (root.getTileMemorySize() != tile_memory_size) return incompatible();
  return {};
}

Result<Application> decode(Decoder& decoder, const detail::MessageSource& source,
                           wire::Application::Reader root, detail::BlobKeeping keeping,
                           std::stop_token stop) {
  ZEL_CHECK(check_header(decoder, root));
  ZEL_TRY(compiler_version, decoder.text(root.getCompilerVersion()));
  Application app;
  app.compiler_version = std::move(compiler_version);
  std::vector<std::uint64_t> blob_sizes;
  ZEL_CHECK(read_blobs(decoder, source, root.getBlobs(), keeping, std::move(stop), app, blob_sizes));
  ZEL_TRY(tiles, decoder.read_tiles(root.getTiles()));
  app.tiles = std::move(tiles);
  ZEL_TRY(inputs, decoder.read_bindings(root.getInputs()));
  app.inputs = std::move(inputs);
  ZEL_TRY(outputs, decoder.read_bindings(root.getOutputs()));
  app.outputs = std::move(outputs);
  ZEL_TRY(weights, decoder.read_bindings(root.getWeights()));
  app.weights = std::move(weights);
  ZEL_TRY(exchange, decoder.read_host_exchange(root.getHostExchange()));
  app.host_exchange = std::move(exchange);
  ZEL_TRY(entry_points, decoder.read_entry_points(root.getEntryPoints()));
  app.entry_points = std::move(entry_points);
  ZEL_TRY(writes, decoder.read_config_writes(root.getDeviceConfigWrites()));
  app.device_config_writes = std::move(writes);

  ZEL_CHECK(detail::validate(app, blob_sizes));
  ZEL_TRY(stored_digest, decoder.data(root.getBuildDigest()));
  const Digest computed = Application::build_digest(app);
  if (!std::equal(stored_digest.begin(), stored_digest.end(), computed.begin(), computed.end())) {
    return std::unexpected(PackageError::invalid("build digest mismatch"));
  }
  return app;
}

Result<Application> read_message(const detail::MessageSource& source, detail::BlobKeeping keeping,
                                 std::stop_token stop) {
  ZEL_TRY(app, detail::with_message(source.words(), [&](Decoder& decoder, wire::Application::Reader root) {
            return decode(decoder, source, root, keeping, std::move(stop));
          }));
  zel_diag::emit(zel_diag::Level::info, "zel_package", "application package read",
                 {{"tiles", app.tiles.size()},
                  {"blobs", app.blobs.size()},
                  {"compiler", std::string_view(app.compiler_version)}});
  return app;
}

void announce_read() {
  zel_diag::emit(zel_diag::Level::info, "zel_package", "reading application package");
}

}  // namespace

capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kj::maxValue;
  options.nestingLimit = 64;
  return options;
}

Result<Application> Application::read(int fd, std::stop_token stop) {
  announce_read();
  ZEL_TRY(source, detail::MessageSource::from_fd(fd));
  return read_message(source, detail::BlobKeeping::keep, std::move(stop));
}

Result<Application> Application::read(std::span<const std::uint8_t> bytes, std::stop_token stop) {
  announce_read();
  ZEL_TRY(source, detail::MessageSource::from_memory(bytes));
  return read_message(source, detail::BlobKeeping::keep, std::move(stop));
}

// The application assembled here has blob digests but no blob bytes; it never leaves.
Result<void> Application::verify(int fd) {
  announce_read();
  ZEL_TRY(source, detail::MessageSource::from_fd(fd));
  ZEL_CHECK(read_message(source, detail::BlobKeeping::hash_only, {}));
  return {};
}

Result<void> Application::verify(std::span<const std::uint8_t> bytes) {
  announce_read();
  ZEL_TRY(source, detail::MessageSource::from_memory(bytes));
  ZEL_CHECK(read_message(source, detail::BlobKeeping::hash_only, {}));
  return {};
}

}  // namespace zel_package
