// The decoded application package: what a package file holds once its blobs are decoded and
// checked against their digests, its content validated and its build digest confirmed.
//
// These are plain values. `Application::read` is the only way one with content comes from a
// package; tests and tools may also build them directly. Every sequence keeps package order, and
// every copy is a deep copy (the session keeps its own `HostExchange`, independent of the
// `Application` it came from).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zel_package/error.h>

namespace zel_package {

// A SHA-256 digest: names a blob by its decoded bytes, and protects the whole package.
using Digest = std::array<std::uint8_t, 32>;

// Digests are uniformly distributed already: their first bytes make a good hash.
struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept;
};

// First address and size of tile memory; a package must be built for exactly this window.
inline constexpr std::uint32_t tile_memory_base = 0x4c000;
inline constexpr std::uint32_t tile_memory_size = 0x9c000;
inline constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;  // 0xe8000

// The only package schema version and target tag this reader accepts.
inline constexpr std::uint32_t package_schema_version = 2;
inline constexpr std::string_view package_target = "zela2";

// The description of the Io error of a read given up at its caller's request (a stop requested,
// e.g. by an operator's interrupt).
inline constexpr std::string_view interrupted_read = "interrupted package read";

// The decoded bytes of a blob: owned, and never changed once made. A package read from a file
// keeps all of its blobs' bytes in one block of memory that the blobs share (and copies of the
// Application with them, which is safe since the bytes never change); a blob made from a vector
// owns that vector. Either way they never refer into the package message.
class BlobBytes {
 public:
  BlobBytes() = default;
  // Implicit: a vector of bytes is how tests, tools and builders make a blob.
  BlobBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  // `bytes` inside memory that `owner` keeps alive.
  BlobBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), view_(bytes) {}

  const std::uint8_t* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  const std::uint8_t* begin() const noexcept { return view_.data(); }
  const std::uint8_t* end() const noexcept { return view_.data() + view_.size(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return view_[i]; }

  friend bool operator==(const BlobBytes& a, const BlobBytes& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

// A payload blob, decoded: `digest` is the SHA-256 of `bytes`.
struct Blob {
  Digest digest{};
  BlobBytes bytes;
  bool operator==(const Blob&) const = default;
};

// A loadable piece of a tile program: `file_size` bytes from blob `blob` at `blob_offset`, placed
// at `address` and zero-extended to `memory_size`.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::size_t blob = 0;  // position in Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
  bool operator==(const Segment&) const = default;
};

// The program image of one physical tile.
struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
  bool operator==(const TileImage&) const = default;
};

// Where a part of a binding's bytes lies in the memory of one tile.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const RegionSlice&) const = default;
};

// A named tensor of the application (input, output or weight).
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  bool operator==(const Binding&) const = default;
};

// A host page of the exchange: `index` is how calls and the attach order name it.
struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

// Where a part of a call's input or output bytes lies in a host page.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostSlice&) const = default;
};

// A callable host call. Empty batch-end lists mean the call is not batched in that direction.
struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;  // 1 when the package leaves it unset
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  bool operator==(const HostCall&) const = default;
};

// The host exchange protocol: pages, the order they are attached in, the command word, the calls.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;  // 0 for none
  bool operator==(const EntryPoint&) const = default;
};

// A configuration register write applied after the application is loaded.
struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  bool operator==(const DeviceConfigWrite&) const = default;
};

using BlobIndices = std::unordered_map<Digest, std::size_t, DigestHash>;

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  BlobIndices blob_indices;  // every blob's digest, mapped to its position in `blobs`

  bool operator==(const Application&) const = default;

  // Reads one package from an open descriptor, positioned at the start of the package. A regular
  // file is mapped and decoded in place, its blob data read straight into the blobs; anything
  // else (pipe, socket) is read as a stream. The descriptor stays open and owned by the caller;
  // nothing after the message is read. Once `stop` is requested, the read gives up at the next
  // blob or piece of a blob and fails with Io(interrupted_read).
  static Result<Application> read(int fd, std::stop_token stop = {});
  // The same for a package already in memory.
  static Result<Application> read(std::span<const std::uint8_t> bytes, std::stop_token stop = {});

  // Checks a package exactly as `read` does, with the same checks in the same order and the same
  // errors, without keeping what it decodes: each blob's bytes are hashed a cache-sized piece at
  // a time and dropped, so memory holds the package's metadata and a piece per core, however
  // large the blobs. For tools that only need to know whether a package reads.
  static Result<void> verify(int fd);
  static Result<void> verify(std::span<const std::uint8_t> bytes);

  // SHA-256 over the decoded content: the value a package stores as its build digest.
  static Digest build_digest(const Application& application);

  // Nothing, or the first consistency rule the application breaks as an `Invalid` error.
  static Result<void> validate(const Application& application);

  // The memory image of one tile, from its lowest segment address to the end of its highest
  // segment: initialized bytes from the blobs, zero elsewhere. Requires a validated application.
  static Result<std::vector<std::uint8_t>> tile_image(const Application& application,
                                                      std::uint32_t physical_tile);
};

// A tile's memory image read piece by piece straight from the blobs, without being built: the
// bytes Application::tile_image returns, for a caller that places them elsewhere itself (the loader
// frames them into its transport). Opening it does everything tile_image does before copying (the
// lookup, the checks, the "reconstructing tile image" event); the pieces are kept in a scratch
// list the caller passes in and reuses from tile to tile. Borrows the application.
class TileImageSource {
 public:
  // Where a segment's initialized bytes go in the image.
  struct Piece {
    std::size_t image_offset = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
  };

  static Result<TileImageSource> open(const Application& application, std::uint32_t physical_tile,
                                      std::vector<Piece>& scratch);

  // The image's length: from the lowest segment address to the end of the highest segment.
  std::size_t size() const { return size_; }
  // Fills `out` with image bytes [offset, offset + out.size()): initialized bytes from the blobs,
  // zero elsewhere, also past the image's end. Writes only inside `out` whatever the segments.
  void copy(std::size_t offset, std::span<std::uint8_t> out) const;

 private:
  TileImageSource(std::span<const Piece> pieces, std::size_t size) : pieces_(pieces), size_(size) {}

  std::span<const Piece> pieces_;  // in image order; only segments with initialized bytes
  std::size_t size_ = 0;
};

// Checks one direction's batch boundaries of a host call: strictly increasing exclusive ends that
// cover exactly `slice_count` slices, or no boundaries at all. `kind` is "input" or "output".
Result<void> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                      std::span<const std::uint32_t> ends,
                                      std::size_t slice_count);

}  // namespace zel_package
