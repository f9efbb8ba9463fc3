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

// Writes at given offsets of a file (from where the descriptor stood when writing began), keeping
// at most `limit` bytes of it (the truncation fault). Safe to use from several threads at once.
class FileWriter {
 public:
  FileWriter(int fd, std::uint64_t base, std::optional<std::uint64_t> limit) : fd_(fd), base_(base), limit_(limit) {}

  Status put(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
    if (limit_) bytes = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), *limit_ - std::min(*limit_, offset))));
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(base_ + offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t base_;
  std::optional<std::uint64_t> limit_;
};

// Calls `step(i)` for every i below `count`, spread over the CPUs.
template <class Step>
void for_each_blob(std::size_t count, const Step& step) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) step(i);
  };
  std::vector<std::jthread> helpers;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 1; t < cpus && t < count; ++t) helpers.emplace_back(work);
  work();
}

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
  const std::uint8_t* data = nullptr;  // where its data stand in the message; null when inline
  std::uint64_t file_offset = 0;       // where they stand in the file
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
  // The layout needs every blob's stored size before any byte is written: a compressed blob is
  // compressed once to measure it (and hashed then); a raw blob is hashed while it is written. A
  // blob whose stored data are given is hashed from its source here. Blobs are independent, so
  // they are spread over the CPUs, and a failing blob is reported for the first in package order.
  const std::size_t count = blobs.size();
  std::vector<zel_package::Digest> digests(count);
  std::vector<StoredForm> forms(count);
  std::vector<BlobOptions> blob_options(count);
  for (std::size_t i = 0; i < count; ++i) {
    blob_options[i] = i < options.blobs.size() ? options.blobs[i] : BlobOptions{};
    if (blob_options[i].storage == BlobStorage::zstd && !blob_options[i].stored_data) {
      forms[i].zstd_level = blob_options[i].zstd_level;
    }
  }
  std::vector<std::optional<PackageWriteError>> failures(count);
  for_each_blob(count, [&](std::size_t i) {
    const BlobOptions& o = blob_options[i];
    if (!o.stored_data && !forms[i].zstd_level) {
      forms[i].stored_size = blobs[i].size;
      return;
    }
    zel_package::Sha256 hasher;
    auto compressed = stream_blob(blobs[i], forms[i].zstd_level, [&](std::span<const std::uint8_t> piece) -> Status {
      hasher.update(piece);
      return {};
    }, nothing);
    if (!compressed) {
      failures[i] = PackageWriteError{Kind::source, compressed.error()};
      return;
    }
    digests[i] = hasher.finish();
    forms[i].stored_size = o.stored_data ? o.stored_data->size() : *compressed;
  });
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }

  // One segment for the whole message where it fits: each blob's data then sits in the segment
  // of the metadata that points at it, with no far pointer landing in front of the data, and the
  // digests lie together, away from the data. A reader that maps the file then touches metadata
  // pages only (the kernel maps the neighbours of every page touched, up to 64 KiB of them). The
  // digests not known yet are filled in once their blobs are written; their size is fixed.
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
  auto root = message.initRoot<wire::Application>();
  auto list = write_metadata(root, app, blobs, options, digests);
  for (unsigned i = 0; i < count; ++i) {
    auto blob = list[i];
    if (blob_options[i].stored_data) {
      blob.setData(capnp::Data::Reader(blob_options[i].stored_data->data(), blob_options[i].stored_data->size()));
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
  const std::uint64_t table_bytes = table.size() * 4;

  // Where each blob's data stand in the file.
  std::vector<std::size_t> order;  // blobs with data in the file, in message order
  for (std::size_t i = 0; i < count; ++i) {
    if (forms[i].data != nullptr) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return forms[a].data < forms[b].data; });
  // Segments are separate allocations, in no particular address order: the blobs whose data lie
  // in one are found by bisection.
  const auto first_in = [&](const std::uint8_t* begin) {
    return std::partition_point(order.begin(), order.end(), [&](std::size_t i) { return forms[i].data < begin; });
  };
  std::uint64_t message_bytes = table_bytes;
  for (const auto& segment : segments) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(segment.begin());
    const auto* end = reinterpret_cast<const std::uint8_t*>(segment.end());
    for (auto next = first_in(begin); next != order.end() && forms[*next].data < end; ++next) {
      forms[*next].file_offset = message_bytes + static_cast<std::uint64_t>(forms[*next].data - begin);
    }
    message_bytes += static_cast<std::uint64_t>(end - begin);
  }

  const off_t base = ::lseek(fd, 0, SEEK_CUR);
  if (base < 0) return write_error(std::strerror(errno));
  const FileWriter out(fd, static_cast<std::uint64_t>(base), options.truncate_to);

  // The blob data, each blob from its source straight to its place in the file.
  for_each_blob(order.size(), [&](std::size_t k) {
    const std::size_t i = order[k];
    const StoredForm& form = forms[i];
    std::uint64_t at = form.file_offset;
    bool write_failed = false;
    const auto write = [&](std::span<const std::uint8_t> piece) {
      auto r = out.put(at, piece);
      at += piece.size();
      write_failed = !r;
      return r;
    };
    zel_package::Sha256 hasher;
    const auto hash_and_write = [&](std::span<const std::uint8_t> piece) {
      hasher.update(piece);
      return write(piece);
    };
    auto written = form.zstd_level ? stream_blob(blobs[i], form.zstd_level, nothing, write)
                                   : stream_blob(blobs[i], std::nullopt, hash_and_write, nothing);
    if (!written) {
      failures[i] = PackageWriteError{write_failed ? Kind::write : Kind::source, written.error()};
    } else if (form.zstd_level && *written != form.stored_size) {
      failures[i] = PackageWriteError{Kind::source, fmt::format("blob {} changed while the package was written", i)};
    } else if (!form.zstd_level) {
      digests[i] = hasher.finish();
    }
  });
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }

  // Now that every digest is known: the digests and the build digest into their places, then
  // everything of the message around the blob data.
  for (std::size_t i = 0; i < count; ++i) {
    if (blob_options[i].sha256) continue;
    auto stored = list[static_cast<unsigned>(i)].getSha256();
    std::copy(digests[i].begin(), digests[i].end(), stored.begin());
  }
  if (!options.build_digest) {
    const zel_package::Digest build = computed_build_digest(app, digests);
    auto stored = root.getBuildDigest();
    std::copy(build.begin(), build.end(), stored.begin());
  }
  if (auto r = out.put(0, {reinterpret_cast<const std::uint8_t*>(table.data()), table_bytes}); !r) {
    return write_error(r.error());
  }
  std::uint64_t segment_offset = table_bytes;
  for (const auto& segment : segments) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(segment.begin());
    const auto* end = reinterpret_cast<const std::uint8_t*>(segment.end());
    const auto put_metadata = [&](const std::uint8_t* from, const std::uint8_t* to) {
      return out.put(segment_offset + static_cast<std::uint64_t>(from - begin), {from, static_cast<std::size_t>(to - from)});
    };
    const std::uint8_t* at = begin;
    for (auto next = first_in(begin); next != order.end() && forms[*next].data < end; ++next) {
      if (auto r = put_metadata(at, forms[*next].data); !r) return write_error(r.error());
      at = forms[*next].data + forms[*next].stored_size;
    }
    if (auto r = put_metadata(at, end); !r) return write_error(r.error());
    segment_offset += static_cast<std::uint64_t>(end - begin);
  }
  if (auto r = out.put(message_bytes, options.trailing_bytes); !r) return write_error(r.error());
  // The descriptor ends up after the last byte written, as after a plain write.
  const std::uint64_t file_bytes = std::min<std::uint64_t>(message_bytes + options.trailing_bytes.size(),
                                                           options.truncate_to.value_or(~std::uint64_t{0}));
  if (::lseek(fd, base + static_cast<off_t>(file_bytes), SEEK_SET) < 0) return write_error(std::strerror(errno));
  return {};
}

}  // namespace zel_testing
