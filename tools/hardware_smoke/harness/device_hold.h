// The device a lane holds for all its checks. The first check that brings the device up opens
// it; from then on it stays open and locked until the lane ends, so that neither another run nor
// a job takes it between two checks, and two runs started together never share it out check by
// check. A lane that found its device in use by another program keeps that answer: its later
// checks are busy too, at once, rather than taking the device half-way through the other
// program's use of it.
#pragma once

#include <optional>

#include <zel_driver/device.h>

#include "check.h"

namespace hardware_smoke {

struct DeviceHold {
  // Open, attached and locked once a check of the lane opened it; empty while a check's runtime
  // has it, and before the first open.
  std::optional<zel_driver::Device> device;
  // The failure of the lane's first open when another program held the device.
  std::optional<CheckAborted> busy;
};

}  // namespace hardware_smoke
