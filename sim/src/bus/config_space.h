// The config space of a simulated device node: 0x80000 bytes of 32-bit registers in a
// memfd. The device model keeps one shared mapping of its own; every host mapping of the node's
// BAR maps the same pages, so a register the host stores is what the device loads, and the other
// way round.
//
// The functions without a space act on the node the calling thread serves now
// (node_registry.h): the device model's code is the same for every node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zel_sim::config {

inline constexpr std::size_t size = 0x80000;

// One node's space, made on first use.
class Space {
 public:
  int fd() const;                  // the memfd behind it; -1 if it could not be made
  std::uint32_t* words() const;    // the device's mapping; nullptr if it could not be made

 private:
  void make() const;
  mutable std::once_flag made_;
  mutable int fd_ = -1;
  mutable std::uint32_t* words_ = nullptr;
};

// The memfd behind the space (created on first use; -1 if that failed).
int memfd();

// Register access from the device's side. Offsets must be multiples of 4 below `size`.
std::uint32_t load(const Space& space, std::uint32_t offset);
std::uint32_t load(std::uint32_t offset);
void store(std::uint32_t offset, std::uint32_t value);
// Replaces `expected` by `desired` only if the register still holds `expected`, so the device
// never overwrites a value the host stored after the device looked.
bool exchange(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired);
// Zeroes every register.
void clear();

bool valid_offset(std::uint64_t offset);

}  // namespace zel_sim::config
