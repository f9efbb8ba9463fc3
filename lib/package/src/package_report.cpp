// Inspection: each part of a package decoded on its own, so that a fault in one part still lets an
// operator see the others. Verification is the reader's, run on the same bytes.
#include <zel_package/package_report.h>

#include "decoder.h"

namespace zel_package {

namespace {

using detail::Decoder;
namespace wire = application_capnp;

std::vector<std::uint8_t> copy_bytes(capnp::Data::Reader d) { return {d.begin(), d.end()}; }

// Runs one part's decoding; a failure is recorded under the part's name and the rest goes on.
template <class F>
void part(PackageInspection& out, const char* name, F&& decode) {
  auto result = Decoder::guarded([&]() -> Result<void> { return decode(); });
  if (!result) out.unreadable.push_back({name, std::move(result).error()});
}

}  // namespace

// Reads the bytes twice. The strict read supplies the verification error and, when it succeeds,
// the decoded blobs; the second pass opens the message again and sends each field through part(),
// so content is filled in even where the strict read stopped early.
PackageInspection inspect_package(std::span<const std::uint8_t> bytes) {
  PackageInspection out;
  auto verified = Application::read(bytes);
  if (!verified) out.verification_error = verified.error();

  auto source = detail::MessageSource::from_memory(bytes);
  auto framed = detail::with_message(source->words(), [&](Decoder& d, wire::Application::Reader root) -> Result<void> {
    // Header values are stored without being compared to the expected ones, so an incompatible
    // package still shows what it claims to be.
    part(out, "header", [&]() -> Result<void> {
      const capnp::Text::Reader target = root.getTarget();
      out.header = StoredHeader{root.getSchemaVersion(), std::string(target.begin(), target.size()),
                                root.getTileMemoryBase(), root.getTileMemorySize()};
      return {};
    });
    part(out, "compiler version", [&]() -> Result<void> {
      // Decoded into a local and assigned only on success, so a failed part leaves its field in
      // `out` at its default.
      ZEL_TRY(text, d.text(root.getCompilerVersion()));
      out.content.compiler_version = std::move(text);
      return {};
    });
    part(out, "blobs", [&]() -> Result<void> {
      const auto blobs = root.getBlobs();
      ZEL_CHECK(d.charge_structs(blobs));
      // Entries are appended as they are read, unlike the other parts: if the third blob fails,
      // the first two stay listed beside the error. The codec is kept as a raw number and
      // data.size() is the stored length, since nothing is decompressed here.
      for (wire::Blob::Reader b : blobs) {
        ZEL_TRY(sha256, d.data(b.getSha256()));
        ZEL_TRY(data, d.data(b.getData()));
        out.blobs.push_back({static_cast<std::uint16_t>(b.getCodec()), data.size(), b.getUncompressedSize(),
                             {sha256.begin(), sha256.end()}});
      }
      return {};
    });
    part(out, "tiles", [&]() -> Result<void> {
      ZEL_TRY(tiles, d.read_tiles(root.getTiles()));
      out.content.tiles = std::move(tiles);
      return {};
    });
    const std::pair<const char*, std::vector<Binding>*> groups[] = {
        {"inputs", &out.content.inputs}, {"outputs", &out.content.outputs}, {"weights", &out.content.weights}};
    for (const auto& [name, group] : groups) {
      // Capturing `name` as a string_view makes the comparisons below compare text; on the outer
      // const char* they would compare pointers.
      part(out, name, [&, name = std::string_view(name), group = group]() -> Result<void> {
        const auto list = name == "inputs" ? root.getInputs() : name == "outputs" ? root.getOutputs() : root.getWeights();
        ZEL_TRY(bindings, d.read_bindings(list));
        *group = std::move(bindings);
        return {};
      });
    }
    part(out, "host exchange", [&]() -> Result<void> {
      ZEL_TRY(exchange, d.read_host_exchange(root.getHostExchange()));
      out.content.host_exchange = std::move(exchange);
      return {};
    });
    part(out, "entry points", [&]() -> Result<void> {
      ZEL_TRY(entry_points, d.read_entry_points(root.getEntryPoints()));
      out.content.entry_points = std::move(entry_points);
      return {};
    });
    part(out, "device configuration writes", [&]() -> Result<void> {
      ZEL_TRY(writes, d.read_config_writes(root.getDeviceConfigWrites()));
      out.content.device_config_writes = std::move(writes);
      return {};
    });
    part(out, "build digest", [&]() -> Result<void> {
      // Copied at whatever length it was stored; comparing it with the computed digest is left to
      // the strict read.
      out.build_digest = copy_bytes(root.getBuildDigest());
      return {};
    });
    return {};
  });
  // The callback returns success whatever its parts recorded, so an error here concerns the
  // message as a whole.
  if (!framed) out.unreadable.push_back({"message", std::move(framed).error()});
  if (verified) {
    // Blobs and their indices move together because each index is a position in that blob list.
    out.content.blobs = std::move(verified->blobs);
    out.content.blob_indices = std::move(verified->blob_indices);
  }
  return out;
}

}  // namespace zel_package
