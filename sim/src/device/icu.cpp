#include "device/icu.h"

#include <fmt/format.h>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "device/device_model_control.h"
#include "faults/hsp_stuck.h"

namespace zel_sim::icu {

namespace {

// What the ICU's reset sequence leaves in the two HSP synchronization registers: marks of its
// own (non-zero low halves that no loader or application takes for one of theirs), not zero,
// under the device's reset status in the upper half.
// Clearing them is the host's part of the bring-up, after the configuration replay; a host that
// skips it finds them standing at its first hand-over, which the device then refuses.
constexpr std::uint32_t reset_mark = abi::reg::hsp_reset_status | 0x0006u;

void leave_reset_marks() {
  for (const std::uint32_t offset : {abi::reg::hsp_mark, abi::reg::hsp_exchange}) {
    config::store(offset, hsp_stuck::filter_store(offset, reset_mark));
  }
}

}  // namespace

std::optional<std::array<std::uint32_t, 5>> transact(State& s, const std::array<std::uint32_t, 5>& message) {
  if (message != abi::icu_reset_request) {
    log_violation(s, fmt::format("mailbox message {:#x} {:#x} {:#x} {:#x} {:#x} is not the ICU reset request",
                                 message[0], message[1], message[2], message[3], message[4]));
    return std::nullopt;
  }
  // State after reset: the application stops, the bootloader lets go of the mark register and the
  // autoloader is idle. The HSP synchronization registers hold the ICU's reset marks (the host
  // clears them after replaying the configuration). What the last load left in tile memory
  // stays readable for inspection until the next bootloader installation.
  device_model::reset_after_icu(s);
  leave_reset_marks();
  const auto& status = abi::icu_reset_status;
  return std::array<std::uint32_t, 5>{s.faults.icu_response.value_or(abi::icu_reset_answer), status[0], status[1],
                                      status[2], status[3]};
}

}  // namespace zel_sim::icu
