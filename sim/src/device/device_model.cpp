#include <algorithm>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "common/user_memory.h"
#include "device/device_model_control.h"
#include "faults/busy_before_sentinel.h"
#include "faults/hsp_stuck.h"
#include "nodes/node_registry.h"

namespace zel_sim {

namespace {

// The device as the bootloader and the application see it, over the locked state.
class StateContext final : public DeviceContext {
 public:
  explicit StateContext(State& s) : s_(s) {}

  std::uint32_t read_register(std::uint32_t offset) override { return config::load(offset); }
  void write_register(std::uint32_t offset, std::uint32_t value) override {
    const std::uint32_t stored = hsp_stuck::filter_store(offset, value);
    changed_ = changed_ || config::load(offset) != stored;
    config::store(offset, stored);
  }
  bool exchange_register(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired) override {
    const std::uint32_t stored = hsp_stuck::filter_store(offset, desired);
    const bool exchanged = config::exchange(offset, expected, stored);
    changed_ = changed_ || (exchanged && stored != expected);
    return exchanged;
  }
  std::span<std::uint8_t> host_memory(std::uint32_t index, std::uint64_t offset, std::uint64_t length) override {
    const auto found = std::find_if(s_.attachments.begin(), s_.attachments.end(),
                                    [index](const Attachment& a) { return a.index == index; });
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
  std::uint32_t ccsr_before_load() const override { return s_.load.ccsr_before; }
  std::uint64_t detach_all_requests() const override { return s_.detach_all_requests; }
  bool hand_over_withdrawn(std::uint32_t offset) const override { return access_checks::mark_withdrawn(s_, offset); }
  bool answer_due(std::uint32_t offset) override { return device_pace::answer_due(s_, offset); }
  bool busy_on_its_own(std::uint32_t offset) const override { return device_pace::busy_standing(s_, offset); }
  void violation(std::string line) override { log_violation(s_, std::move(line)); }

  // Whether a register now holds another value because of this context.
  bool changed() const { return changed_; }

 private:
  State& s_;
  bool changed_ = false;
};

}  // namespace

// Every node runs the same application model (nodes created later copy the first node's).
void register_application_model(ApplicationFactory factory, ApplicationReads reads) {
  for (std::size_t i = 0; i < nodes::count(); ++i) {
    State& s = nodes::at(i);
    std::lock_guard lock(s.mutex);
    s.application_factory = factory;
    s.application_reads = reads;
  }
}

namespace device_model {

bool round(State& s) {
  s.waits_for_host = false;
  device_pace::begin_round(s);
  StateContext context(s);
  const bool paced = device_pace::poll(s);
  const bool autoloader = autoloader::poll(s);
  const bool bootloader = bootloader::poll(s, context);
  // Once installed, the bootloader and then the application are the only ones to answer on the
  // HSP registers, and each acts only on what the host writes: a round that changed nothing
  // means nothing changes until the host acts. Before that, whoever plays the device (a test,
  // say) declares its own stalls.
  // An answer put off until later (device_pace.h) is such a stall too, up to the time it is due.
  if (s.load.stage != LoadStage::off && !paced && !autoloader && !context.changed()) s.waits_for_host = true;
  return paced || autoloader || bootloader;
}

void reset_power_on(State& s) {
  s.autoloader = {};
  s.load = {};
  s.tiles.clear();
  busy_before_sentinel::disarm();
  device_pace::reset(s);
}

void reset_after_icu(State& s) {
  s.load.application.reset();
  s.load.stage = LoadStage::off;
  s.load.holding = false;
  s.autoloader.first_start_kib.reset();
  s.autoloader.stopped_at.reset();
  // The HSP registers hold the ICU's reset marks from now on (icu.cpp): clearing their low halves
  // is the host's part of the bring-up, after the configuration replay. Their upper half is the
  // device's and reads the reset status, which a host that looks at more than the low half of a
  // mark takes for a mark that never clears.
  access_checks::after_icu_reset(s);
  busy_before_sentinel::disarm();
}

}  // namespace device_model

}  // namespace zel_sim
