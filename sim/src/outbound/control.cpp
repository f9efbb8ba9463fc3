// <zel_sim/sim.h>: control and inspection of the simulated device for tests.
#include <zel_sim/sim.h>

#include <algorithm>

#include "bus/config_space.h"
#include "device/device_model_control.h"
#include "faults/hsp_stuck.h"
#include "nodes/node_lock.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"
#include "time/host_signals.h"
#include "time/virtual_time.h"

namespace zel_sim {

namespace {

// Runs `f` on the node the calling thread selected (the first by default) with its lock held.
template <class F>
auto locked(F&& f) {
  State& s = nodes::current();
  std::lock_guard lock(s.mutex);
  // The plain auto return type makes the result a copy, finished before the lock is released, so
  // callers get no reference into the node's state.
  return f(s);
}

// Power-on state for `s`, claimed at `node` with `faults` (lock held).
void reset_locked(State& s, std::string node, FaultPlan faults) {
  // config::clear() below takes no node: it reaches `s` only because this thread serves it until
  // the function returns.
  const nodes::Serving serving(s);
  nodes::set_path(s, std::move(node));
  s.faults = std::move(faults);
  s.request_counts.clear();
  s.attachments.clear();
  s.kept_by_fault.clear();
  s.opens = 0;
  s.attachments_dropped = 0;
  s.requests.clear();
  s.requests_dropped = 0;
  s.protocol.clear();
  s.protocol_dropped = 0;
  s.access = {};
  host_signals::forget();
  s.device_held = false;
  s.expected_configuration.reset();
  // The kernel driver monitors again; an attached descriptor may bring the device up anew.
  s.monitoring = true;
  for (NodeFile& file : s.files) file.bring_up_done = file.attached ? bring_up_after_open : 0;
  config::clear();
  device_model::reset_power_on(s);
  // The new plan was stored above but is applied only here, once the registers are cleared and
  // back at power-on.
  hsp_stuck::apply(s);
  virtual_time::kernel_changed(s);
  virtual_time::restore_default(s);
}

}  // namespace

// Resets only the node the calling thread serves; an empty `node` leaves it unclaimed.
void reset(std::string node, FaultPlan faults) {
  locked([&](State& s) { reset_locked(s, std::move(node), std::move(faults)); });
}

// An empty list, or one longer than max_nodes, returns false before any node is reset. With three
// nodes and two paths, nodes 0 and 1 restart with an empty fault plan, while node 2 keeps its
// state under an empty path.
bool serve_nodes(const std::vector<std::string>& paths) {
  if (paths.empty() || !nodes::serve(paths)) return false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    State& s = nodes::at(i);
    std::lock_guard lock(s.mutex);
    const nodes::Serving serving(s);
    reset_locked(s, paths[i], {});
  }
  return true;
}

bool select_node(std::string_view path) {
  for (std::size_t i = 0; i < nodes::count(); ++i) {
    State& s = nodes::at(i);
    std::lock_guard lock(s.mutex);
    // A node no longer served has an empty path, so an empty `path` selects nothing.
    if (s.node.empty() || s.node != path) continue;
    // This outlasts the call, where a Serving object would end with it; without a match the
    // earlier selection stands.
    nodes::serve_from_now(s);
    return true;
  }
  return false;
}

void set_pace(Pace pace) {
  // Changes the current pace only; pace_by_default keeps its value.
  locked([&](State& s) { s.pace.pace = pace; });
}

void set_faults(FaultPlan faults) {
  locked([&](State& s) {
    s.faults = std::move(faults);
    // Requests are counted afresh under the new plan, while the attachments, request records and
    // protocol log stay, unlike in reset().
    s.request_counts.clear();
    hsp_stuck::apply(s);
    virtual_time::kernel_changed(s);
  });
}

Accounting accounting() {
  return locked([](State& s) {
    const auto locked_descriptors = static_cast<std::size_t>(std::count_if(
        s.files.begin(), s.files.end(), [](const NodeFile& f) { return f.lock != nullptr && f.lock->held() != 0; }));
    return Accounting{s.files.size(), s.bar_mappings.size(), s.attachments.size(),
                      s.opens,        s.attachments_dropped, locked_descriptors};
  });
}

std::vector<RequestRecord> requests() {
  return locked([&](State& s) { return s.requests; });
}

std::vector<std::string> protocol_log() {
  return locked([&](State& s) { return s.protocol; });
}

std::vector<Attachment> attachments() {
  return locked([&](State& s) { return s.attachments; });
}

bool wait_device_rounds(unsigned count) {
  State& s = nodes::current();
  std::unique_lock lock(s.mutex);
  // With no device thread running, or the device held, the call fails at once instead of waiting
  // for rounds.
  if (!s.device_thread_running || s.device_held) return false;
  // The round running now may have looked before the caller's last write: it does not count.
  const std::uint64_t target = s.rounds + count + 1;
  // With s.rounds at 10 and `count` at 2 the target is 13: one round for the one that may be under
  // way, then two more. Taking the maximum keeps a later target set by another waiter.
  s.rounds_awaited = std::max(s.rounds_awaited, target);
  wake_device_thread(s);
  // Waiting releases the mutex, which the device thread needs for its steps. The wait also ends if
  // that thread stops, so the result is compared with the target again.
  s.round_done.wait(lock, [&] { return s.rounds >= target || !s.device_thread_running; });
  return s.rounds >= target;
}

void hold_device(bool held) {
  locked([&](State& s) {
    s.device_held = held;
    wake_device_thread(s);
  });
}

std::vector<BarAccess> bar_accesses() {
  return locked([&](State& s) { return s.access.trace; });
}

// No node is named: the register is that of the node the calling thread serves.
std::uint32_t read_register(std::uint32_t offset) { return config::load(offset); }

void write_register(std::uint32_t offset, std::uint32_t value) {
  // The value passes through the hsp_stuck filter first, so the register may receive something
  // other than `value`.
  config::store(offset, hsp_stuck::filter_store(offset, value));
}

std::optional<InstalledBootloader> installed_bootloader() {
  return locked([&](State& s) { return s.autoloader.installed; });
}

unsigned bootloader_installs() {
  return locked([&](State& s) { return s.autoloader.installs; });
}

void expect_bootloader(std::vector<std::uint8_t> image) {
  locked([&](State& s) {
    s.autoloader.expected_image = std::move(image);
    s.autoloader.tiles_run_expected_image = true;
  });
}

void expect_bootloader_file(const std::string& path) {
  locked([&](State& s) { expected_files::expect_bootloader(s, path); });
}

void expect_configuration_file(const std::string& path) {
  locked([&](State& s) { expected_files::expect_configuration(s, path); });
}

std::vector<std::uint8_t> read_tile_memory(std::uint32_t tile, std::uint32_t address, std::size_t length) {
  return locked([&](State& s) { return s.tiles.read(tile, address, length); });
}

std::uint32_t tile_memory_end(std::uint32_t tile) {
  return locked([&](State& s) { return s.tiles.end(tile); });
}

TileMemoryUse tile_memory_use() {
  return locked([](State& s) { return TileMemoryUse{s.tiles.held_bytes(), s.tiles.peak_held_bytes()}; });
}

std::vector<std::vector<std::uint32_t>> loaded_batches() {
  return locked([&](State& s) { return s.load.batches; });
}

bool execute_sentinel_taken() {
  return locked([&](State& s) { return s.load.sentinel_taken; });
}

std::optional<std::uint16_t> application_start_mark() {
  return locked([&](State& s) { return s.load.start_mark; });
}

void set_time(Time time) { virtual_time::set_enabled(time == Time::virtual_when_stalled); }

// Takes no lock, as the node's clock is meant to be read without the mutex.
std::chrono::nanoseconds skipped_time() {
  return std::chrono::nanoseconds(virtual_time::skipped_ns(nodes::current()));
}

WatchedState watched_state() { return virtual_time::watched(nodes::current()); }

// `seen` is what watched_state() gave the test earlier. The stall is declared under Player::test,
// the same player test_device_active() withdraws.
void test_device_waits_for_host(const WatchedState& seen) {
  virtual_time::declare_stall(nodes::current(), virtual_time::Player::test, seen);
}

void test_device_active() { virtual_time::withdraw_stall(nodes::current(), virtual_time::Player::test); }

}  // namespace zel_sim
