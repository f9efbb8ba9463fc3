// The fault "the bootloader shows busy again before the execute sentinel" (busy-before-sentinel).
//
// After the last batch the host sees the mark register read 0, writes the execute sentinel into
// the transport and then waits for the register to read 0 once more before it posts the execute
// mark. To reach that wait's failure, the bootloader must put a non-zero mark back between the
// host's two looks, and the device thread, which only samples memory, could be late by any
// amount. So the fault is armed when the bootloader clears the last batch's mark and fires on the
// host's side: every wait of the host reads the monotonic clock for its deadline before its first
// register read, and the first clock read that finds the sentinel written raises the mark. The
// bootloader then keeps the raised mark as its own, and the host's wait ends in its timeout.
//
// Each node has its own: arm, disarm and take_raised act on the node the calling thread serves.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel_sim::busy_before_sentinel {

// One node's fault. Read on every clock call of the process: atomics only.
struct Arming {
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> transport{0};
  std::atomic<std::uint32_t> busy_low{0};
  std::atomic<bool> raised{false};
};

// The bootloader cleared the last batch's mark; the transport starts at `transport_address`
// (device thread, state locked). From then on the host's clock reads (virtual_time.h) fire it.
void arm(std::uint16_t low, std::uint64_t transport_address);
// Forgets an armed or raised fault (state locked).
void disarm();
// Whether the mark register holds the mark this fault raised: it is then the bootloader's to
// keep. Answers true once per raise (device thread, state locked).
bool take_raised(std::uint32_t mark_register);

}  // namespace zel_sim::busy_before_sentinel
