// The seam between the secondary bootloader and the application it starts.
//
// When the bootloader has taken the execute sentinel and then the start mark, it creates the
// application model registered here (if any) and calls `start` once; from then on the device
// thread calls `poll` on every round. Both run on the device thread with the simulator's state
// locked, and reach the device only through `DeviceContext`: registers as the device sees them,
// host memory through the attachment table, the tile memory the bootloader wrote, the fault plan
// and the protocol log. The application is found in tile memory, not passed on the side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zel_sim/sim.h>

#include "device/tile_memory.h"

namespace zel_sim {

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  virtual std::uint32_t read_register(std::uint32_t offset) = 0;
  // Device-side writes; a register under the HSP-stuck fault keeps its stuck low half.
  virtual void write_register(std::uint32_t offset, std::uint32_t value) = 0;
  // Writes `desired` only if the register still holds `expected` (the host may have moved on).
  virtual bool exchange_register(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired) = 0;
  // `length` bytes at `offset` of the host buffer attached under `index`, or an empty span when
  // that index is not attached, the range is not inside the attachment, or the host memory behind
  // it is no longer mapped. Valid until the next call into the context.
  virtual std::span<std::uint8_t> host_memory(std::uint32_t index, std::uint64_t offset,
                                              std::uint64_t length) = 0;
  // The host-buffer attachment table, in attach order.
  virtual const std::vector<Attachment>& attachments() const = 0;
  virtual const TileMemory& tiles() const = 0;
  virtual const FaultPlan& faults() const = 0;
  // CCSR as it stood before the load (when the bootloader was installed): its operational value.
  virtual std::uint32_t ccsr_before_load() const = 0;
  // How many detach-all requests the host has made so far (only differences mean anything).
  virtual std::uint64_t detach_all_requests() const = 0;
  // Whether the mark standing in HSP register `offset` is one the host withdrew after it was
  // told to stop (host_signals.h): the device abandons it without judging the hand-over.
  virtual bool hand_over_withdrawn(std::uint32_t offset) const = 0;
  // Whether the answer to the host's hand-over on HSP register `offset` is due now: the slow
  // device (device_pace.h) answers late, and its stall lasts until then.
  virtual bool answer_due(std::uint32_t offset) = 0;
  // Whether HSP register `offset` holds the device's own busy mark (cleared when it is due).
  virtual bool busy_on_its_own(std::uint32_t offset) const = 0;
  // Records a violation of what the device depends on in the protocol log.
  virtual void violation(std::string line) = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Called once when the bootloader took the start mark `start_mark`. Returns whether the
  // application reached its initial synchronization; only then is the start mark cleared.
  virtual bool start(DeviceContext& device, std::uint16_t start_mark) = 0;
  // Called on every round of the device thread after a successful start.
  virtual void poll(DeviceContext& device) = 0;
};

using ApplicationFactory = std::unique_ptr<Application> (*)();
// The tile memory the application will read at its start, as far as the tiles loaded so far
// tell; nullopt while they do not tell (tile memory is then kept whole).
using ApplicationReads = std::optional<std::vector<TileWindow>> (*)(const TileMemory& tiles);

// Installs the application model (typically from a static initializer of its own source file).
// Without one, a started device clears the start mark and then does nothing more. Without
// `reads`, the model may read any tile memory, and all of it is kept.
void register_application_model(ApplicationFactory factory, ApplicationReads reads = nullptr);

}  // namespace zel_sim
