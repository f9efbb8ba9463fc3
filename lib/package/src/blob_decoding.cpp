// Blob decoding: raw bytes are copied, zstd streams decompressed, and every byte is hashed while it
// is still in cache. Blobs are independent, so they are spread over all cores; the reader then looks
// at the results in package order.
#include "blob_decoding.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <zel_package/sha256.h>

namespace zel_package::detail {

namespace {

// Bytes handled per step: small enough to stay in cache between producing and hashing them.
constexpr std::size_t chunk_size = 256 * 1024;
// Below this much stored data, starting threads costs more than it saves.
constexpr std::size_t parallel_threshold = 8 * 1024 * 1024;

std::unexpected<PackageError> io_error(std::string description) {
  return std::unexpected(PackageError(IoError{std::move(description)}));
}

// Gives `bytes` room for `capacity` bytes, backed by huge pages where the kernel allows. Decoded
// blobs are fresh memory that is written once; with 4 KiB pages, faulting it in costs more than
// hashing it (tens of microseconds per fault on some virtual machines).
void reserve_blob_memory(std::vector<std::uint8_t>& bytes, std::size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  std::vector<std::uint8_t> larger;
  larger.reserve(capacity);
  constexpr std::uintptr_t huge_page = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(larger.data()) + huge_page - 1) & ~(huge_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(larger.data()) + capacity) & ~(huge_page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  larger.insert(larger.end(), bytes.begin(), bytes.end());
  bytes.swap(larger);
}

// Reserves room for a blob of exactly `size` bytes and has the kernel supply all of its pages in
// one request, before anything is copied into it. Measured on a virtual machine, one core reading
// a GiB of raw blobs: committing every raw blob's memory up front takes a fresh process 1.2 to
// 2.4 s instead of 2.4 to 3.2 s, and repeated reads a steady 1.2 s instead of 1.2 to 2.3 s.
// Elsewhere it is the same page clearing, done earlier. Small blobs fault in as they are written.
void commit_blob_memory(std::vector<std::uint8_t>& bytes, std::size_t size) {
  constexpr std::size_t worth_committing = 2 * 1024 * 1024;
  reserve_blob_memory(bytes, size);
  if (size < worth_committing) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + size + page - 1) & ~(page - 1);
  // Failure (a kernel without the request, no memory) leaves the pages to fault in as written.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::unexpected<PackageError> capnp_error(std::string description) {
  return std::unexpected(PackageError(CapnpError{std::move(description)}));
}

// The stored bytes of a blob, a piece at a time: views of the message, or pieces read from the
// package file. The file may have shrunk since it was mapped; running out of bytes is then the
// same failure as a message that ends early.
class StoredPieces {
 public:
  explicit StoredPieces(const StoredBlob& blob) : blob_(blob) {}

  bool at_end() const { return at_ == blob_.data.size(); }

  // Copies the next piece of up to `room.size()` bytes into `room`; returns its size.
  Result<std::size_t> copy_next(std::span<std::uint8_t> room) {
    const std::size_t n = std::min(room.size(), blob_.data.size() - at_);
    if (blob_.file) {
      auto got = read_fully(blob_.file->fd, room.data(), n, blob_.file->offset + at_);
      if (!got) return std::unexpected(got.error());
      if (*got < n) return capnp_error("message ends prematurely");
    } else {
      std::memcpy(room.data(), blob_.data.data() + at_, n);
    }
    at_ += n;
    return n;
  }

  // The next piece of up to `scratch.size()` bytes: in `scratch` when it had to be read, a view
  // of the message otherwise.
  Result<std::span<const std::uint8_t>> next(std::span<std::uint8_t> scratch) {
    if (blob_.file) {
      auto n = copy_next(scratch);
      if (!n) return std::unexpected(n.error());
      return scratch.first(*n);
    }
    const auto piece = blob_.data.subspan(at_, std::min(scratch.size(), blob_.data.size() - at_));
    at_ += piece.size();
    return piece;
  }

 private:
  const StoredBlob& blob_;
  std::size_t at_ = 0;
};

// A raw blob: copied chunk by chunk into its own memory (read straight into it from the file when
// there is one) and hashed while the chunk is still in cache.
Result<DecodedBlob> copy_raw(const StoredBlob& blob, std::vector<std::uint8_t> memory) {
  DecodedBlob out;
  out.bytes = std::move(memory);
  out.bytes.clear();
  reserve_blob_memory(out.bytes, blob.data.size());
  StoredPieces pieces(blob);
  Sha256 hasher;
  while (!pieces.at_end()) {
    const std::size_t at = out.bytes.size();
    out.bytes.resize(at + std::min(chunk_size, blob.data.size() - at));
    auto n = pieces.copy_next({out.bytes.data() + at, out.bytes.size() - at});
    if (!n) return std::unexpected(n.error());
    hasher.update({out.bytes.data() + at, *n});
  }
  out.digest = hasher.finish();
  return out;
}

struct DctxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Decompresses into a cache-sized scratch buffer and appends from there, so that the output
// grows with the bytes actually produced and never beyond `cap`: a stream that would produce more
// fails as soon as the first byte past the cap appears.
Result<DecodedBlob> decompress(const StoredBlob& blob) {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> context(ZSTD_createDCtx());
  thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[chunk_size]);
  thread_local std::unique_ptr<std::uint8_t[]> input_scratch(new std::uint8_t[chunk_size]);
  if (!context) return io_error("cannot allocate a zstd decompression context");
  ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_only);
  const std::uint64_t cap = blob.uncompressed_size;

  DecodedBlob out;
  // A first guess from the stored size (not from any declared size): text-like data compresses
  // about 3:1. Growth beyond it doubles as bytes arrive.
  const std::uint64_t guess = std::uint64_t{blob.data.size()} * 4 + chunk_size;
  reserve_blob_memory(out.bytes, static_cast<std::size_t>(std::min(cap, guess)));

  StoredPieces pieces(blob);
  Sha256 hasher;
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    if (in.pos == in.size && !pieces.at_end()) {
      auto input = pieces.next({input_scratch.get(), chunk_size});
      if (!input) return std::unexpected(input.error());
      in = {input->data(), input->size(), 0};
    }
    ZSTD_outBuffer piece{scratch.get(), chunk_size, 0};
    const std::size_t consumed_before = in.pos;
    const std::size_t status = ZSTD_decompressStream(context.get(), &piece, &in);
    if (ZSTD_isError(status)) return io_error(ZSTD_getErrorName(status));
    if (piece.pos > cap - out.bytes.size()) {
      return io_error("decompressed data exceeds the declared uncompressed size");
    }
    if (piece.pos > out.bytes.capacity() - out.bytes.size()) {
      const std::uint64_t doubled = std::uint64_t{out.bytes.capacity()} * 2;
      reserve_blob_memory(out.bytes, static_cast<std::size_t>(
                                         std::min(cap, std::max(doubled, out.bytes.size() + piece.pos))));
    }
    out.bytes.insert(out.bytes.end(), scratch.get(), scratch.get() + piece.pos);
    hasher.update({scratch.get(), piece.pos});
    // Status 0: a frame is complete and flushed; further input, if any, starts another frame.
    if (status == 0 && in.pos == in.size && pieces.at_end()) break;
    if (piece.pos == 0 && in.pos == consumed_before) {
      return io_error("zstd stream ends inside a frame");  // no input left to finish it
    }
  }
  out.digest = hasher.finish();
  return out;
}

// CPUs this thread may run on: the affinity mask, which a container, taskset or cgroup narrows,
// rather than every CPU of the machine.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<DecodedBlob> decode_blob(const StoredBlob& blob, std::vector<std::uint8_t> memory) {
  try {
    if (blob.codec == BlobCodec::raw) return copy_raw(blob, std::move(memory));
    return decompress(blob);
  } catch (const std::bad_alloc&) {
    return io_error("out of memory while decoding a blob");
  }
}

namespace {

// Calls `step(i)` for every i below `count` on `workers` threads, this one included. Indices are
// handed out in increasing order; `step` must not throw.
template <class Step>
void for_each_index(std::size_t count, unsigned workers, const Step& step) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      step(i);
    }
  };
  std::vector<std::jthread> helpers;
  if (workers > 1) {
    helpers.reserve(workers - 1);
    try {
      for (unsigned t = 1; t < workers; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones running (and this one) share the work.
    }
  }
  work();
}

}  // namespace

std::vector<std::optional<Result<DecodedBlob>>> decode_blobs(std::span<const StoredBlob> blobs) {
  std::vector<std::optional<Result<DecodedBlob>>> results(blobs.size());
  std::size_t stored = 0;
  for (const StoredBlob& b : blobs) stored += b.data.size();
  const unsigned workers =
      stored < parallel_threshold ? 1 : static_cast<unsigned>(std::min<std::size_t>(usable_cpus(), blobs.size()));

  // A raw blob takes exactly its stored size: all of that memory is committed first.
  std::vector<std::vector<std::uint8_t>> memory(blobs.size());
  for_each_index(blobs.size(), workers, [&](std::size_t i) {
    if (blobs[i].codec != BlobCodec::raw) return;
    try {
      commit_blob_memory(memory[i], blobs[i].data.size());
    } catch (const std::bad_alloc&) {
      // Decoding the blob tries again and reports it.
    }
  });

  // After a failure, blobs behind it are skipped: their outcome cannot change what is reported,
  // and every blob before it has already been handed out.
  std::atomic<std::size_t> first_failure{blobs.size()};
  for_each_index(blobs.size(), workers, [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) {
      memory[i] = {};
      return;
    }
    results[i] = decode_blob(blobs[i], std::move(memory[i]));
    if (!*results[i]) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  });
  return results;
}

}  // namespace zel_package::detail
