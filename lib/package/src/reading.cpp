// Package reading: one message in, a verified Application out, or the error of the first fault in
// the order the package format fixes (header, blobs in package order, the rest of the content,
// validation, build digest).
#include <zel_package/application.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <zel_diag/diag.h>
#include <zel_package/utf8.h>
#include <zel_package/wire.h>

#include "blob_decoding.h"
#include "message_source.h"

namespace zel_package {

namespace wire = application_capnp;

namespace {

// Evaluates a Result-returning expression; on error returns it from the enclosing function,
// otherwise binds the value to `var`.
#define ZEL_TRY(var, expr)                                        \
  auto var##_result = (expr);                                     \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// The same for a step that yields nothing.
#define ZEL_CHECK(expr)                                                  \
  do {                                                                   \
    if (auto check_result = (expr); !check_result) {                     \
      return std::unexpected(std::move(check_result).error());          \
    }                                                                    \
  } while (false)

std::unexpected<PackageError> capnp_error(std::string description) {
  return std::unexpected(PackageError(CapnpError{std::move(description)}));
}

// With the traversal limit off, nothing stops a message from pointing many times at one list, or
// from announcing millions of zero-size structs in a single word. Each list, text and data field
// the reader converts is charged (one unit per struct element, the words of primitive lists,
// texts and data) against the size of the message itself: a message whose every byte is read at
// most once always fits, and the decoded model can never outgrow the message by more than a
// constant factor.
class Budget {
 public:
  explicit Budget(std::uint64_t words) : left_(words) {}

  Result<void> charge(std::uint64_t units) {
    if (units > left_) return capnp_error("message contains amplified list pointer");
    left_ -= units;
    return {};
  }
  template <class List>
  Result<void> charge_structs(const List& list) {
    return charge(list.size());
  }
  template <class List>
  Result<void> charge_u32s(const List& list) {
    return charge((std::uint64_t{list.size()} + 1) / 2);
  }
  Result<void> charge_bytes(std::size_t size) { return charge((std::uint64_t{size} + 7) / 8); }

 private:
  std::uint64_t left_;
};

class Decoder {
 public:
  explicit Decoder(std::uint64_t message_words) : budget_(message_words) {}

  Result<std::string> text(capnp::Text::Reader t) {
    ZEL_CHECK(budget_.charge_bytes(t.size() + 1));
    const std::string_view bytes(t.begin(), t.size());
    if (auto e = check_utf8(bytes)) return std::unexpected(PackageError(*e));
    return std::string(bytes);
  }

  Result<std::vector<std::uint32_t>> u32s(capnp::List<std::uint32_t>::Reader list) {
    ZEL_CHECK(budget_.charge_u32s(list));
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (std::uint32_t v : list) out.push_back(v);
    return out;
  }

  Result<std::span<const std::uint8_t>> data(capnp::Data::Reader d) {
    ZEL_CHECK(budget_.charge_bytes(d.size()));
    return std::span<const std::uint8_t>(d.begin(), d.size());
  }

  Result<std::vector<TileImage>> read_tiles(capnp::List<wire::TileImage>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<TileImage> tiles;
    tiles.reserve(list.size());
    for (wire::TileImage::Reader t : list) {
      TileImage& tile = tiles.emplace_back();
      tile.physical_tile = t.getPhysicalTile();
      tile.entry_point = t.getEntryPoint();
      tile.command_address = t.getCommandAddress();
      tile.diagnostic_address = t.getDiagnosticAddress();
      const auto segments = t.getSegments();
      ZEL_CHECK(budget_.charge_structs(segments));
      tile.segments.reserve(segments.size());
      for (wire::Segment::Reader s : segments) {
        tile.segments.push_back(Segment{
            .address = s.getAddress(),
            .memory_size = s.getMemorySize(),
            .blob = s.getBlobIndex(),
            .blob_offset = s.getBlobOffset(),
            .file_size = s.getFileSize(),
            .flags = s.getFlags(),
        });
      }
    }
    return tiles;
  }

  Result<std::vector<Binding>> read_bindings(capnp::List<wire::Binding>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<Binding> bindings;
    bindings.reserve(list.size());
    for (wire::Binding::Reader b : list) {
      Binding& binding = bindings.emplace_back();
      ZEL_TRY(name, text(b.getName()));
      binding.name = std::move(name);
      ZEL_TRY(dtype, text(b.getDtype()));
      binding.dtype = std::move(dtype);
      ZEL_TRY(shape, u32s(b.getShape()));
      binding.shape = std::move(shape);
      const auto slices = b.getSlices();
      ZEL_CHECK(budget_.charge_structs(slices));
      binding.slices.reserve(slices.size());
      for (wire::RegionSlice::Reader s : slices) {
        binding.slices.push_back(RegionSlice{
            .tile = s.getTile(),
            .tile_address = s.getTileAddress(),
            .file_offset = s.getFileOffset(),
            .size = s.getSize(),
        });
      }
    }
    return bindings;
  }

  Result<std::vector<HostSlice>> read_host_slices(capnp::List<wire::HostSlice>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<HostSlice> slices;
    slices.reserve(list.size());
    for (wire::HostSlice::Reader s : list) {
      slices.push_back(HostSlice{
          .page = s.getPage(),
          .page_offset = s.getPageOffset(),
          .file_offset = s.getFileOffset(),
          .size = s.getSize(),
      });
    }
    return slices;
  }

  Result<HostExchange> read_host_exchange(wire::HostExchange::Reader x) {
    HostExchange exchange;
    exchange.startup_mark = x.getStartupMark();
    exchange.command_page = x.getCommandPage();
    exchange.command_offset = x.getCommandOffset();

    const auto pages = x.getPages();
    ZEL_CHECK(budget_.charge_structs(pages));
    exchange.pages.reserve(pages.size());
    for (wire::HostPage::Reader p : pages) {
      exchange.pages.push_back(HostPage{.index = p.getIndex(), .size = p.getSize()});
    }
    ZEL_TRY(attach_order, u32s(x.getAttachOrder()));
    exchange.attach_order = std::move(attach_order);

    const auto calls = x.getCalls();
    ZEL_CHECK(budget_.charge_structs(calls));
    exchange.calls.reserve(calls.size());
    for (wire::HostCall::Reader c : calls) {
      HostCall& call = exchange.calls.emplace_back();
      ZEL_TRY(name, text(c.getName()));
      call.name = std::move(name);
      call.command = c.getCommand();
      call.phases = c.getPhases();
      call.invocations = c.getInvocations();
      ZEL_TRY(inputs, read_host_slices(c.getInputs()));
      call.inputs = std::move(inputs);
      ZEL_TRY(outputs, read_host_slices(c.getOutputs()));
      call.outputs = std::move(outputs);
      ZEL_TRY(input_ends, u32s(c.getInputBatchEnds()));
      call.input_batch_ends = std::move(input_ends);
      ZEL_TRY(output_ends, u32s(c.getOutputBatchEnds()));
      call.output_batch_ends = std::move(output_ends);
    }
    return exchange;
  }

  Result<std::vector<EntryPoint>> read_entry_points(capnp::List<wire::EntryPoint>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<EntryPoint> entry_points;
    entry_points.reserve(list.size());
    for (wire::EntryPoint::Reader e : list) {
      ZEL_TRY(name, text(e.getName()));
      entry_points.push_back(EntryPoint{
          .name = std::move(name), .command = e.getCommand(), .external_syncs = e.getExternalSyncs()});
    }
    return entry_points;
  }

  Result<std::vector<DeviceConfigWrite>> read_config_writes(
      capnp::List<wire::DeviceConfigWrite>::Reader list) {
    ZEL_CHECK(budget_.charge_structs(list));
    std::vector<DeviceConfigWrite> writes;
    writes.reserve(list.size());
    for (wire::DeviceConfigWrite::Reader w : list) {
      writes.push_back(DeviceConfigWrite{.offset = w.getOffset(), .value = w.getValue()});
    }
    return writes;
  }

  // Blobs in package order. The accessors are read here, on this thread, up to the first blob
  // whose fields cannot be read; decoding and hashing of the blobs before it then run in parallel;
  // and the outcome is looked at blob by blob in the order of the reading steps, so that the
  // error reported is exactly the one a one-blob-at-a-time reader would meet first.
  Result<void> read_blobs(capnp::List<wire::Blob>::Reader list, Application& app) {
    ZEL_CHECK(budget_.charge_structs(list));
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
      auto data = guarded([&] { return this->data(b.getData()); });
      const auto codec = static_cast<std::uint16_t>(b.getCodec());
      if (!data) {
        f.data_or_codec = data.error();
      } else if (codec > static_cast<std::uint16_t>(detail::BlobCodec::zstd)) {
        f.data_or_codec = NotInSchema{codec};
      } else {
        auto sha256 = guarded([&] { return this->data(b.getSha256()); });
        if (sha256) {
          f.sha256 = *sha256;
        } else {
          f.sha256_read = sha256.error();
        }
        stored.push_back({*data, static_cast<detail::BlobCodec>(codec), b.getUncompressedSize()});
      }
      if (f.data_or_codec || f.sha256_read) break;
    }

    auto decoded = detail::decode_blobs(stored);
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
    }
    return {};
  }

  // Runs one accessor step, turning a decoder exception into its Capnp error on the spot. Used
  // where a later step of an earlier blob must still get the chance to fail first.
  template <class F>
  static auto guarded(F&& step) -> decltype(step()) {
    try {
      return step();
    } catch (const kj::Exception& e) {
      return capnp_error(description(e));
    }
  }

  static std::string description(const kj::Exception& e) {
    const kj::StringPtr d = e.getDescription();
    return std::string(d.begin(), d.size());  // may hold a NUL byte: take it by size
  }

 private:
  Budget budget_;
};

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

Result<Application> decode(Decoder& decoder, wire::Application::Reader root) {
  ZEL_CHECK(check_header(decoder, root));
  ZEL_TRY(compiler_version, decoder.text(root.getCompilerVersion()));
  Application app;
  app.compiler_version = std::move(compiler_version);
  ZEL_CHECK(decoder.read_blobs(root.getBlobs(), app));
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

  ZEL_CHECK(Application::validate(app));
  ZEL_TRY(stored_digest, decoder.data(root.getBuildDigest()));
  const Digest computed = Application::build_digest(app);
  if (!std::equal(stored_digest.begin(), stored_digest.end(), computed.begin(), computed.end())) {
    return std::unexpected(PackageError::invalid("build digest mismatch"));
  }
  return app;
}

Result<Application> read_message(std::span<const capnp::word> words) {
  ZEL_TRY(segments, detail::message_segments(words));
  std::uint64_t message_words = 0;
  for (const auto& s : segments) message_words += s.size();
  try {
    capnp::SegmentArrayMessageReader message(kj::arrayPtr(segments.data(), segments.size()),
                                             capnp_reader_options());
    Decoder decoder(message_words);
    ZEL_TRY(app, decode(decoder, message.getRoot<wire::Application>()));
    zel_diag::emit(zel_diag::Level::info, "zel_package", "application package read",
                   {{"tiles", app.tiles.size()},
                    {"blobs", app.blobs.size()},
                    {"compiler", std::string_view(app.compiler_version)}});
    return app;
  } catch (const kj::Exception& e) {
    return capnp_error(Decoder::description(e));
  } catch (const std::bad_alloc&) {
    return capnp_error("out of memory while decoding the message");
  }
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

Result<Application> Application::read(int fd) {
  announce_read();
  ZEL_TRY(source, detail::MessageSource::from_fd(fd));
  return read_message(source.words());
}

Result<Application> Application::read(std::span<const std::uint8_t> bytes) {
  announce_read();
  ZEL_TRY(source, detail::MessageSource::from_memory(bytes));
  return read_message(source.words());
}

}  // namespace zel_package
