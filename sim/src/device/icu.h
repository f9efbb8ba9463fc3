// The device's ICU, reached through the kernel driver's mailbox request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "nodes/state.h"

namespace zel_sim::icu {

// Answers one mailbox message (lock held). The only message the ICU takes is the reset request:
// it puts the device into its state after reset and answers with word 0 carrying the request's
// upper half (or the fault plan's word). Any other message is recorded as a violation and
// refused (std::nullopt).
std::optional<std::array<std::uint32_t, 5>> transact(State& s, const std::array<std::uint32_t, 5>& message);

}  // namespace zel_sim::icu
