/*
 * Holds tile contents in one of two modes. At first, write fills a room per tile, a prefix of the
 * window that grows with the data, and read copies out of that prefix. After keep_only the rooms
 * are given back and both work on the window copies instead, until clear. Each tile's end is
 * tracked apart from its bytes, so it survives the switch, and held_ and peak_ follow both modes.
 */
#include "device/tile_memory.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "common/byte_runs.h"
#include "common/device_abi.h"
#include "common/real.h"

namespace zel_sim {

namespace {
constexpr std::size_t window = abi::tile_memory_end - abi::tile_memory_base;
constexpr std::size_t reservation = std::size_t{abi::device_tiles} * window;

// Copies the part of `from` (at window offset `from_offset`) that overlaps `to` (at `to_offset`).
void copy_overlap(std::span<const std::uint8_t> from, std::size_t from_offset, std::span<std::uint8_t> to,
                  std::size_t to_offset) {
  // Both offsets count from the window start. For 50 bytes at 100 and a 100-byte target at 120,
  // begin is 120 and end 150: 30 bytes go from index 20 to index 0.
  const std::size_t begin = std::max(from_offset, to_offset);
  const std::size_t end = std::min(from_offset + from.size(), to_offset + to.size());
  if (begin >= end) return;
  std::memcpy(to.data() + (begin - to_offset), from.data() + (begin - from_offset), end - begin);
}
}  // namespace

TileMemory::~TileMemory() {
  if (rooms_ != nullptr) real::munmap(rooms_, reservation);
}

std::uint8_t* TileMemory::room(std::uint32_t tile) {
  if (rooms_ == nullptr && !reservation_failed_) {
    // Address space only: pages are backed as bytes arrive, and never for a tile not written.
    void* memory = real::mmap(nullptr, reservation, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
      // Remembered even across clear, so rooms are never split between the reservation and the
      // fallback map; read relies on this to pick one.
      reservation_failed_ = true;
    } else {
      ::madvise(memory, reservation, MADV_NOHUGEPAGE);
      rooms_ = static_cast<std::uint8_t*>(memory);
    }
  }
  if (rooms_ != nullptr) return rooms_ + std::size_t{tile} * window;
  // Without the reservation (an address-space limit), each tile written takes a room of its own.
  auto& own = fallback_rooms_[tile];
  // Left uninitialized: write zeroes any gap before new bytes, and read stops at the kept extent.
  if (!own) own = std::make_unique_for_overwrite<std::uint8_t[]>(window);
  return own.get();
}

void TileMemory::release_rooms() {
  if (rooms_ != nullptr) {
    ::madvise(rooms_, reservation, MADV_DONTNEED);
    // Dropping the pages does not undo the huge-page advice, so it is withdrawn separately.
    if (huge_pages_) ::madvise(rooms_, reservation, MADV_NOHUGEPAGE);
  }
  huge_pages_ = false;
  fallback_rooms_.clear();
}

void TileMemory::follow_density(std::size_t kept) {
  if (huge_pages_ || rooms_ == nullptr || kept <= window / 2) return;
  // Only advice: without huge pages the load is slower, never wrong.
  ::madvise(rooms_, reservation, MADV_HUGEPAGE);
  huge_pages_ = true;
}

void TileMemory::write(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (tile >= abi::device_tiles || address < abi::tile_memory_base || address >= abi::tile_memory_end) return;
  if (tiles_.empty()) tiles_.resize(abi::device_tiles);
  const std::size_t offset = address - abi::tile_memory_base;
  bytes = bytes.first(std::min(bytes.size(), window - offset));
  // Only the part up to the last non-zero byte can extend the kept extent.
  const std::size_t significant = without_trailing_zeros(bytes);
  if (windows_set_) {
    const auto [first, last] = windows_.equal_range(tile);
    // Windows of one tile may overlap, so each takes its share of the bytes, zeros included.
    for (auto w = first; w != last; ++w) copy_overlap(bytes, offset, w->second.bytes, w->second.offset);
    if (significant > 0) {
      std::size_t& end = tiles_[tile].end;
      end = std::max(end, offset + significant);
    }
    return;
  }
  Tile& memory = tiles_[tile];
  if (significant > 0) memory.end = std::max(memory.end, offset + significant);
  // Within the kept extent every byte is written, zeros included; beyond it only up to the last
  // non-zero byte, since the rest reads as zero anyway.
  const std::size_t stored = std::max(std::min(bytes.size(), memory.kept - std::min(memory.kept, offset)), significant);
  // With 100 bytes kept, a 20-byte write at 90 whose last non-zero byte is its fourth stores 10:
  // old content is overwritten and the extent stays. Zeros wholly past the extent store nothing
  // and claim no room.
  if (stored == 0) return;
  std::uint8_t* const kept_bytes = room(tile);
  // The skipped bytes join the kept extent, and a new fallback room holds arbitrary values there.
  if (offset > memory.kept) std::memset(kept_bytes + memory.kept, 0, offset - memory.kept);
  std::memcpy(kept_bytes + offset, bytes.data(), stored);
  if (offset + stored > memory.kept) {
    held_ += offset + stored - memory.kept;
    peak_ = std::max(peak_, held_);
    memory.kept = offset + stored;
    follow_density(memory.kept);
  }
}

std::vector<std::uint8_t> TileMemory::read(std::uint32_t tile, std::uint32_t address,
                                           std::size_t length) const {
  std::vector<std::uint8_t> out(length, 0);
  if (address < abi::tile_memory_base) return out;
  const std::size_t offset = address - abi::tile_memory_base;
  if (windows_set_) {
    const auto [first, last] = windows_.equal_range(tile);
    for (auto w = first; w != last; ++w) copy_overlap(w->second.bytes, w->second.offset, out, offset);
    return out;
  }
  if (tile >= tiles_.size()) return out;
  const Tile& memory = tiles_[tile];
  if (offset >= memory.kept) return out;
  const std::size_t count = std::min(length, memory.kept - offset);
  // The kept extent is not empty here, so write has already made this tile's room.
  const std::uint8_t* const kept_bytes =
      rooms_ != nullptr ? rooms_ + std::size_t{tile} * window : fallback_rooms_.at(tile).get();
  std::memcpy(out.data(), kept_bytes + offset, count);
  return out;
}

std::uint32_t TileMemory::end(std::uint32_t tile) const {
  if (tile >= tiles_.size()) return abi::tile_memory_base;
  return abi::tile_memory_base + static_cast<std::uint32_t>(tiles_[tile].end);
}

void TileMemory::keep_only(std::span<const TileWindow> windows) {
  std::multimap<std::uint32_t, Window> kept;
  for (const TileWindow& w : windows) {
    if (w.address < abi::tile_memory_base || w.address >= abi::tile_memory_end) continue;
    const std::size_t offset = w.address - abi::tile_memory_base;
    // Must run before the windows are replaced and the rooms released: the bytes come from the
    // rooms or, on a repeated call, from the earlier windows.
    kept.emplace(w.tile, Window{offset, read(w.tile, w.address, std::min(w.length, window - offset))});
  }
  windows_ = std::move(kept);
  windows_set_ = true;
  held_ = 0;
  release_rooms();
  for (Tile& memory : tiles_) memory.kept = 0;
  for (const auto& [tile, w] : windows_) held_ += w.bytes.size();
  peak_ = std::max(peak_, held_);
}

void TileMemory::clear() {
  release_rooms();
  tiles_.clear();
  windows_.clear();
  windows_set_ = false;
  held_ = 0;
  peak_ = 0;
}

}  // namespace zel_sim
