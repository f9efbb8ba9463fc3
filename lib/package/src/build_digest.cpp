// The build digest: SHA-256 over the decoded content, every length, width and byte order fixed so
// that any package writer produces the same bytes.
#include <zel_package/application.h>

#include <array>
#include <bit>
#include <cstring>

#include <zel_package/sha256.h>

namespace zel_package {

namespace {

// Collects the digest input in a large buffer and hands it to SHA-256 in big pieces: fed field by
// field (4 or 8 bytes at a time) the hash would run at a small fraction of its bulk speed.
class DigestInput {
 public:
  void bytes(const void* data, std::size_t size) {
    if (size > buffer_.size() - used_) flush();
    if (size >= buffer_.size()) {
      hasher_.update({static_cast<const std::uint8_t*>(data), size});
      return;
    }
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  void u32(std::uint32_t v) { little_endian(v); }
  void u64(std::uint64_t v) { little_endian(v); }
  void len(std::size_t n) { u64(static_cast<std::uint64_t>(n)); }
  void str(std::string_view text) {
    len(text.size());
    bytes(text.data(), text.size());
  }
  // A literal marker, without length prefix or terminator.
  void tag(std::string_view text) { bytes(text.data(), text.size()); }

  Digest finish() {
    flush();
    return hasher_.finish();
  }

 private:
  template <class T>
  void little_endian(T v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    bytes(&v, sizeof v);
  }
  void flush() {
    hasher_.update({buffer_.data(), used_});
    used_ = 0;
  }

  Sha256 hasher_;
  std::size_t used_ = 0;
  std::array<std::uint8_t, 64 * 1024> buffer_;
};

void feed_bindings(DigestInput& in, const std::vector<Binding>& bindings) {
  in.len(bindings.size());
  for (const Binding& b : bindings) {
    in.str(b.name);
    in.str(b.dtype);
    in.len(b.shape.size());
    for (std::uint32_t d : b.shape) in.u32(d);
    in.len(b.slices.size());
    for (const RegionSlice& s : b.slices) {
      in.u32(s.tile);
      in.u32(s.tile_address);
      in.u64(s.file_offset);
      in.u64(s.size);
    }
  }
}

void feed_host_slices(DigestInput& in, const std::vector<HostSlice>& slices) {
  in.len(slices.size());
  for (const HostSlice& s : slices) {
    in.u32(s.page);
    in.u64(s.page_offset);
    in.u64(s.file_offset);
    in.u64(s.size);
  }
}

void feed_u32s(DigestInput& in, const std::vector<std::uint32_t>& values) {
  in.len(values.size());
  for (std::uint32_t v : values) in.u32(v);
}

}  // namespace

Digest Application::build_digest(const Application& app) {
  // The digest input runs to a few hundred kilobytes for large applications; keep it off the stack.
  auto input = std::make_unique<DigestInput>();
  DigestInput& in = *input;

  // The header enters as the constants the header check enforces, not as stored fields.
  in.u32(package_schema_version);
  in.str(package_target);
  in.u32(tile_memory_base);
  in.u32(tile_memory_size);
  in.str(app.compiler_version);

  in.len(app.blobs.size());
  for (const Blob& blob : app.blobs) in.bytes(blob.digest.data(), blob.digest.size());

  in.len(app.tiles.size());
  for (const TileImage& tile : app.tiles) {
    in.u32(tile.physical_tile);
    in.u32(tile.entry_point);
    in.u32(tile.command_address);
    in.u32(tile.diagnostic_address);
    in.len(tile.segments.size());
    for (const Segment& s : tile.segments) {
      in.u32(s.address);
      in.u32(s.memory_size);
      in.u64(static_cast<std::uint64_t>(s.blob));  // 8 bytes, although a package stores 4
      in.u64(s.blob_offset);
      in.u32(s.file_size);
      in.u32(s.flags);
    }
  }

  feed_bindings(in, app.inputs);
  feed_bindings(in, app.outputs);
  feed_bindings(in, app.weights);

  const HostExchange& x = app.host_exchange;
  in.u32(x.startup_mark);
  in.u32(x.command_page);
  in.u64(x.command_offset);
  in.len(x.pages.size());
  for (const HostPage& p : x.pages) {
    in.u32(p.index);
    in.u64(p.size);
  }
  feed_u32s(in, x.attach_order);
  in.len(x.calls.size());
  for (const HostCall& call : x.calls) {
    in.str(call.name);
    in.u32(call.command);
    in.u32(call.phases);
    in.u32(call.invocations);
    feed_host_slices(in, call.inputs);
    feed_host_slices(in, call.outputs);
    // A call batched in neither direction feeds nothing for its batches, not even the tag.
    if (!call.input_batch_ends.empty() || !call.output_batch_ends.empty()) {
      in.tag("host-batches");
      feed_u32s(in, call.input_batch_ends);
      feed_u32s(in, call.output_batch_ends);
    }
  }

  in.len(app.entry_points.size());
  for (const EntryPoint& e : app.entry_points) {
    in.str(e.name);
    in.u32(e.command);
    if (e.external_syncs != 0) {
      in.tag("external-syncs");
      in.u32(e.external_syncs);
    }
  }

  in.len(app.device_config_writes.size());
  for (const DeviceConfigWrite& w : app.device_config_writes) {
    in.u32(w.offset);
    in.u32(w.value);
  }
  return in.finish();
}

}  // namespace zel_package
