#include <zel_testing/package_writer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <capnp/message.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <zel_package/sha256.h>

#include "package_content.h"

namespace zel_testing {

namespace {

namespace wire = zel_package::application_capnp;
using Status = std::expected<void, std::string>;

// Bytes of a blob handled per step: large enough for SHA-256 and zstd to run at full speed.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// Buffered writes to a descriptor, keeping at most `limit` bytes (the truncation fault).
class FileWriter {
 public:
  FileWriter(int fd, std::optional<std::size_t> limit) : fd_(fd), limit_(limit) { buffer_.reserve(piece_size); }

  Status put(std::span<const std::uint8_t> bytes) {
    if (limit_) bytes = bytes.first(std::min(bytes.size(), *limit_ - std::min(*limit_, written_)));
    written_ += bytes.size();
    if (bytes.size() > buffer_.capacity() - buffer_.size()) {
      if (auto r = flush(); !r) return r;
      if (bytes.size() >= buffer_.capacity()) return write_all(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  Status flush() {
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
  }

 private:
  Status write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  std::optional<std::size_t> limit_;
  std::size_t written_ = 0;
  std::vector<std::uint8_t> buffer_;
};

struct CctxDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

// Reads a blob's source in pieces, handing each piece to `raw` and, when `zstd_level` is set, its
// compressed form to `compressed`; returns the compressed size (0 without compression).
template <class Raw, class Compressed>
std::expected<std::uint64_t, std::string> stream_blob(const StreamedBlob& blob, std::optional<int> zstd_level,
                                                      const Raw& raw, const Compressed& compressed) {
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(blob.size, piece_size)));
  std::vector<std::uint8_t> out;
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx;
  if (zstd_level) {
    ctx.reset(ZSTD_createCCtx());
    out.resize(ZSTD_CStreamOutSize());
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, *zstd_level);
    ZSTD_CCtx_setPledgedSrcSize(ctx.get(), blob.size);
  }
  std::uint64_t produced = 0;
  std::uint64_t at = 0;
  do {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), blob.size - at));
    if (auto r = blob.source(at, {piece.data(), n}); !r) return std::unexpected(r.error());
    at += n;
    if (auto r = raw(std::span<const std::uint8_t>(piece.data(), n)); !r) return std::unexpected(r.error());
    if (!ctx) continue;
    const ZSTD_EndDirective mode = at == blob.size ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{piece.data(), n, 0};
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(ctx.get(), &o, &in, mode);
      if (ZSTD_isError(left)) return std::unexpected(std::string(ZSTD_getErrorName(left)));
      produced += o.pos;
      if (auto r = compressed(std::span<const std::uint8_t>(out.data(), o.pos)); !r) return std::unexpected(r.error());
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  } while (at < blob.size);
  return produced;
}

Status nothing(std::span<const std::uint8_t>) { return {}; }

// How one blob is stored, as decided in the first pass.
struct StoredForm {
  std::optional<int> zstd_level;  // compressed from the source at this level
  std::uint64_t stored_size = 0;
  const std::uint8_t* data = nullptr;  // where its data stand in the message
};

// Everything but the blob data: the content, each blob's codec, declared size and digest, and the
// build digest. Every blob's digest comes before any data, so that the digests lie together with
// the rest of the metadata.
capnp::List<wire::Blob>::Builder write_metadata(wire::Application::Builder root, const zel_package::Application& app,
                                                std::span<const StreamedBlob> blobs, const PackageOptions& options,
                                                const std::vector<zel_package::Digest>& digests) {
  write_content(root, app, options);
  auto list = root.initBlobs(static_cast<unsigned>(blobs.size()));
  for (unsigned i = 0; i < blobs.size(); ++i) {
    const BlobOptions o = i < options.blobs.size() ? options.blobs[i] : BlobOptions{};
    const bool zstd = o.storage == BlobStorage::zstd;
    auto blob = list[i];
    blob.setCodec(static_cast<wire::BlobCodec>(o.codec.value_or(zstd ? 1 : 0)));
    blob.setUncompressedSize(o.uncompressed_size.value_or(zstd ? blobs[i].size : 0));
    if (o.sha256) {
      blob.setSha256(capnp::Data::Reader(o.sha256->data(), o.sha256->size()));
    } else {
      blob.setSha256(capnp::Data::Reader(digests[i].data(), digests[i].size()));
    }
  }
  const zel_package::Digest build = computed_build_digest(app, digests);
  if (options.build_digest) {
    root.setBuildDigest(capnp::Data::Reader(options.build_digest->data(), options.build_digest->size()));
  } else {
    root.setBuildDigest(capnp::Data::Reader(build.data(), build.size()));
  }
  return list;
}

}  // namespace

std::expected<void, PackageWriteError> write_package(int fd, const zel_package::Application& app,
                                                     std::span<const StreamedBlob> blobs,
                                                     const PackageOptions& options) {
  using Kind = PackageWriteError::Kind;
  const auto source_error = [](std::string text) { return std::unexpected(PackageWriteError{Kind::source, std::move(text)}); };
  const auto write_error = [](std::string text) { return std::unexpected(PackageWriteError{Kind::write, std::move(text)}); };
  if (blobs.size() != app.blobs.size()) return source_error("blob count differs from the application's");
  // First pass: digests, and the stored size of every blob. Blobs are independent, so they are
  // spread over the CPUs; a failing source is reported for the first such blob in package order.
  std::vector<zel_package::Digest> digests(blobs.size());
  std::vector<StoredForm> forms(blobs.size());
  std::vector<std::expected<std::uint64_t, std::string>> compressed_sizes(blobs.size());
  std::atomic<std::size_t> next_blob{0};
  const auto hash_blobs = [&] {
    for (std::size_t i = next_blob++; i < blobs.size(); i = next_blob++) {
      const BlobOptions o = i < options.blobs.size() ? options.blobs[i] : BlobOptions{};
      zel_package::Sha256 hasher;
      if (o.storage == BlobStorage::zstd && !o.stored_data) forms[i].zstd_level = o.zstd_level;
      compressed_sizes[i] = stream_blob(blobs[i], forms[i].zstd_level, [&](std::span<const std::uint8_t> piece) -> Status {
        hasher.update(piece);
        return {};
      }, nothing);
      digests[i] = hasher.finish();
    }
  };
  {
    std::vector<std::jthread> helpers;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 1; t < cpus && t < blobs.size(); ++t) helpers.emplace_back(hash_blobs);
    hash_blobs();
  }
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (!compressed_sizes[i]) return source_error(compressed_sizes[i].error());
    const BlobOptions o = i < options.blobs.size() ? options.blobs[i] : BlobOptions{};
    forms[i].stored_size = o.stored_data ? o.stored_data->size() : forms[i].zstd_level ? *compressed_sizes[i] : blobs[i].size;
  }

  // One segment for the whole message where it fits: each blob's data then sits in the segment
  // of the metadata that points at it, with no far pointer landing in front of the data, and the
  // digests lie together, away from the data. A reader that maps the file then touches metadata
  // pages only (the kernel maps the neighbours of every page touched, up to 64 KiB of them).
  std::uint64_t metadata_words = 0;
  {
    capnp::MallocMessageBuilder sizing;
    write_metadata(sizing.initRoot<wire::Application>(), app, blobs, options, digests);
    metadata_words = sizing.sizeInWords();
  }
  std::uint64_t data_words = 0;
  for (const StoredForm& form : forms) data_words += (form.stored_size + 7) / 8;
  constexpr std::uint64_t largest_segment_words = (std::uint64_t{1} << 29) - 1;
  // Untouched room costs nothing: a large first segment is fresh zero memory from the kernel.
  capnp::MallocMessageBuilder message(
      static_cast<unsigned>(std::min(largest_segment_words, metadata_words + data_words + 16)));
  auto list = write_metadata(message.initRoot<wire::Application>(), app, blobs, options, digests);
  for (unsigned i = 0; i < blobs.size(); ++i) {
    const BlobOptions o = i < options.blobs.size() ? options.blobs[i] : BlobOptions{};
    auto blob = list[i];
    if (o.stored_data) {
      blob.setData(capnp::Data::Reader(o.stored_data->data(), o.stored_data->size()));
      continue;
    }
    // Room only: the message's memory for it is never touched, the bytes go straight to the file.
    forms[i].data = blob.initData(static_cast<unsigned>(forms[i].stored_size)).begin();
  }

  // The stream framing: segment count less one, each segment's length in words, padding.
  const auto segments = message.getSegmentsForOutput();
  std::vector<std::uint32_t> table(segments.size() + 1 + (segments.size() + 1) % 2, 0);
  table[0] = static_cast<std::uint32_t>(segments.size() - 1);
  for (std::size_t s = 0; s < segments.size(); ++s) table[s + 1] = static_cast<std::uint32_t>(segments[s].size());

  FileWriter out(fd, options.truncate_to);
  if (auto r = out.put({reinterpret_cast<const std::uint8_t*>(table.data()), table.size() * 4}); !r) return write_error(r.error());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (forms[i].data != nullptr) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return forms[a].data < forms[b].data; });
  for (const auto& segment : segments) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(segment.begin());
    const auto* end = reinterpret_cast<const std::uint8_t*>(segment.end());
    // Segments are separate allocations: find the blob data inside this one.
    auto next = std::partition_point(order.begin(), order.end(), [&](std::size_t i) { return forms[i].data < at; });
    for (; next != order.end() && forms[*next].data < end; ++next) {
      const StoredForm& form = forms[*next];
      if (auto r = out.put({at, static_cast<std::size_t>(form.data - at)}); !r) return write_error(r.error());
      bool write_failed = false;
      const auto write = [&](std::span<const std::uint8_t> piece) {
        auto r = out.put(piece);
        write_failed = !r;
        return r;
      };
      auto compressed = form.zstd_level ? stream_blob(blobs[*next], form.zstd_level, nothing, write)
                                        : stream_blob(blobs[*next], std::nullopt, write, nothing);
      if (!compressed) return write_failed ? write_error(compressed.error()) : source_error(compressed.error());
      if (form.zstd_level && *compressed != form.stored_size) {
        return source_error(fmt::format("blob {} changed while the package was written", *next));
      }
      at = form.data + form.stored_size;
    }
    if (auto r = out.put({at, static_cast<std::size_t>(end - at)}); !r) return write_error(r.error());
  }
  if (auto r = out.put(options.trailing_bytes); !r) return write_error(r.error());
  if (auto r = out.flush(); !r) return write_error(r.error());
  return {};
}

}  // namespace zel_testing
