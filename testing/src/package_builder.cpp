/*
 * Serializes an Application into a Cap'n Proto message held in a byte vector, with options that
 * can replace single fields by values that do not match the content. build_package lets
 * write_content fill in the metadata, then hashes the blobs and stores them raw or compressed, and
 * derives the build digest from those hashes. Only then is the message flattened, extended by
 * trailing bytes and cut. sample_application supplies a small ready-made application, using
 * make_blob and index_blobs.
 */
#include <zel_testing/package_builder.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/io.h>
#include <zstd.h>

#include <zel_package/application.capnp.h>
#include <zel_package/sha256.h>

#include "package_content.h"

namespace zel_testing {

namespace wire = zel_package::application_capnp;
using zel_package::Application;

namespace {

// A Text reader needs a NUL just past the given length, which std::string guarantees. The reader
// borrows the characters, and the message setters copy them.
capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }
capnp::Data::Reader as_data(std::span<const std::uint8_t> d) {
  return capnp::Data::Reader(d.data(), d.size());
}

// The list must already have values.size() elements, because a Cap'n Proto list cannot grow after
// it is initialised.
template <class Builder>
void set_u32s(Builder list, const std::vector<std::uint32_t>& values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// The buffer starts at zstd's worst-case size, so one call is enough, and is then cut to the bytes
// produced. A zstd error is thrown as a runtime_error.
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Expects a list of exactly bindings.size() elements; the nested shape and slice lists are sized
// here, each once, since a second init would abandon the first list's space in the message.
void write_bindings(capnp::List<wire::Binding>::Builder list,
                    const std::vector<zel_package::Binding>& bindings) {
  for (unsigned i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    auto w = list[i];
    w.setName(text(b.name));
    w.setDtype(text(b.dtype));
    set_u32s(w.initShape(static_cast<unsigned>(b.shape.size())), b.shape);
    auto slices = w.initSlices(static_cast<unsigned>(b.slices.size()));
    for (unsigned k = 0; k < b.slices.size(); ++k) {
      slices[k].setTile(b.slices[k].tile);
      slices[k].setTileAddress(b.slices[k].tile_address);
      slices[k].setFileOffset(b.slices[k].file_offset);
      slices[k].setSize(b.slices[k].size);
    }
  }
}

void write_host_slices(capnp::List<wire::HostSlice>::Builder list,
                       const std::vector<zel_package::HostSlice>& slices) {
  for (unsigned i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setFileOffset(slices[i].file_offset);
    list[i].setSize(slices[i].size);
  }
}

// Page lists, attach order and batch ends are copied as given, without checking them against each
// other, so inconsistent exchanges can be written too.
void write_host_exchange(wire::HostExchange::Builder w, const zel_package::HostExchange& x) {
  w.setStartupMark(x.startup_mark);
  w.setCommandPage(x.command_page);
  w.setCommandOffset(x.command_offset);
  auto pages = w.initPages(static_cast<unsigned>(x.pages.size()));
  for (unsigned i = 0; i < x.pages.size(); ++i) {
    pages[i].setIndex(x.pages[i].index);
    pages[i].setSize(x.pages[i].size);
  }
  set_u32s(w.initAttachOrder(static_cast<unsigned>(x.attach_order.size())), x.attach_order);
  auto calls = w.initCalls(static_cast<unsigned>(x.calls.size()));
  for (unsigned i = 0; i < x.calls.size(); ++i) {
    const auto& c = x.calls[i];
    auto call = calls[i];
    call.setName(text(c.name));
    call.setCommand(c.command);
    call.setPhases(c.phases);
    call.setInvocations(c.invocations);
    write_host_slices(call.initInputs(static_cast<unsigned>(c.inputs.size())), c.inputs);
    write_host_slices(call.initOutputs(static_cast<unsigned>(c.outputs.size())), c.outputs);
    set_u32s(call.initInputBatchEnds(static_cast<unsigned>(c.input_batch_ends.size())),
             c.input_batch_ends);
    set_u32s(call.initOutputBatchEnds(static_cast<unsigned>(c.output_batch_ends.size())),
             c.output_batch_ends);
  }
}

}  // namespace

// Works on a copy that takes its blob digests from the argument, so the digests recorded in
// app.blobs have no influence. Package options are not an input either: overriding the target or
// the tile memory range leaves this digest unchanged.
zel_package::Digest computed_build_digest(const Application& app, const std::vector<zel_package::Digest>& digests) {
  Application digests_only;
  digests_only.compiler_version = app.compiler_version;
  for (const auto& digest : digests) digests_only.blobs.push_back({digest, {}});
  digests_only.tiles = app.tiles;
  digests_only.inputs = app.inputs;
  digests_only.outputs = app.outputs;
  digests_only.weights = app.weights;
  digests_only.host_exchange = app.host_exchange;
  digests_only.entry_points = app.entry_points;
  digests_only.device_config_writes = app.device_config_writes;
  return Application::build_digest(digests_only);
}

// The schema version, target and tile memory range come from the options, the rest from the
// application. The root should be freshly initialised, as each list is allocated here at its final
// size.
void write_content(wire::Application::Builder root, const Application& app, const PackageOptions& options) {
  root.setSchemaVersion(options.schema_version);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(text(options.target));
  root.setTileMemoryBase(options.tile_memory_base);
  root.setTileMemorySize(options.tile_memory_size);

  auto tiles = root.initTiles(static_cast<unsigned>(app.tiles.size()));
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const auto& t = app.tiles[i];
    auto tile = tiles[i];
    tile.setPhysicalTile(t.physical_tile);
    tile.setEntryPoint(t.entry_point);
    tile.setCommandAddress(t.command_address);
    tile.setDiagnosticAddress(t.diagnostic_address);
    auto segments = tile.initSegments(static_cast<unsigned>(t.segments.size()));
    for (unsigned k = 0; k < t.segments.size(); ++k) {
      const auto& s = t.segments[k];
      segments[k].setAddress(s.address);
      segments[k].setMemorySize(s.memory_size);
      segments[k].setBlobIndex(static_cast<std::uint32_t>(s.blob));
      segments[k].setFileSize(s.file_size);
      segments[k].setBlobOffset(s.blob_offset);
      segments[k].setFlags(s.flags);
    }
  }

  write_bindings(root.initInputs(static_cast<unsigned>(app.inputs.size())), app.inputs);
  write_bindings(root.initOutputs(static_cast<unsigned>(app.outputs.size())), app.outputs);
  write_bindings(root.initWeights(static_cast<unsigned>(app.weights.size())), app.weights);
  // When omitted, the field stays a null pointer in the message, while computed_build_digest still
  // takes the application's host exchange into account.
  if (!options.omit_host_exchange) write_host_exchange(root.initHostExchange(), app.host_exchange);

  auto entry_points = root.initEntryPoints(static_cast<unsigned>(app.entry_points.size()));
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    entry_points[i].setName(text(app.entry_points[i].name));
    entry_points[i].setCommand(app.entry_points[i].command);
    entry_points[i].setExternalSyncs(app.entry_points[i].external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(static_cast<unsigned>(app.device_config_writes.size()));
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
}

std::vector<std::uint8_t> digest_bytes(const zel_package::Digest& digest) {
  return {digest.begin(), digest.end()};
}

std::vector<std::uint8_t> build_package(const Application& app, const PackageOptions& options) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<wire::Application>();
  write_content(root, app, options);

  std::vector<zel_package::Digest> digests;
  digests.reserve(app.blobs.size());
  // Hashes the uncompressed bytes anew instead of using blob.digest, so bytes edited after
  // make_blob still get a matching digest.
  for (const auto& blob : app.blobs) digests.push_back(zel_package::sha256(blob.bytes));

  auto blobs = root.initBlobs(static_cast<unsigned>(app.blobs.size()));
  for (unsigned i = 0; i < app.blobs.size(); ++i) {
    const auto& bytes = app.blobs[i].bytes;
    // The options list may be shorter than the blob list; blobs beyond its end get the defaults.
    const BlobOptions o = i < options.blobs.size() ? options.blobs[i] : BlobOptions{};
    auto blob = blobs[i];
    const bool zstd = o.storage == BlobStorage::zstd;
    // Codec and declared size are labels that can be overridden without changing the stored data.
    // By default a 512-byte blob declares codec 1 and size 512 when compressed, and codec 0 and
    // size 0 when raw.
    blob.setCodec(static_cast<wire::BlobCodec>(o.codec.value_or(zstd ? 1 : 0)));
    blob.setUncompressedSize(o.uncompressed_size.value_or(zstd ? bytes.size() : 0));
    if (o.sha256) {
      blob.setSha256(as_data(*o.sha256));
    } else {
      blob.setSha256(as_data(digests[i]));
    }
    // Given data win over both kinds of storage and are not compressed, yet the codec and size
    // above still follow o.storage.
    if (o.stored_data) {
      blob.setData(as_data(*o.stored_data));
    } else if (zstd) {
      // The compressed vector is a temporary that lives until the end of this statement; setData
      // has copied it by then.
      blob.setData(as_data(zstd_compress(bytes, o.zstd_level)));
    } else {
      blob.setData(as_data(bytes));
    }
  }

  if (options.build_digest) {
    root.setBuildDigest(as_data(*options.build_digest));
  } else {
    // Uses the hashes of the real bytes, so overriding a single blob's sha256 does not alter the
    // build digest.
    root.setBuildDigest(as_data(computed_build_digest(app, digests)));
  }

  // The computed size includes the segment table in front of the segments, so the message fills
  // the array exactly.
  const std::size_t words = capnp::computeSerializedSizeInWords(message);
  std::vector<std::uint8_t> file(words * sizeof(capnp::word));
  kj::ArrayOutputStream out(kj::arrayPtr(file.data(), file.size()));
  capnp::writeMessage(out, message);

  file.insert(file.end(), options.trailing_bytes.begin(), options.trailing_bytes.end());
  // The cut comes after the trailing bytes and counts them: a 1000-byte message with 8 trailing
  // bytes and a limit of 1004 keeps 4 of them. The minimum stops a larger limit from padding the
  // file with zeros.
  if (options.truncate_to) file.resize(std::min(file.size(), *options.truncate_to));
  return file;
}

zel_package::Blob make_blob(std::vector<std::uint8_t> bytes) {
  zel_package::Blob blob;
  // The hash has to be taken before the bytes are moved away.
  blob.digest = zel_package::sha256(bytes);
  blob.bytes = std::move(bytes);
  return blob;
}

// Run this again whenever app.blobs changes, because the stored indices are positions in that
// vector; clearing first drops outdated entries.
void index_blobs(Application& app) {
  app.blob_indices.clear();
  for (std::size_t i = 0; i < app.blobs.size(); ++i) app.blob_indices.emplace(app.blobs[i].digest, i);
}

Application sample_application() {
  Application app;
  app.compiler_version = "zelc 2.4.1";
  std::vector<std::uint8_t> program(0x200);
  // Gives 1, 8, 15 and so on, cut to a byte. As 7 is odd, the pattern repeats only after 256
  // bytes.
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<std::uint8_t> weights(0x40, 0xAB);
  app.blobs = {make_blob(std::move(program)), make_blob(std::move(weights))};
  index_blobs(app);

  // Both tiles get the same image and refer to the same two blobs by index.
  for (std::uint32_t physical : {3u, 7u}) {
    zel_package::TileImage tile;
    tile.physical_tile = physical;
    tile.entry_point = 0x4c010;
    tile.command_address = 0x4c000;
    tile.diagnostic_address = 0x4c008;
    // The first segment takes 0x80 of the program blob's 0x200 bytes but occupies 0x100 in memory;
    // the second uses the whole weights blob.
    tile.segments = {
        {.address = 0x4c010, .memory_size = 0x100, .blob = 0, .blob_offset = 0, .file_size = 0x80,
         .flags = 5},
        {.address = 0x4d000, .memory_size = 0x40, .blob = 1, .blob_offset = 0, .file_size = 0x40,
         .flags = 6},
    };
    app.tiles.push_back(std::move(tile));
  }

  // Shapes and slice sizes agree: 2 * 8 bytes of u8 here, and 4 * 4 bytes of f32 below, make 16
  // each.
  app.inputs = {{"image", "u8", {2, 8}, {{3, 0x50000, 0, 16}}}};
  app.outputs = {{"scores", "f32", {4}, {{7, 0x50000, 0, 16}}}};
  // The 64 bytes are split into halves, file offset 0 for tile 3 and 32 for tile 7, at the same
  // tile address.
  app.weights = {{"kernel", "i8", {8, 8}, {{3, 0x60000, 0, 32}, {7, 0x60000, 32, 32}}}};

  zel_package::HostExchange& x = app.host_exchange;
  x.startup_mark = 0x5a;
  x.command_page = 1;
  // Leaves exactly 4 bytes up to the end of page 1, which is 64 bytes long, so shrinking that page
  // means moving this offset.
  x.command_offset = 60;
  x.pages = {{0, 4096}, {1, 64}};
  x.attach_order = {1, 0};
  zel_package::HostCall call;
  call.name = "infer";
  call.command = 2;
  call.phases = 1;
  call.invocations = 1;
  // The two 8-byte slices together cover the 16-byte image input.
  call.inputs = {{0, 0, 0, 8}, {0, 8, 8, 8}};
  call.outputs = {{0, 1024, 0, 16}};
  // The last end equals the number of input slices, so adjust both together.
  call.input_batch_ends = {1, 2};
  x.calls.push_back(std::move(call));

  app.entry_points = {{"main", 1, 0}};
  app.device_config_writes = {{0x1000, 1}, {0x1004, 0xdeadbeef}};
  return app;
}

}  // namespace zel_testing
