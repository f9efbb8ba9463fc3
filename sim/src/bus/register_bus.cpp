#include "bus/register_bus.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "bus/bar_access.h"
#include "bus/config_space.h"
#include "checks/access_checks.h"
#include "common/device_abi.h"
#include "common/real.h"
#include "device/device_pace.h"
#include "faults/hsp_stuck.h"
#include "nodes/node_registry.h"
#include "time/virtual_time.h"

namespace zel_sim::bus {

namespace {

constexpr std::uint32_t page_size = 0x1000;
constexpr std::uint32_t device_half = 0xFFFF0000u;

int this_thread() {
  static thread_local const int tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

// What a host store of `value` leaves in the register at `offset` (a multiple of 4).
std::uint32_t stored_by_host(std::uint32_t offset, std::uint32_t before, std::uint32_t value) {
  if (offset != abi::reg::hsp_mark && offset != abi::reg::hsp_exchange) return value;
  return hsp_stuck::filter_store(offset, (before & device_half) | (value & ~device_half));
}

// Bytes [offset, offset + width) of the space, as one little-endian value; bytes past the end
// read as 0 (the handler never lets such an access through).
std::uint64_t load_bytes(std::uint32_t offset, unsigned width) {
  if (width == 4 && offset % 4 == 0) return config::load(offset);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint32_t at = offset + i;
    const std::uint32_t word = config::load(at & ~3u);
    value |= std::uint64_t{(word >> (8 * (at % 4))) & 0xFF} << (8 * i);
  }
  return value;
}

void store_bytes(std::uint32_t offset, unsigned width, std::uint64_t value) {
  for (std::uint32_t word_offset = offset & ~3u; word_offset < offset + width; word_offset += 4) {
    if (!config::valid_offset(word_offset)) break;
    const std::uint32_t before = config::load(word_offset);
    std::uint32_t after = before;
    for (unsigned byte = 0; byte < 4; ++byte) {
      const std::uint32_t at = word_offset + byte;
      if (at < offset || at >= offset + width) continue;
      const std::uint32_t shifted = static_cast<std::uint32_t>((value >> (8 * (at - offset))) & 0xFF);
      after = (after & ~(0xFFu << (8 * byte))) | (shifted << (8 * byte));
    }
    config::store(word_offset, stored_by_host(word_offset, before, after));
  }
}

BarAccess access(std::uint32_t offset, unsigned width, bool write, std::uint64_t value) {
  return BarAccess{offset, static_cast<std::uint8_t>(width), write, value, this_thread(), host_now_ns()};
}

// The page of the single-stepped instruction as it stood before the step (one at a time per
// node, under its lock).
struct RawStep {
  std::uint32_t page = 0;
  std::uint32_t offset = 0;
  std::array<std::uint32_t, page_size / 4> before{};
};
std::array<RawStep, nodes::max_nodes> raw_steps;

// A store to a register the device reacts to (the autoloader's control register and the two HSP
// registers) wakes the device thread, which then looks while the host reads back and starts its
// wait, as a device that sees the store at once would.
void wake_on_store(State& s, std::uint32_t offset) {
  const std::uint32_t word = offset & ~3u;
  if (word == abi::reg::autoloader_control || word == abi::reg::hsp_mark || word == abi::reg::hsp_exchange) {
    wake_device_thread(s);
  }
}

}  // namespace

std::int64_t host_now_ns() {
  timespec now{};
  real::clock_gettime(CLOCK_MONOTONIC, &now);
  virtual_time::shift(now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::uint64_t host_read(State& s, std::uint32_t offset, unsigned width) {
  std::lock_guard lock(s.mutex);
  const nodes::Serving serving(s);
  const std::uint64_t value = load_bytes(offset, width);
  const BarAccess read = access(offset, width, false, value);
  access_checks::on_access(s, read);
  device_pace::after_host_access(s, read);
  if (access_checks::reads_may_pass(s, this_thread()) && virtual_time::stalled_now(s)) bar_access::let_reads_pass(s);
  return value;
}

void host_write(State& s, std::uint32_t offset, unsigned width, std::uint64_t value) {
  std::lock_guard lock(s.mutex);
  const nodes::Serving serving(s);
  bar_access::observe_reads(s);
  const std::uint32_t before = config::load(offset & ~3u);
  store_bytes(offset, width, value);
  const BarAccess write = access(offset, width, true, value);
  access_checks::on_access(s, write, before);
  device_pace::after_host_access(s, write);
  wake_on_store(s, offset);
}

void raw_begin(State& s, std::uint32_t offset) {
  std::lock_guard lock(s.mutex);
  const nodes::Serving serving(s);
  RawStep& raw = raw_steps[s.index];
  raw.offset = offset;
  raw.page = offset & ~(page_size - 1);
  for (std::uint32_t i = 0; i < page_size / 4; ++i) raw.before[i] = config::load(raw.page + 4 * i);
}

void raw_end(State& s) {
  std::lock_guard lock(s.mutex);
  const nodes::Serving serving(s);
  RawStep& raw = raw_steps[s.index];
  bool wrote = false;
  for (std::uint32_t i = 0; i < page_size / 4; ++i) {
    const std::uint32_t offset = raw.page + 4 * i;
    const std::uint32_t now = config::load(offset);
    if (now == raw.before[i]) continue;
    // The store went straight to the shared page: the device's rules apply after the fact.
    const std::uint32_t kept = stored_by_host(offset, raw.before[i], now);
    config::store(offset, kept);
    const BarAccess write = access(offset, 4, true, now);
    access_checks::on_access(s, write, raw.before[i]);
    device_pace::after_host_access(s, write);
    wake_on_store(s, offset);
    wrote = true;
  }
  if (!wrote) access_checks::on_access(s, access(raw.offset, 0, false, 0));
}

void kernel_event(State& s, bool request) {
  bar_access::observe_reads(s);
  access_checks::on_kernel_event(s, this_thread(), host_now_ns(), request);
  wake_device_thread(s);  // the device looks at what the kernel changed at once
}

State* host_sleeps(const timespec& duration) {
  if (!node_in_use.load(std::memory_order_acquire)) return nullptr;
  State* opened = virtual_time::host_node();
  if (opened == nullptr && nodes::count() > 1) return nullptr;  // no node's waits are this thread's
  State& s = opened != nullptr ? *opened : state();
  std::lock_guard lock(s.mutex);
  access_checks::on_sleep(s, this_thread(),
                          static_cast<std::int64_t>(duration.tv_sec) * 1'000'000'000 + duration.tv_nsec);
  return &s;
}

}  // namespace zel_sim::bus
