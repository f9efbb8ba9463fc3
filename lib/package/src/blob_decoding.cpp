// Blob decoding: raw bytes are copied, zstd streams decompressed, and every byte is hashed while it
// is still in cache. Blobs are independent, so they are spread over all cores; the reader then looks
// at the results in package order.
#include "blob_decoding.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stop_token>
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
// A zstd blob's stored bytes are taken up to this much at a time, and its room handed to zstd up to
// this much at a time: a frame whose stored and decoded bytes fit these (a tile's image does)
// decodes in one pass straight into its room, with no copy through zstd's own window.
constexpr std::size_t zstd_input_step = 1024 * 1024;
constexpr std::size_t zstd_room_step = 8 * 1024 * 1024;
// Below this much stored data, starting threads costs more than it saves.
constexpr std::size_t parallel_threshold = 8 * 1024 * 1024;

std::unexpected<PackageError> io_error(std::string description) {
  return std::unexpected(PackageError(IoError{std::move(description)}));
}

// Appends `from` to `to` a piece at a time, looking at `stop` before each: moving a gigabyte into
// fresh memory takes seconds on some virtual machines. False when stopped.
bool append_in_pieces(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> from,
                      const std::stop_token& stop) {
  for (std::size_t at = 0; at < from.size(); at += chunk_size) {
    if (stop.stop_requested()) return false;
    const auto piece = from.subspan(at, std::min(chunk_size, from.size() - at));
    to.insert(to.end(), piece.begin(), piece.end());
  }
  return true;
}

// Gives `bytes` room for `capacity` bytes, backed by huge pages where the kernel allows. Decoded
// blobs are fresh memory that is written once; with 4 KiB pages, faulting it in costs more than
// hashing it (tens of microseconds per fault on some virtual machines). False when stopped while
// the bytes already there were moved; `bytes` is then unchanged.
bool reserve_blob_memory(std::vector<std::uint8_t>& bytes, std::size_t capacity, const std::stop_token& stop = {}) {
  if (capacity <= bytes.capacity()) return true;
  std::vector<std::uint8_t> larger;
  larger.reserve(capacity);
  constexpr std::uintptr_t huge_page = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(larger.data()) + huge_page - 1) & ~(huge_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(larger.data()) + capacity) & ~(huge_page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  if (!append_in_pieces(larger, bytes, stop)) return false;
  bytes.swap(larger);
  return true;
}

std::unexpected<PackageError> capnp_error(std::string description) {
  return std::unexpected(PackageError(CapnpError{std::move(description)}));
}

// A blob's stop is looked at before each piece it is decoded in (at most chunk_size bytes in or out
// of a raw blob, zstd_input_step in and zstd_room_step out of a zstd blob), so that it is seen
// within one piece's time even in the middle of a blob of gigabytes.
std::unexpected<PackageError> interrupted() { return io_error(std::string(interrupted_read)); }

// The stored bytes of a blob, a piece at a time: views of the message, or pieces read from the
// package file. The file may have shrunk since it was mapped; running out of bytes is then the
// same failure as a message that ends early.
class StoredPieces {
 public:
  explicit StoredPieces(const StoredBlob& blob) : blob_(blob) {}

  bool at_end() const { return at_ == blob_.data.size(); }

  // Copies the next piece of up to `room.size()` bytes into `room`; returns its size.
  Result<std::size_t> copy_next(std::span<std::uint8_t> room) {
    if (blob_.stop.stop_requested()) return interrupted();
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

// Cache-sized buffers of the calling thread, reused from blob to blob: `output` for bytes that are
// hashed and not kept, `input` for stored bytes read from the file.
struct Scratch {
  std::unique_ptr<std::uint8_t[]> output{new std::uint8_t[chunk_size]};
  std::unique_ptr<std::uint8_t[]> input{new std::uint8_t[zstd_input_step]};
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// One block of fresh anonymous memory for the decoded bytes of all blobs. Fresh memory is the
// price on some virtual machines (first touch clears the page, tens of microseconds per fault): one
// mapping with huge pages advised takes one fault per 2 MiB instead of one per 4 KiB blob page,
// and nothing in it is cleared twice, since every byte is written once, by its copy or its
// decompression.
class BlobArena {
 public:
  explicit BlobArena(std::size_t size) {
    if (size == 0) return;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return;  // every blob then takes memory of its own
    ::madvise(memory, size, MADV_HUGEPAGE);
    base_ = static_cast<std::uint8_t*>(memory);
    size_ = size;
  }
  ~BlobArena() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  BlobArena(const BlobArena&) = delete;
  BlobArena& operator=(const BlobArena&) = delete;

  // Bytes [offset, offset + size), or nothing when the mapping could not be made.
  std::span<std::uint8_t> room(std::size_t offset, std::size_t size) const {
    if (base_ == nullptr) return {};
    return {base_ + offset, size};
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

// Has the kernel supply the pages of `room` in one request, just before they are written, so
// that the piece copied in next finds them in place (one request instead of a fault per page
// where the kernel gives no huge page). Failure (a kernel without the request) leaves
// them to fault in as written.
void populate(std::span<std::uint8_t> room) {
  if (room.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(room.data()) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(room.data()) + room.size() + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// A raw blob: copied chunk by chunk into its room (read straight into it from the file when there
// is one) and hashed while the chunk is still in cache. Without room of the right size, into
// memory of its own. Only hashed: piece by piece through the thread's scratch, or straight from
// the message when it is in memory.
Result<DecodedBlob> copy_raw(const StoredBlob& blob, std::span<std::uint8_t> room,
                             const std::shared_ptr<const BlobArena>& arena, BlobKeeping keeping) {
  StoredPieces pieces(blob);
  Sha256 hasher;
  DecodedBlob out;
  out.size = blob.data.size();
  if (keeping == BlobKeeping::hash_only) {
    while (!pieces.at_end()) {
      auto piece = pieces.next({thread_scratch().input.get(), chunk_size});
      if (!piece) return std::unexpected(piece.error());
      hasher.update(*piece);
    }
  } else if (room.size() == blob.data.size() && !room.empty()) {
    for (std::size_t at = 0; !pieces.at_end();) {
      // Chunk by chunk: pages cleared just before their bytes arrive are still in cache.
      const auto chunk = room.subspan(at, std::min(chunk_size, room.size() - at));
      populate(chunk);
      auto n = pieces.copy_next(chunk);
      if (!n) return std::unexpected(n.error());
      hasher.update(room.subspan(at, *n));
      at += *n;
    }
    out.bytes = BlobBytes(arena, room);
  } else {
    std::vector<std::uint8_t> bytes;
    reserve_blob_memory(bytes, blob.data.size());
    while (!pieces.at_end()) {
      const std::size_t at = bytes.size();
      bytes.resize(at + std::min(chunk_size, blob.data.size() - at));
      auto n = pieces.copy_next({bytes.data() + at, bytes.size() - at});
      if (!n) return std::unexpected(n.error());
      hasher.update({bytes.data() + at, *n});
    }
    out.bytes = BlobBytes(std::move(bytes));
  }
  out.digest = hasher.finish();
  return out;
}

struct DctxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Decompresses straight into the blob's room while it lasts (a frame that fits decodes in a single
// pass), then into a cache-sized scratch buffer appended to memory of the blob's own, so that
// output beyond the room grows with the bytes actually produced and never beyond `cap`: a stream
// that would produce more fails as soon as the first byte past the cap appears. Every piece is hashed as soon as it is produced. Bytes
// only hashed have no room and are never appended: the scratch buffer is all they take.
Result<DecodedBlob> decompress(const StoredBlob& blob, std::span<std::uint8_t> room,
                               const std::shared_ptr<const BlobArena>& arena, BlobKeeping keeping) {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> context(ZSTD_createDCtx());
  Scratch& scratch = thread_scratch();
  if (!context) return io_error("cannot allocate a zstd decompression context");
  ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_only);
  const std::uint64_t cap = blob.uncompressed_size;
  const bool keep = keeping == BlobKeeping::keep;

  std::uint64_t produced = 0;          // bytes produced so far, into the room or past it
  std::vector<std::uint8_t> spilled;   // all bytes kept, once the room has run out
  bool spilling = room.empty();
  StoredPieces pieces(blob);
  Sha256 hasher;
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    if (blob.stop.stop_requested()) return interrupted();
    if (in.pos == in.size && !pieces.at_end()) {
      auto input = pieces.next({scratch.input.get(), zstd_input_step});
      if (!input) return std::unexpected(input.error());
      in = {input->data(), input->size(), 0};
    }
    if (!spilling && produced == room.size()) {
      // Out of room: what was produced moves to memory of the blob's own, which grows from here.
      spilling = true;
      if (!reserve_blob_memory(spilled, static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::uint64_t{room.size()} * 2)),
                               blob.stop) ||
          !append_in_pieces(spilled, room, blob.stop)) {
        return interrupted();
      }
    }
    // While in the room, `produced` is at most the room's size, which never exceeds the cap.
    const auto in_room = static_cast<std::size_t>(produced);
    std::uint8_t* const target = spilling ? scratch.output.get() : room.data() + in_room;
    ZSTD_outBuffer piece{target, spilling ? chunk_size : std::min(zstd_room_step, room.size() - in_room), 0};
    const std::size_t consumed_before = in.pos;
    const std::size_t status = ZSTD_decompressStream(context.get(), &piece, &in);
    if (ZSTD_isError(status)) return io_error(ZSTD_getErrorName(status));
    if (spilling) {
      if (piece.pos > cap - produced) {
        return io_error("decompressed data exceeds the declared uncompressed size");
      }
      if (keep && piece.pos > spilled.capacity() - spilled.size()) {
        const std::uint64_t doubled = std::uint64_t{spilled.capacity()} * 2;
        if (!reserve_blob_memory(spilled,
                                 static_cast<std::size_t>(std::min(cap, std::max(doubled, spilled.size() + piece.pos))),
                                 blob.stop)) {
          return interrupted();
        }
      }
      if (keep) spilled.insert(spilled.end(), target, target + piece.pos);
    }
    produced += piece.pos;
    hasher.update({target, piece.pos});
    // Status 0: a frame is complete and flushed; further input, if any, starts another frame.
    if (status == 0 && in.pos == in.size && pieces.at_end()) break;
    if (piece.pos == 0 && in.pos == consumed_before) {
      return io_error("zstd stream ends inside a frame");  // no input left to finish it
    }
  }
  DecodedBlob out;
  if (keep) out.bytes = spilling ? BlobBytes(std::move(spilled)) : BlobBytes(arena, room.first(static_cast<std::size_t>(produced)));
  out.size = produced;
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

namespace {

Result<DecodedBlob> decode_blob(const StoredBlob& blob, std::span<std::uint8_t> room,
                                const std::shared_ptr<const BlobArena>& arena, BlobKeeping keeping) {
  try {
    if (blob.codec == BlobCodec::raw) return copy_raw(blob, room, arena, keeping);
    return decompress(blob, room, arena, keeping);
  } catch (const std::bad_alloc&) {
    return io_error("out of memory while decoding a blob");
  }
}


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

// Room for a zstd blob's output in the shared block: its declared size, but never more than this
// multiple of its stored size, so that the block stays bounded by the file whatever the package
// declares. Streams that expand further spill into memory of their own.
constexpr std::uint64_t zstd_room_per_stored_byte = 8;

std::vector<std::optional<Result<DecodedBlob>>> decode_blobs(std::span<const StoredBlob> blobs,
                                                             BlobKeeping keeping) {
  std::vector<std::optional<Result<DecodedBlob>>> results(blobs.size());
  std::size_t stored = 0;
  std::vector<std::size_t> offsets(blobs.size() + 1, 0);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const StoredBlob& b = blobs[i];
    stored += b.data.size();
    const std::uint64_t room = b.codec == BlobCodec::raw
                                   ? b.data.size()
                                   : std::min(b.uncompressed_size, std::uint64_t{b.data.size()} * zstd_room_per_stored_byte);
    offsets[i + 1] = offsets[i] + static_cast<std::size_t>(room);
  }
  const unsigned workers =
      stored < parallel_threshold ? 1 : static_cast<unsigned>(std::min<std::size_t>(usable_cpus(), blobs.size()));
  // Bytes only hashed get no room: each blob then runs through its thread's scratch.
  const auto arena = std::make_shared<const BlobArena>(keeping == BlobKeeping::keep ? offsets.back() : 0);

  // After a failure, blobs behind it are skipped: their outcome cannot change what is reported,
  // and every blob before it has already been handed out.
  std::atomic<std::size_t> first_failure{blobs.size()};
  for_each_index(blobs.size(), workers, [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    results[i] = decode_blob(blobs[i], arena->room(offsets[i], offsets[i + 1] - offsets[i]), arena, keeping);
    if (!*results[i]) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  });
  return results;
}

}  // namespace zel_package::detail
