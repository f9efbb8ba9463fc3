// What the device model keeps for one node: the files it is expected to run with, the hardware
// autoloader, the secondary bootloader's load and the application it starts, the tiles' memory
// and the device's pace. Part of the node's State (nodes/state.h), changed by the device model
// with the node's lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <zel_sim/sim.h>

#include "device/device_model.h"
#include "device/device_pace.h"
#include "device/tile_memory.h"
#include "expected_files/configuration_image.h"
#include "expected_files/expected_files.h"

namespace zel_sim {

struct AutoloaderState {
  std::optional<std::uint32_t> first_start_kib;  // the first start was accepted with this size
  std::optional<InstalledBootloader> installed;
  std::optional<std::vector<std::uint8_t>> expected_image;
  // The tiles run the expected image itself (a test chose it), not only their own bootloader.
  bool tiles_run_expected_image = false;
  unsigned installs = 0;
  // A start it could not take, left busy: nothing happens until the host writes another.
  std::optional<std::uint32_t> stopped_at;
};

enum class LoadStage : std::uint8_t {
  off,       // no bootloader installed: 0x302C belongs to whoever else plays the device
  batches,   // taking batch marks
  sentinel,  // took the execute sentinel, waiting for the start mark
  started,   // the application runs
};

struct LoadState {
  LoadStage stage = LoadStage::off;
  std::uint32_t tile_count = 0;
  std::vector<std::vector<std::uint32_t>> batches;  // physical tiles per batch, in slot order
  std::set<std::uint32_t> loaded;
  bool sentinel_taken = false;
  std::optional<std::uint16_t> start_mark;
  // The device took the pending mark but keeps it set (a fault, or an application that did not
  // reach its initial synchronization): nothing more happens until the register changes.
  bool holding = false;
  std::uint32_t held_value = 0;
  std::uint32_t ignored_mark = 0;  // an unexpected mark already recorded as a violation
  std::unique_ptr<Application> application;
  bool application_failed = false;  // its start did not reach the initial synchronization
  std::uint32_t ccsr_before = 0;     // CCSR when the bootloader was installed, before the load
};

struct DeviceState {
  ExpectedFiles expected_files;
  std::optional<ConfigurationImage> expected_configuration;  // replayed after every ICU reset
  AutoloaderState autoloader;
  LoadState load;
  DevicePace pace;  // how late the device answers, and where it is busy on its own
  TileMemory tiles;
  ApplicationFactory application_factory = nullptr;
  ApplicationReads application_reads = nullptr;
  // Set by a round of the device model that decided to change no register until the host
  // writes one or makes a request (its sleeps then pass in virtual time).
  bool waits_for_host = false;
};

}  // namespace zel_sim
