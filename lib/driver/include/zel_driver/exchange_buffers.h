// The sixteen exchange buffer registers and the CCSR register, which hold load-time values while
// the secondary bootloader takes tile batches from host memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <zel_driver/device.h>
#include <zel_driver/error.h>

namespace zel_driver {

namespace xb {

inline constexpr std::size_t instances = 16;
inline constexpr std::size_t primary_instances = 8;  // instances 0 to 7; 8 to 15 are secondary

// Configuration-space offset of exchange buffer `instance`'s control register (0 to 15).
constexpr std::uint32_t address(std::size_t instance) {
  return instance < primary_instances
             ? static_cast<std::uint32_t>(0x5404 + 0x400 * instance)
             : static_cast<std::uint32_t>(0x1B804 + 0x400 * (instance - primary_instances));
}

// The control word naming `request_id` (only its low six bits count) in all four id fields.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t r = request_id & 0x3F;
  return 2u | r << 3 | r << 9 | r << 15 | r << 21;
}

// The request id every buffer holds while a load is in progress.
inline constexpr std::uint32_t load_request_id = 63;

}  // namespace xb

// Puts the exchange buffers and CCSR into their load-time state on creation and restores them
// (all sixteen buffers and the saved CCSR) on release, whether the load succeeded or not.
class ExchangeBufferGuard {
 public:
  static Result<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();  // restore_all, result ignored

  // Instances 0 to 7 back to operation; the rest and CCSR stay in their load-time state.
  Result<void> restore_primary() const;
  // All sixteen instances back to operation and CCSR back to its saved value.
  Result<void> restore_all() const;

  std::uint32_t saved_ccsr() const { return saved_ccsr_; }
  const std::array<std::uint32_t, xb::instances>& operational() const { return operational_; }

 private:
  ExchangeBufferGuard(const Device& device, std::uint32_t saved_ccsr);
  Result<void> restore(std::size_t count) const;

  const Device* device_ = nullptr;
  std::array<std::uint32_t, xb::instances> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

}  // namespace zel_driver
