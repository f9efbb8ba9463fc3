#include "tile_memory.h"

#include <algorithm>
#include <cstring>

#include "device_abi.h"

namespace zel_sim {

namespace {
constexpr std::size_t window = abi::tile_memory_end - abi::tile_memory_base;
}

void TileMemory::write(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address < abi::tile_memory_base || address >= abi::tile_memory_end) return;
  const std::size_t offset = address - abi::tile_memory_base;
  bytes = bytes.first(std::min(bytes.size(), window - offset));
  // Only the part up to the last non-zero byte can extend the kept extent.
  std::size_t significant = bytes.size();
  while (significant > 0 && bytes[significant - 1] == 0) --significant;
  auto found = tiles_.find(tile);
  if (found == tiles_.end()) {
    if (significant == 0) return;
    // Room for the whole window at once, so the tile never moves while it grows. Uninitialised
    // (make_unique_for_overwrite): a large block comes straight from mmap and costs only address
    // space until bytes are written into it.
    found = tiles_.emplace(tile, Tile{std::make_unique_for_overwrite<std::uint8_t[]>(window), 0}).first;
  }
  Tile& memory = found->second;
  // Within the kept extent every byte is written, zeros included; beyond it only up to the last
  // non-zero byte, since the rest reads as zero anyway.
  const std::size_t stored = std::max(std::min(bytes.size(), memory.kept - std::min(memory.kept, offset)), significant);
  if (stored == 0) return;
  if (offset > memory.kept) std::memset(memory.bytes.get() + memory.kept, 0, offset - memory.kept);
  std::memcpy(memory.bytes.get() + offset, bytes.data(), stored);
  memory.kept = std::max(memory.kept, offset + stored);
}

std::vector<std::uint8_t> TileMemory::read(std::uint32_t tile, std::uint32_t address,
                                           std::size_t length) const {
  std::vector<std::uint8_t> out(length, 0);
  const auto found = tiles_.find(tile);
  if (found == tiles_.end() || address < abi::tile_memory_base) return out;
  const Tile& memory = found->second;
  const std::size_t offset = address - abi::tile_memory_base;
  if (offset >= memory.kept) return out;
  const std::size_t count = std::min(length, memory.kept - offset);
  std::memcpy(out.data(), memory.bytes.get() + offset, count);
  return out;
}

std::uint32_t TileMemory::end(std::uint32_t tile) const {
  const auto found = tiles_.find(tile);
  if (found == tiles_.end()) return abi::tile_memory_base;
  return abi::tile_memory_base + static_cast<std::uint32_t>(found->second.kept);
}

}  // namespace zel_sim
