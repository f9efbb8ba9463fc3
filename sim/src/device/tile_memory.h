// Memory of the device's tiles, as the secondary bootloader wrote it.
//
// A device of 2,048 tiles with 624 KiB each holds 1.3 GB, which a simulator would have to copy
// into fresh host memory batch by batch. It need not: the application model reads only a few
// windows of it (its device program and the lookup tables the program names). So tile memory
// keeps whole tiles only until it is told which windows the application reads (`keep_only`);
// from then on it keeps the bytes of those windows and drops the rest, already stored or still to
// come. Until then it is sparse: each tile keeps bytes from the start of its window up to the
// highest non-zero byte written, and each kept byte is written once, by its copy.
//
// Whole tiles live in one reservation with room for every tile's window, backed by nothing where
// no byte was written. Fresh memory is what a load costs on a virtual machine (tens of
// microseconds per 4 KiB page), so the page size follows what the tiles hold: small pages while
// tiles hold little (a 2 MiB page would zero the empty rest of three windows for a few KiB each),
// huge pages where the kernel grants them from the first tile that fills more than half its
// window (one fault per 2 MiB of a full load instead of 512). Pages never written read as zero.
//
// Whatever is kept, `end` stays exact for every tile, and a read sees every byte written inside a
// kept window; a byte outside the windows once windows are set reads as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace zel_sim {

// `length` bytes of tile memory from tile address `address` of `tile`.
struct TileWindow {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::size_t length = 0;
};

class TileMemory {
 public:
  TileMemory() = default;
  ~TileMemory();
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  // Writes `bytes` at tile address `address` of `tile`. The caller keeps the write inside the
  // tile window [0x4C000, 0xE8000) of a tile the device has; anything outside it is cut off.
  void write(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  // `length` bytes from `address`, zero where nothing non-zero was written, outside the window,
  // or outside the kept windows.
  std::vector<std::uint8_t> read(std::uint32_t tile, std::uint32_t address, std::size_t length) const;
  // One past the tile address of the highest non-zero byte written (the window start if none).
  std::uint32_t end(std::uint32_t tile) const;
  // From now on keeps only `windows` (what they hold so far is kept), until `clear`.
  void keep_only(std::span<const TileWindow> windows);
  // Whether `keep_only` was called since the last `clear`.
  bool windows_set() const { return windows_set_; }
  // Bytes of tile content held now, and the most held at once since `clear`.
  std::size_t held_bytes() const { return held_; }
  std::size_t peak_held_bytes() const { return peak_; }
  void clear();

 private:
  struct Tile {
    std::size_t kept = 0;  // bytes from the window start that hold content; zero past them
    std::size_t end = 0;   // one past the highest non-zero byte, from the window start
  };
  struct Window {
    std::size_t offset = 0;           // from the window start
    std::vector<std::uint8_t> bytes;  // zero where nothing was written
  };
  // The window room of `tile` in the reservation, reserved on first use; null when the
  // reservation cannot be made.
  std::uint8_t* room(std::uint32_t tile);
  // Gives the written pages back; they read as zero again, and small pages serve again.
  void release_rooms();
  // Asks for huge pages once a tile holds more than half its window.
  void follow_density(std::size_t kept);

  std::vector<Tile> tiles_;              // by tile, offset 0 = window start
  std::uint8_t* rooms_ = nullptr;        // every tile's window room, one after the other
  bool reservation_failed_ = false;
  bool huge_pages_ = false;              // asked for since the last release
  std::map<std::uint32_t, std::unique_ptr<std::uint8_t[]>> fallback_rooms_;
  std::multimap<std::uint32_t, Window> windows_;
  bool windows_set_ = false;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace zel_sim
