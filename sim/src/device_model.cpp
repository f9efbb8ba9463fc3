/*
 * Connects the device model's rounds and resets to the node's State. A round wraps the State in a
 * context, through which the bootloader reaches registers, attached host memory, tiles and the
 * fault plan, then polls the autoloader and the bootloader. The device thread calls it with the
 * node's lock held, so nothing in the context locks.
 */
#include <algorithm>

#include "config_space.h"
#include "device_abi.h"
#include "device_model_control.h"
#include "hsp_stuck.h"
#include "user_memory.h"

namespace zel_sim {

namespace {

// The device as the bootloader and the application see it, over the locked state.
class StateContext final : public DeviceContext {
 public:
  explicit StateContext(State& s) : s_(s) {}

  std::uint32_t read_register(std::uint32_t offset) override { return config::load(offset); }
  void write_register(std::uint32_t offset, std::uint32_t value) override {
    config::store(offset, hsp_stuck::filter_store(offset, value));
  }
  bool exchange_register(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired) override {
    // Only the new value passes the fault filter; the expected one is compared as given.
    return config::exchange(offset, expected, hsp_stuck::filter_store(offset, desired));
  }
  std::span<std::uint8_t> host_memory(std::uint32_t index, std::uint64_t offset, std::uint64_t length) override {
    const auto found = std::find_if(s_.attachments.begin(), s_.attachments.end(),
                                    [index](const Attachment& a) { return a.index == index; });
    // The offset is checked first so that the subtraction cannot wrap. In a 4096-byte attachment,
    // offset 4000 leaves 96 bytes, so a length of 200 yields an empty span.
    if (found == s_.attachments.end() || length == 0 || offset > found->size ||
        length > found->size - offset) {
      return {};
    }
    // The host may have unmapped the buffer without detaching it (recorded at the unmap); the
    // device must not touch memory that is gone.
    const std::uint64_t address = found->address + offset;
    if (!user_memory::accessible(address, length)) return {};
    return {reinterpret_cast<std::uint8_t*>(address), static_cast<std::size_t>(length)};
  }
  const std::vector<Attachment>& attachments() const override { return s_.attachments; }
  const TileMemory& tiles() const override { return s_.tiles; }
  const FaultPlan& faults() const override { return s_.faults; }
  void violation(std::string line) override { log_violation(s_, std::move(line)); }

 private:
  State& s_;
};

}  // namespace

void register_application_model(ApplicationFactory factory) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.application_factory = factory;
}

namespace device_model {

bool round(State& s) {
  StateContext context(s);
  // Both polls run before their results are combined; calling them inside the || would skip the
  // bootloader whenever the autoloader had moved.
  const bool autoloader = autoloader::poll(s);
  const bool bootloader = bootloader::poll(s, context);
  return autoloader || bootloader;
}

void reset_power_on(State& s) {
  s.autoloader = {};
  s.load = {};
  s.tiles.clear();
}

void reset_after_icu(State& s) {
  s.load.application.reset();
  s.load.stage = LoadStage::off;
  s.load.holding = false;
  s.autoloader.first_start_kib.reset();
  StateContext context(s);
  // The ICU code stores its own reset marks right after this returns, so these zeros must come
  // first.
  context.write_register(abi::reg::hsp_mark, 0);
  context.write_register(abi::reg::hsp_exchange, 0);
}

}  // namespace device_model

}  // namespace zel_sim
