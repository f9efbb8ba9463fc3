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
  // Only the part up to the last non-zero byte can extend the stored extent.
  std::size_t significant = bytes.size();
  while (significant > 0 && bytes[significant - 1] == 0) --significant;
  auto found = tiles_.find(tile);
  if (found == tiles_.end()) {
    if (significant == 0) return;
    found = tiles_.emplace(tile, std::vector<std::uint8_t>{}).first;
    // The whole window at once, so the tile never moves while it grows: the allocation is only
    // address space until bytes are written (large blocks come straight from mmap).
    found->second.reserve(window);
  }
  auto& memory = found->second;
  if (offset + significant > memory.size()) memory.resize(offset + significant);
  // Zeros beyond the stored extent are already there.
  const std::size_t stored = std::min(bytes.size(), memory.size() - std::min(memory.size(), offset));
  if (stored > 0) std::memcpy(memory.data() + offset, bytes.data(), stored);
}

std::vector<std::uint8_t> TileMemory::read(std::uint32_t tile, std::uint32_t address,
                                           std::size_t length) const {
  std::vector<std::uint8_t> out(length, 0);
  const auto found = tiles_.find(tile);
  if (found == tiles_.end() || address < abi::tile_memory_base) return out;
  const auto& memory = found->second;
  const std::size_t offset = address - abi::tile_memory_base;
  if (offset >= memory.size()) return out;
  const std::size_t count = std::min(length, memory.size() - offset);
  std::memcpy(out.data(), memory.data() + offset, count);
  return out;
}

std::uint32_t TileMemory::end(std::uint32_t tile) const {
  const auto found = tiles_.find(tile);
  if (found == tiles_.end()) return abi::tile_memory_base;
  return abi::tile_memory_base + static_cast<std::uint32_t>(found->second.size());
}

}  // namespace zel_sim
