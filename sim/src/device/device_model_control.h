// The device model as the rest of the simulator drives it: one round of the device thread, and
// the two resets. All with the state locked.
#pragma once

#include "device/device_model.h"
#include "nodes/state.h"

namespace zel_sim::device_model {

// One round: the autoloader, then the bootloader or the started application. Returns whether
// anything moved, so that the thread can poll less often while the device sits idle. Sets
// `s.waits_for_host` when the device will change no register until the host acts: the
// autoloader is held busy, or the bootloader or application (which own both HSP registers once
// installed) changed no register in this round.
bool round(State& s);
// Power-on: nothing installed, loaded or started, tile memory empty.
void reset_power_on(State& s);
// After the ICU reset: the application and the bootloader stop. (The ICU then leaves its reset
// marks in both HSP registers: icu.cpp.)
void reset_after_icu(State& s);

}  // namespace zel_sim::device_model

namespace zel_sim::autoloader {
// Takes an autoloader start if one is pending (bit 8 of the control register set). A start held
// by the busy fault sets `s.waits_for_host`.
bool poll(State& s);
}  // namespace zel_sim::autoloader

namespace zel_sim::bootloader {
// Takes a mark on 0x302C if the bootloader owns it and one is pending; runs the application after
// the start.
bool poll(State& s, DeviceContext& device);
}  // namespace zel_sim::bootloader
