// Load-time state of the exchange buffer registers and CCSR, held by a restoring guard.
#include <zel_driver/exchange_buffers.h>

#include <utility>

#include <zel_driver/registers.h>

namespace zel_driver {

namespace {

// CCSR bits 1 and 10 are cleared while a load is in progress.
constexpr std::uint32_t ccsr_load_bits = 0x402;

}  // namespace

// Computes the operational values without touching the device. Integer division gives each run of
// primary_instances registers one id: if that were 2, registers 0 and 1 would get id 0, and 2 and
// 3 id 1.
ExchangeBufferGuard::ExchangeBufferGuard(const Device& device, std::uint32_t saved_ccsr)
    : device_(&device), saved_ccsr_(saved_ccsr) {
  for (std::size_t i = 0; i < xb::instances; ++i) {
    operational_[i] = xb::control(static_cast<std::uint32_t>(i / xb::primary_instances));
  }
}

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  auto ccsr = device.read_config(reg::ccsr);
  if (!ccsr) return std::unexpected(std::move(ccsr.error()));
  // Built before the writes, but not released as a guard: a failure part-way restores nothing.
  ExchangeBufferGuard guard(device, *ccsr);
  for (std::size_t i = 0; i < xb::instances; ++i) {
    if (auto r = device.write_config(xb::address(i), xb::control(xb::load_request_id)); !r) {
      // A null device_ disarms the destructor, which would otherwise write to the device on this
      // return.
      guard.device_ = nullptr;
      return std::unexpected(std::move(r.error()));
    }
  }
  auto finish = [&]() -> Result<void> {
    // Clears only the load bits and keeps the rest of the saved value: 0x403 becomes 0x001.
    if (auto r = device.write_config(reg::ccsr, *ccsr & ~ccsr_load_bits); !r) return r;
    if (auto r = device.read_config(reg::ccsr); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  if (auto r = finish(); !r) {
    guard.device_ = nullptr;
    return std::unexpected(std::move(r.error()));
  }
  // The result is move-constructed from the local guard, whose device_ becomes null, so its
  // destructor restores nothing.
  return guard;
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard& ExchangeBufferGuard::operator=(ExchangeBufferGuard&& other) noexcept {
  if (this != &other) {
    // The state this guard already holds is restored before it is overwritten; an error is
    // dropped, as there is no way to return it here.
    if (device_ != nullptr) (void)restore_all();
    device_ = std::exchange(other.device_, nullptr);
    operational_ = other.operational_;
    saved_ccsr_ = other.saved_ccsr_;
  }
  return *this;
}

// An explicit restore_all leaves device_ set, so the same restore runs again here. The device must
// outlive the guard.
ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

// Stops at the first failed write, leaving later registers in their load-time state; count must
// not exceed xb::instances.
Result<void> ExchangeBufferGuard::restore(std::size_t count) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) return r;
  }
  return {};
}

// Leaves the remaining registers and CCSR in their load-time state; the loader calls this before
// its first batch.
Result<void> ExchangeBufferGuard::restore_primary() const { return restore(xb::primary_instances); }

Result<void> ExchangeBufferGuard::restore_all() const {
  if (auto r = restore(xb::instances); !r) return r;
  if (auto r = device_->write_config(reg::ccsr, saved_ccsr_); !r) return r;
  // Only the success of this read-back matters; its value is discarded.
  if (auto r = device_->read_config(reg::ccsr); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace zel_driver
