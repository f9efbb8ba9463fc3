#include "tile_memory.h"

#include <algorithm>
#include <cstring>

#include "device_abi.h"

namespace zel_sim {

namespace {
constexpr std::size_t window = abi::tile_memory_end - abi::tile_memory_base;

// Copies the part of `from` (at window offset `from_offset`) that overlaps `to` (at `to_offset`).
void copy_overlap(std::span<const std::uint8_t> from, std::size_t from_offset, std::span<std::uint8_t> to,
                  std::size_t to_offset) {
  const std::size_t begin = std::max(from_offset, to_offset);
  const std::size_t end = std::min(from_offset + from.size(), to_offset + to.size());
  if (begin >= end) return;
  std::memcpy(to.data() + (begin - to_offset), from.data() + (begin - from_offset), end - begin);
}
}  // namespace

void TileMemory::write(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address < abi::tile_memory_base || address >= abi::tile_memory_end) return;
  const std::size_t offset = address - abi::tile_memory_base;
  bytes = bytes.first(std::min(bytes.size(), window - offset));
  // Only the part up to the last non-zero byte can extend the kept extent.
  std::size_t significant = bytes.size();
  while (significant > 0 && bytes[significant - 1] == 0) --significant;
  if (windows_set_) {
    const auto [first, last] = windows_.equal_range(tile);
    for (auto w = first; w != last; ++w) copy_overlap(bytes, offset, w->second.bytes, w->second.offset);
    if (significant > 0) {
      std::size_t& end = tiles_[tile].end;
      end = std::max(end, offset + significant);
    }
    return;
  }
  auto found = tiles_.find(tile);
  if (found == tiles_.end()) {
    if (significant == 0) return;
    // Room for the whole window at once, so the tile never moves while it grows. Uninitialised
    // (make_unique_for_overwrite): a large block comes straight from mmap and costs only address
    // space until bytes are written into it.
    found = tiles_.emplace(tile, Tile{std::make_unique_for_overwrite<std::uint8_t[]>(window), 0, 0}).first;
  }
  Tile& memory = found->second;
  if (significant > 0) memory.end = std::max(memory.end, offset + significant);
  // Within the kept extent every byte is written, zeros included; beyond it only up to the last
  // non-zero byte, since the rest reads as zero anyway.
  const std::size_t stored = std::max(std::min(bytes.size(), memory.kept - std::min(memory.kept, offset)), significant);
  if (stored == 0) return;
  if (offset > memory.kept) std::memset(memory.bytes.get() + memory.kept, 0, offset - memory.kept);
  std::memcpy(memory.bytes.get() + offset, bytes.data(), stored);
  if (offset + stored > memory.kept) {
    held_ += offset + stored - memory.kept;
    peak_ = std::max(peak_, held_);
    memory.kept = offset + stored;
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
  const auto found = tiles_.find(tile);
  if (found == tiles_.end()) return out;
  const Tile& memory = found->second;
  if (offset >= memory.kept) return out;
  const std::size_t count = std::min(length, memory.kept - offset);
  std::memcpy(out.data(), memory.bytes.get() + offset, count);
  return out;
}

std::uint32_t TileMemory::end(std::uint32_t tile) const {
  const auto found = tiles_.find(tile);
  if (found == tiles_.end()) return abi::tile_memory_base;
  return abi::tile_memory_base + static_cast<std::uint32_t>(found->second.end);
}

void TileMemory::keep_only(std::span<const TileWindow> windows) {
  std::multimap<std::uint32_t, Window> kept;
  for (const TileWindow& w : windows) {
    if (w.address < abi::tile_memory_base || w.address >= abi::tile_memory_end) continue;
    const std::size_t offset = w.address - abi::tile_memory_base;
    kept.emplace(w.tile, Window{offset, read(w.tile, w.address, std::min(w.length, window - offset))});
  }
  windows_ = std::move(kept);
  windows_set_ = true;
  held_ = 0;
  for (auto& [tile, memory] : tiles_) {
    memory.bytes.reset();
    memory.kept = 0;
  }
  for (const auto& [tile, w] : windows_) held_ += w.bytes.size();
  peak_ = std::max(peak_, held_);
}

void TileMemory::clear() {
  tiles_.clear();
  windows_.clear();
  windows_set_ = false;
  held_ = 0;
  peak_ = 0;
}

}  // namespace zel_sim
