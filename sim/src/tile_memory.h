// Memory of the device's tiles, as the secondary bootloader wrote it. Sparse: a device of 2,048
// tiles with 624 KiB each would need 1.3 GB, so each tile keeps bytes only from the start of its
// window up to the highest non-zero byte written; everything beyond reads as zero, which is also
// what a write of zeros there would have left. Each kept byte is written once, by its copy: a
// tile's memory is never zero-filled ahead of the bytes that arrive for it (only a gap that a
// write leaves behind the kept extent is cleared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace zel_sim {

class TileMemory {
 public:
  // Writes `bytes` at tile address `address` of `tile`. The caller keeps the write inside the
  // tile window [0x4C000, 0xE8000); anything outside it is cut off.
  void write(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  // `length` bytes from `address`, zero where nothing non-zero was written or outside the window.
  std::vector<std::uint8_t> read(std::uint32_t tile, std::uint32_t address, std::size_t length) const;
  // One past the tile address of the highest non-zero byte written (the window start if none).
  std::uint32_t end(std::uint32_t tile) const;
  void clear() { tiles_.clear(); }

 private:
  struct Tile {
    std::unique_ptr<std::uint8_t[]> bytes;  // the whole window's room, uninitialised past `kept`
    std::size_t kept = 0;                   // bytes from the window start that hold content
  };
  std::map<std::uint32_t, Tile> tiles_;  // offset 0 = window start
};

}  // namespace zel_sim
