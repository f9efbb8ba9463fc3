// One simulated device node's state: the fake kernel driver's files, mappings and attachment
// table, the logs, the fault plan and the device model. One mutex guards all of it; the host's
// intercepted calls, the control API and the node's device thread each hold it for one step at a
// time. A process serves one or more nodes, each an independent device (node_registry.h); no
// code holds two nodes' mutexes at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zel_sim/sim.h>

#include "checks/access_checks.h"
#include "faults/busy_before_sentinel.h"
#include "bus/config_space.h"
#include "expected_files/configuration_image.h"
#include "device/device_pace.h"
#include "device/device_model.h"
#include "expected_files/expected_files.h"
#include "faults/hsp_stuck.h"
#include "device/tile_memory.h"
#include "time/virtual_time.h"

namespace zel_sim {

namespace node_lock {
class DescriptorLock;
}

struct NodeFile {
  int fd = -1;
  int flags = 0;          // the open flags
  bool attached = false;  // the attach request succeeded on this descriptor
  // Position in the bring-up sequence (attach, set ID, stop monitoring, mailbox, start
  // monitoring, accumulate errors, notify reset, set secondary ID): how many steps are done.
  std::size_t bring_up_done = 0;
  // This descriptor's hold on the node's lock, from its first flock on (node_lock.h); erasing the
  // file lets go of it, as closing a real node's descriptor releases its lock.
  std::shared_ptr<node_lock::DescriptorLock> lock = nullptr;
};

// Attach and set ID: what a descriptor has done of the bring-up once the device is opened.
inline constexpr std::size_t bring_up_after_open = 2;

struct BarMapping {
  std::uintptr_t address = 0;
  int fd = -1;  // the descriptor it was mapped through
};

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

struct State {
  std::mutex mutex;
  std::size_t index = 0;  // the node's place in the registry (node_registry.h), fixed at creation
  std::string node = default_node;  // empty: the node is not claimed
  FaultPlan faults;
  std::map<unsigned long, unsigned> request_counts;  // occurrences since the faults were set

  std::vector<NodeFile> files;
  std::vector<BarMapping> bar_mappings;  // host mappings of the configuration BAR
  bool monitoring = true;  // the kernel driver's error monitoring runs (stopped for the mailbox)
  std::vector<Attachment> attachments;
  std::size_t opens = 0;
  std::size_t attachments_dropped = 0;
  std::uint64_t detach_all_requests = 0;  // served since the process started; never reset
  // Host buffers still attached because an injected fault refused the host's detach request: the
  // host did its part, so what the fault kept is not held against it.
  std::set<std::uint32_t> kept_by_fault;

  std::vector<RequestRecord> requests;
  std::size_t requests_dropped = 0;
  std::vector<std::string> protocol;
  std::size_t protocol_dropped = 0;

  ExpectedFiles expected_files;
  std::optional<ConfigurationImage> expected_configuration;  // replayed after every ICU reset
  AccessChecks access;  // every host access to the BAR, and the checks that follow them
  AutoloaderState autoloader;
  LoadState load;
  DevicePace pace;  // how late the device answers, and where it is busy on its own
  TileMemory tiles;
  ApplicationFactory application_factory = nullptr;
  ApplicationReads application_reads = nullptr;

  // Set by a round of the device model that decided to change no register until the host
  // writes one or makes a request (its sleeps then pass in virtual time).
  bool waits_for_host = false;
  bool device_thread_running = false;
  bool device_held = false;               // hold_device(true): no rounds until released
  std::uint64_t rounds = 0;               // rounds the device thread completed
  std::uint64_t rounds_awaited = 0;       // a caller waits until `rounds` reaches this
  std::condition_variable round_done;     // notified after each round
  // Bumped (wake_device_thread) to end the device thread's pause at once; read without the mutex.
  std::atomic<std::uint32_t> device_wake{0};
  // In a forked child: the report covers only what happened after the fork.
  bool forked_child = false;
  std::size_t protocol_at_fork = 0;
  std::size_t opens_since_fork = 0;

  // Read without the mutex (by the fault handler, the clocks and the device's own stores).
  config::Space space;               // the node's configuration space
  std::atomic<bool> reads_pass{false};  // host reads of its BAR mappings pass unobserved
  virtual_time::NodeClock clock;     // its stalls, and the time its host threads skipped
  hsp_stuck::StuckRegister stuck;    // the HSP fault's register and low half, when applied
  busy_before_sentinel::Arming busy_before_sentinel;
};

// The first node, created on first use with every node the environment names and never
// destroyed (the device threads outlive static destructors at process exit). The node registry
// (node_registry.h) holds the others.
State& state();

// Reads the environment's time, expected files and fault plans into the nodes and arranges for
// fork; called once, by the node registry, after it created the nodes the environment names.
void configure_process();

// Set once the node has been opened in this process: until then every intercepted call goes
// straight to the C library without taking the lock.
extern std::atomic<bool> node_in_use;

// Appends a line to the protocol log (lock held). The log keeps at most `protocol_limit` lines
// and counts the rest, so a runaway host cannot grow it without bound.
inline constexpr std::size_t protocol_limit = 4096;
inline constexpr std::size_t request_limit = 65536;
void log_violation(State& s, std::string line);

// Starts the device thread if this process has none (lock held).
void ensure_device_thread(State& s);
// Ends the device thread's pause between rounds, so that it looks at the device now (the host
// stored to a register the device reacts to, or is about to wait for it). Safe with or without
// the lock, and when no thread runs.
void wake_device_thread(State& s);

}  // namespace zel_sim
