#include "icu.h"

#include <fmt/format.h>

#include "config_space.h"
#include "device_abi.h"
#include "device_model_control.h"

namespace zel_sim::icu {

std::optional<std::array<std::uint32_t, 5>> transact(State& s, const std::array<std::uint32_t, 5>& message) {
  if (message != abi::icu_reset_request) {
    log_violation(s, fmt::format("mailbox message {:#x} {:#x} {:#x} {:#x} {:#x} is not the ICU reset request",
                                 message[0], message[1], message[2], message[3], message[4]));
    return std::nullopt;
  }
  // State after reset: the application stops, the bootloader lets go of the mark register and the
  // autoloader is idle. The HSP synchronization registers keep their values (the host clears
  // them after replaying the configuration). What the last load left in tile memory stays
  // readable for inspection until the next bootloader installation.
  device_model::reset_after_icu(s);
  return std::array<std::uint32_t, 5>{s.faults.icu_response.value_or(abi::icu_reset_answer), 0, 0, 0, 0};
}

}  // namespace zel_sim::icu
